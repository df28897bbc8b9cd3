// What a batcher makes of one bulk exchange: pairs delivered, sent again or refused for good, and
// the response processor's say on the answer.
#include <algorithm>

#include "microservices/common/analytics/bulkRequests.h"
#include "microservices/common/analytics/bulk_request.h"
#include "microservices/common/analytics/exec.h"
#include "shared/logging/format.h"
#include "shared/logging/logging.h"
#include "shared/metrics/metrics.h"

namespace varnix::analytics {

namespace {

const logging::LogFields logger;

// Whether the cluster took the item: a 2xx status and no error.
bool Delivered(const OSResponse& item) {
  const int64_t status = ItemStatus(item);
  if (status < 200 || status > 299) return false;
  // A status was read, so the item has its part.
  const auto& maybe = item.Insert ? item.Insert->Maybe : item.Upsert->Maybe;
  return !maybe->Error;
}

// Why the cluster refused an item for good, naming the document it answers for (or, when the
// answer names none, the pair's).
offsets::Refusal ItemRefusal(const OSResponse& item, const std::string& index,
                             const std::string& id) {
  offsets::Refusal r{"item_refused", "", "", index, id};
  const std::optional<MaybeInternalResponse>* maybe =
      item.Insert ? &item.Insert->Maybe : (item.Upsert ? &item.Upsert->Maybe : nullptr);
  if (maybe == nullptr || !*maybe) {
    r.errorReason = "no answer for the item";
    return r;
  }
  if ((*maybe)->Error) {
    r.errorType = (*maybe)->Error->Type;
    r.errorReason = (*maybe)->Error->Reason;
  } else {
    r.errorReason = "status " + std::to_string(ItemStatus(item));
  }
  if ((*maybe)->Internal && !(*maybe)->Internal->Index.empty()) {
    r.index = (*maybe)->Internal->Index;
    if (!(*maybe)->Internal->ID.empty()) r.documentID = (*maybe)->Internal->ID;
  }
  return r;
}

std::string TextOf(const errors::Error& err) {
  return err ? err->Error() : std::string();
}

}  // namespace

OSBulkRequest::Sent OSBulkRequest::Answered(Request& request, std::string_view body,
                                            const errors::Error& err, const FlushControl& control,
                                            const metrics::Timer& timer) {
  const size_t pairs = request.pairs.size();
  Sent sent;
  if (err) {
    sent = ExchangeFailed(request, err, timer);
  } else {
    logger.Debugf("***Varnix-Upsert-Response***: %s", body);
    OSBulkResponse resp;
    auto checked = CheckAnswer(body, request, timer, resp);
    sent = checked ? std::move(*checked) : ItemsAnswered(resp, request, control, timer);
  }
  NoteRequest(pairs, sent, !err);
  return sent;
}

OSBulkRequest::Sent OSBulkRequest::ExchangeFailed(Request& request, const errors::Error& err,
                                                  const metrics::Timer& timer) {
  const size_t n = request.pairs.size();
  const auto* statusErr = errors::As<UnsuccessfulStatusCodeError>(err);
  const int64_t status = statusErr != nullptr ? statusErr->Code : 0;
  // Nothing was taken when no cluster address answered: the pairs are all still queued.
  const bool keep = !request.taken || KeepsBulkPairs(err);
  counters_->Request(keep ? Outcome::Code::kTransient : Outcome::Code::kRefused, timer.Seconds(),
                     n);
  logger.Errorf("***Varnix***: Error reading response from open search : %s ", err);
  if (keep) {
    if (statusErr != nullptr && !IsTransientStatus(status)) {
      // Credentials, roles or a proxy in front of the cluster: waiting alone will not help.
      counters_->Held(status);
      logger.Errorf(
          "***Varnix***: Open search refused a bulk request of %d requests with status %d, the "
          "requests are kept and sent again: an operator must check the credentials, roles and "
          "proxies between the service and the cluster",
          n, status);
    }
    PutBack(std::move(request.pairs));
    return Sent{Outcome::Transient(TextOf(err), status), false, n};
  }
  // A 400 for the request as a whole names no pair: the halves go out on their own until the
  // pairs the cluster refuses stand alone. They go back to the head of the queue meanwhile.
  if (n > 1) {
    logger.Errorf(
        "***Varnix***: Open search refused a bulk request of %d requests with status 400, "
        "sending it again in halves to find the requests it refuses",
        n);
    PutBack(std::move(request.pairs), /*forNextFlush=*/false);
    return Sent{Outcome::Done(), true, 0};
  }
  // A request refused alone never will be taken: it is let go, and its hold with it.
  if (n == 1) {
    logger.Errorf("***Varnix***: Open search refused a bulk request with status 400, dropped : %s",
                  request.pairs[0].lines);
  }
  RefuseAll(request, "", errors::Text(err));
  return Sent{Outcome::Refused(TextOf(err), status), false, 0};
}

void OSBulkRequest::RefuseAll(const Request& request, std::string_view type,
                              std::string_view reason) {
  for (const auto& p : request.pairs) {
    p.hold.Refuse(
        offsets::Refusal{"request_refused", std::string(type), std::string(reason), p.index, p.id});
  }
}

std::optional<OSBulkRequest::Sent> OSBulkRequest::CheckAnswer(std::string_view body,
                                                              Request& request,
                                                              const metrics::Timer& timer,
                                                              OSBulkResponse& resp) {
  const size_t n = request.pairs.size();
  if (auto decodeErr = DecodeOSBulkResponse(body, resp)) {
    counters_->Request(Outcome::Code::kRefused, timer.Seconds(), n);
    logger.Errorf("***Varnix***: Error unmarshalling response from open search : %s ", decodeErr);
    RefuseAll(request, "", errors::Text(decodeErr));
    return Sent{Outcome::Refused(TextOf(decodeErr), 200), false, 0};
  }
  if (resp.Error) {
    counters_->Request(Outcome::Code::kRefused, timer.Seconds(), n);
    logger.Errorf("***Varnix***: ES Bulk Send Failed  : %+v ", *resp.Error);
    RefuseAll(request, resp.Error->Type, resp.Error->Reason);
    return Sent{
        Outcome::Refused(logging::Sprintf("***Varnix***: ES Send Failed  : %+v ", *resp.Error), 200,
                         resp.Error->Type),
        false, 0};
  }
  // Items answer the pairs one by one, in order. An answer that does not account for every pair
  // tells nothing about the ones it leaves out: send them all again.
  if (resp.Items.size() != n) {
    const std::string text = logging::Sprintf(
        "***Varnix***: Bulk answer holds %d items for %d requests, sending them again",
        resp.Items.size(), n);
    logger.Errorf("%s", text);
    counters_->Request(Outcome::Code::kTransient, timer.Seconds(), n);
    PutBack(std::move(request.pairs));
    return Sent{Outcome::Transient(text, 200), false, n};
  }
  return std::nullopt;
}

OSBulkRequest::Sent OSBulkRequest::ItemsAnswered(const OSBulkResponse& resp, Request& request,
                                                 const FlushControl& control,
                                                 const metrics::Timer& timer) {
  // Items rejected under load are sent again, with the later ones of their documents.
  const std::vector<size_t> againAt = BulkQueue::SentAgain(resp, request.pairs);
  std::vector<BulkPair> again;
  again.reserve(againAt.size());
  std::vector<bool> goesBack(resp.Items.size(), false);
  for (size_t i : againAt) {
    again.push_back(request.pairs[i]);
    goesBack[i] = true;
  }
  const size_t retried = again.size();
  PutBack(std::move(again));
  std::vector<size_t> refused;
  for (size_t i = 0; i < resp.Items.size(); ++i) {
    if (goesBack[i]) continue;
    if (Delivered(resp.Items[i])) {
      if (!request.pairs[i].delivered.empty()) logger.Infof("%s", request.pairs[i].delivered);
    } else if (!IsTransientStatus(ItemStatus(resp.Items[i]))) {
      refused.push_back(i);
    }
  }
  counters_->Request(retried > 0 ? Outcome::Code::kTransient : Outcome::Code::kDone,
                     timer.Seconds(), request.pairs.size());
  for (const auto& item : resp.Items) {
    if (const int64_t status = ItemStatus(item); status < 100 || status >= 300) {
      counters_->ItemFailed(status);
    }
  }

  // The response processor's say on the answer.
  Outcome processed = Outcome::Done();
  std::vector<bool> takenOver(resp.Items.size(), false);
  if (ResponseProcessor) {
    std::vector<offsets::Hold> holds;
    holds.reserve(request.pairs.size());
    for (const auto& p : request.pairs) holds.push_back(p.hold);
    const auto takeOver = [&takenOver](size_t item) {
      if (item < takenOver.size()) takenOver[item] = true;
    };
    processed = ResponseProcessor(resp, BulkFlight{holds, control, takeOver});
    // A failure without a text tells nothing: it counts as none.
    if (!processed.ok() && processed.text().empty()) processed = Outcome::Done();
    if (!processed.ok()) {
      logger.Errorf("***Varnix***: Error processing bulk response : %s ", processed.text());
    }
  }
  // The cluster refused these items for good, unless the processor settles them itself.
  for (size_t i : refused) {
    if (takenOver[i]) continue;
    const BulkPair& p = request.pairs[i];
    p.hold.Refuse(ItemRefusal(resp.Items[i], p.index, p.id));
  }
  if (retried > 0) {
    const std::string text =
        logging::Sprintf("***Varnix***: %d bulk items were rejected and queued again", retried);
    logger.Errorf("%s", text);
    // A failure the processor found tells why before the items sent again do.
    return Sent{Outcome::Transient(processed.ok() ? text : processed.text(), 200), false, retried,
                processed.ok()};
  }
  if (!processed.ok()) return Sent{Outcome::Refused(processed.text(), 200), false, 0};
  logger.Debugf("***Varnix***: Bulk Upserted %d items succsfully", resp.Items.size());
  return Sent{Outcome::Done(), false, 0};
}

}  // namespace varnix::analytics
