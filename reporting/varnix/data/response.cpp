// Bulk answers of both batchers, and the tier updates the file batcher's answers call for.
#include "reporting/varnix/data/processor.h"
#include "shared/logging/logging.h"

namespace varnix::data {

namespace {
using logging::Sprintf;
const logging::LogFields log;

const analytics::OSError* ItemError(const std::optional<analytics::MaybeInternalResponse>& m) {
  return m && m->Error ? &*m->Error : nullptr;
}
}  // namespace

errors::Error EventHandler::updateTierInfo(events::OsFileObj doc, const std::string& fallbackID,
                                           offsets::Hold hold,
                                           const analytics::FlushControl& control) {
  const TierRule rule = ChooseTierRule(doc);
  if (rule == TierRule::kNone) return nullptr;

  analytics::OSUpsertRequest req;
  req.Index = std::string(kFileInfoIndex);
  // The document's own "fileid" is missing while no upload event has been stored for the file;
  // the answer item's "_id" is the file id all the same.
  req.ID = doc.FileID.empty() ? fallbackID : doc.FileID;
  req.Doc = TierUpdateDoc(rule);
  req.Source = std::string(events::FileInfoSourceIncludes);
  if (req.ID.empty()) {
    return errors::New("tier update for a \"reporting_fileinfo\" document without a file id");
  }

  // The correction belongs to the message whose upsert was answered: that message stays pending
  // until the correction is delivered.
  (void)TierBulkHandler.Add(req, std::move(hold));  // see QueueFlushCommit for the trigger
  if (TierBulkHandler.Unhanded() < static_cast<size_t>(kBulkMaxSize)) return nullptr;
  // Every failed attempt of the flush is logged by the flush itself, with this rule's text.
  analytics::FlushControl handed = control;
  handed.failureFormat = rule == TierRule::kClearDelete
                             ? "***Varnix***: Error sending bulk request to open search : %s "
                             : "***Varnix***: Error sending bulk request to opensearch : %s ";
  TierBulkHandler.FlushInBackground(handed, [this](const analytics::FlushResult& result) {
    if (!result.Err && !result.Cancelled) CommitTracked();
  });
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
      ItemFailed(*e);
      continue;
    }
    if (!up.Maybe || !up.Maybe->Internal || up.Maybe->Internal->Index != kFileInfoIndex) continue;
    const auto& in = *up.Maybe->Internal;

    if (!up.Get.Found) {
      std::string text = Sprintf(" ES File %s not found", in.ID);
      log.Errorf("***Varnix***:%s", text);
      texts.push_back(std::move(text));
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
    if (auto err = updateTierInfo(doc, in.ID, hold, flight.control)) {
      log.Errorf("***Varnix***: Unable to update tier for file: %v ", doc);
      texts.push_back(err->Error());
    }
  }
  // Nothing failed: no error at all, rather than an error without text.
  if (texts.empty()) return nullptr;
  return std::make_shared<BulkRespError>(std::move(texts));
}

analytics::ResponseProcessorFn EventHandler::ProcessBlukResponse(bool tierUpdate) {
  return [this, tierUpdate](const analytics::OSBulkResponse& resp,
                            const analytics::BulkFlight& flight) {
    return ProcessResponse(tierUpdate, resp, flight);
  };
}

}  // namespace varnix::data
