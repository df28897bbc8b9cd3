// Bulk answers of both batchers, and the tier updates the file batcher's answers call for.
#include "microservices/common/analytics/connection.h"
#include "reporting/varnix/data/processor.h"
#include "reporting/varnix/data/settling.h"
#include "shared/logging/logging.h"

namespace varnix::data {

namespace {
using logging::Sprintf;
const logging::LogFields log;

const analytics::OSError* ItemError(const std::optional<analytics::MaybeInternalResponse>& m) {
  return m && m->Error ? &*m->Error : nullptr;
}

// A tier update the store refused because its document was written after the state the update
// was decided from.
bool Outdated(const analytics::OSUpsertResponse& up, const analytics::OSError& e) {
  const auto& in = up.Maybe->Internal;
  return in && in->Index == kFileInfoIndex && !in->ID.empty() && in->Status == 409 &&
         e.Type == "version_conflict_engine_exception";
}

// What is logged when a file document cannot be found for its tier update.
void FileNotFound(const std::string& id, std::vector<std::string>* texts = nullptr) {
  std::string text = Sprintf(" ES File %s not found", id);
  log.Errorf("***Varnix***:%s", text);
  if (texts != nullptr) texts->push_back(std::move(text));
}
}  // namespace

namespace {
const offsets::NamedHolder kTierCheck("tier correction being decided again");
}  // namespace

// A tier update being decided again, from the read of its document to the update queued or
// found no longer called for. A check that ends any other way (the loop stopped before it ran)
// gives its hold up as lost.
struct EventHandler::TierCheck {
  std::string id;
  offsets::Hold hold;
  analytics::FlushControl control;  // for the flush at size of the update queued
  clk::EitherStop stop;             // the flush's own stop or that of its batcher
  std::string body;                 // the read's answer
  bool ended = false;

  TierCheck(std::string docID, offsets::Hold h, const analytics::FlushControl& c)
      : id(std::move(docID)), hold(std::move(h)), control(c), stop(c.stop, c.sender) {
    hold.Label(&kTierCheck);
  }
  ~TierCheck() {
    if (!ended) hold.Lose();
  }
  TierCheck(const TierCheck&) = delete;
  TierCheck& operator=(const TierCheck&) = delete;
};

errors::Error EventHandler::updateTierInfo(events::OsFileObj doc, const std::string& fallbackID,
                                           analytics::SeqNoTerm at, offsets::Hold hold,
                                           const analytics::FlushControl& control) {
  const TierRule rule = ChooseTierRule(doc);
  if (rule == TierRule::kNone) return nullptr;

  analytics::OSConditionalUpdateRequest req;
  req.Index = std::string(kFileInfoIndex);
  // The document's own "fileid" is missing while no upload event has been stored for the file;
  // the answer item's "_id" is the file id all the same.
  req.ID = doc.FileID.empty() ? fallbackID : doc.FileID;
  req.Doc = TierUpdateDoc(rule);
  req.Source = std::string(events::FileInfoSourceIncludes);
  req.At = at;
  if (req.ID.empty()) {
    return errors::New("tier update for a \"reporting_fileinfo\" document without a file id");
  }
  if (!at.Known()) {
    // Nothing to write on the condition of: the document is read first.
    DecideTierAgain(req.ID, std::move(hold), control);
    return nullptr;
  }

  // The correction belongs to the message whose upsert was answered: that message stays pending
  // until the correction is delivered.
  // A flight of a full batch logs every failed attempt with this rule's text.
  analytics::FlushControl atSize = control;
  atSize.failureFormat = rule == TierRule::kClearDelete
                             ? "***Varnix***: Error sending bulk request to open search : %s "
                             : "***Varnix***: Error sending bulk request to opensearch : %s ";
  (void)TierBulkHandler.Add(req, std::move(hold), {}, atSize);
  return nullptr;
}

errors::Error EventHandler::ProcessResponse(bool tierUpdate, const analytics::OSBulkResponse& resp,
                                            const analytics::BulkFlight& flight) {
  std::vector<std::string> texts;
  auto ItemFailed = [&](const analytics::OSError& e) {
    std::string text = Sprintf("ES Bulk Send Failed  : %+v ", e);
    log.Errorf("***Varnix***: %s", text);
    texts.push_back(std::move(text));
  };

  for (size_t i = 0; i < resp.Items.size(); ++i) {
    const auto& item = resp.Items[i];
    if (item.Insert) {
      if (const auto* e = ItemError(item.Insert->Maybe); resp.Errors && e) ItemFailed(*e);
      continue;
    }
    if (!item.Upsert) {
      const std::string text = "Unkown nil Response from Bulk request";
      log.Errorf("***Varnix***: %s", text);
      texts.push_back(text);
      continue;
    }
    const auto& up = *item.Upsert;
    if (const auto* e = ItemError(up.Maybe); resp.Errors && e) {
      if (!tierUpdate && Outdated(up, *e)) {
        TierUpdateOvertaken(up.Maybe->Internal->ID, i, flight);
      } else {
        ItemFailed(*e);
      }
      continue;
    }
    if (!up.Maybe || !up.Maybe->Internal || up.Maybe->Internal->Index != kFileInfoIndex) continue;
    const auto& in = *up.Maybe->Internal;

    if (!up.Get.Found) {
      FileNotFound(in.ID, &texts);
      continue;
    }
    // A noop answer still shows the stored document: an upsert sent again (after a restart, or
    // after an answer that did not account for it) is always a noop, and a correction it calls
    // for may never have been delivered. Each rule no longer holds once its correction landed,
    // so looking again is safe.
    if (in.Result == "noop") log.Infof("***Varnix***: ES FileInfo %s already processed", in.ID);
    if (!tierUpdate) continue;

    events::OsFileObj doc;
    if (auto err = events::DecodeOsFileObj(up.Get.Source, doc)) {
      log.Errorf("***Varnix***: Unable to Unmarshal source from Response: %s", up.Get.Source);
      texts.push_back(err->Error());
    }
    const offsets::Hold hold = i < flight.holds.size() ? flight.holds[i] : offsets::Hold{};
    if (auto err = updateTierInfo(doc, in.ID, up.Get.At, hold, flight.control)) {
      log.Errorf("***Varnix***: Unable to update tier for file: %v ", doc);
      texts.push_back(err->Error());
    }
  }
  // Nothing failed: no error at all, rather than an error without text.
  if (texts.empty()) return nullptr;
  return std::make_shared<BulkRespError>(std::move(texts));
}

void EventHandler::TierUpdateOvertaken(const std::string& id, size_t item,
                                       const analytics::BulkFlight& flight) {
  log.Infof("***Varnix***: ES FileInfo %s changed before its tier update, deciding again", id);
  // The update's message stays pending until it has been decided again: the batcher must not
  // count the item as refused.
  if (flight.takeOver) flight.takeOver(item);
  DecideTierAgain(id, item < flight.holds.size() ? flight.holds[item] : offsets::Hold{},
                  flight.control);
}

void EventHandler::DecideTierAgain(const std::string& id, offsets::Hold hold,
                                   const analytics::FlushControl& control) {
  auto check = std::make_shared<TierCheck>(id, std::move(hold), control);
  (void)tierChecks_.Enter();  // never closed
  // The read and its pauses run on the store's loop, whichever task made the answer's check.
  storeLoop_.Post([this, check] {
    const cache::StoreCut cut{check->stop.Token(), check->control.deadline};
    SettleOnLoop(
        storeLoop_,
        std::make_shared<Settling>(Settling{"Tier update look-up", cut, LookUpRetried, {}}),
        [this, check, cut](std::function<void(errors::Error)> attempted) {
          auto req =
              std::make_shared<analytics::OSGetRequest>(std::string(kFileInfoIndex), check->id);
          req->Stop = cut.stop;
          req->Deadline = cut.deadline;
          analytics::OSConn.ExecAsync(
              storeLoop_, std::move(req),
              [check, attempted = std::move(attempted)](std::string body, errors::Error err) {
                check->body = std::move(body);
                attempted(std::move(err));
              });
        },
        [this, check](errors::Error err, bool cancelled) {
          TierLookedUp(check, std::move(err), cancelled);
        });
  });
}

void EventHandler::TierLookedUp(const std::shared_ptr<TierCheck>& check, errors::Error err,
                                bool cancelled) {
  check->ended = true;
  if (cancelled) {
    // Given up with the flush it came from: its message must be read again.
    check->hold.Lose();
    check->hold.Reset();
    tierChecks_.Leave();
    return;
  }
  analytics::GetT got;
  if (!err) err = analytics::DecodeGetT(check->body, got);
  if (!err && got.Found && !got.At.Known()) {
    err = errors::New("the answer tells no _seq_no and _primary_term to update on");
  }
  const std::string index(kFileInfoIndex);
  if (cache::NotStored(err) || (!err && !got.Found)) {
    // File documents are never deleted: a document that is not there cannot be corrected.
    FileNotFound(check->id);
    check->hold.Refuse(offsets::Refusal{std::string(reason::kDocumentMissing), "",
                                        Sprintf(" ES File %s not found", check->id), index,
                                        check->id});
  } else if (err) {
    log.Errorf("***Varnix***: Unable to read file %s for its tier update : %s ", check->id, err);
    check->hold.Refuse(offsets::Refusal{std::string(reason::kLookupRefused), "", errors::Text(err),
                                        index, check->id});
  } else {
    events::OsFileObj doc;
    if (auto derr = events::DecodeOsFileObj(got.Source, doc)) {
      log.Errorf("***Varnix***: Unable to Unmarshal source from Response: %s", got.Source);
    }
    if (auto uerr = updateTierInfo(doc, check->id, got.At, check->hold, check->control)) {
      log.Errorf("***Varnix***: Unable to update tier for file: %v ", doc);
      check->hold.Refuse(offsets::Refusal{std::string(reason::kMissingID), "", errors::Text(uerr),
                                          index, check->id});
    }
  }
  // The update queued holds its own copy. Whatever was queued was queued (and handed on) before
  // a waiter can see the check end.
  check->hold.Reset();
  tierChecks_.Leave();
}

size_t EventHandler::TierChecks() {
  return tierChecks_.Count();
}

bool EventHandler::WaitTierChecks(std::stop_token stop) {
  return tierChecks_.Wait(clk::MonoTime::max(), std::move(stop));
}

analytics::ResponseProcessorFn EventHandler::ProcessBlukResponse(bool tierUpdate) {
  return [this, tierUpdate](const analytics::OSBulkResponse& resp,
                            const analytics::BulkFlight& flight) {
    errors::Error err = ProcessResponse(tierUpdate, resp, flight);
    return err ? analytics::Outcome::Refused(err->Error()) : analytics::Outcome::Done();
  };
}

}  // namespace varnix::data
