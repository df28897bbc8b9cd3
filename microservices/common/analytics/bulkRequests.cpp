#include "microservices/common/analytics/bulkRequests.h"

#include <algorithm>
#include <iterator>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/exec.h"
#include "shared/logging/format.h"
#include "shared/logging/logging.h"
#include "shared/metrics/metrics.h"
#include "shared/trace/trace.h"

namespace varnix::analytics {

namespace {

const logging::LogFields logger;

// The line the timer's flushes write for every failed attempt.
constexpr std::string_view kTimedFlushFailure =
    "***Varnix***: Error sending bulk request to open search : %s ";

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

}  // namespace

// The request one bulk exchange executes: taking its body moves pairs from the head of the queue
// into it, so that the flush knows exactly which pairs (and holds) it sent.
class OSBulkRequest::Flight : public OSRequest {
 public:
  Flight(OSBulkRequest& batcher, size_t maxPairs, const FlushControl& control)
      : batcher_(batcher),
        maxPairs_(maxPairs),
        control_(control),
        owners_(control.stop, control.sender),
        stop_(owners_.Token(), batcher.CutToken()) {}
  // The pairs it took are settled now: delivered, refused or queued again. The holds of those
  // still here go with them (a delivered pair's message is done).
  ~Flight() override { Settled(); }
  void Settled() {
    pairs.clear();
    batcher_.Landed(took_);
    took_ = 0;
  }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;
  std::string Body() override {
    pairs = batcher_.Take(maxPairs_);
    took_ = pairs.size();
    taken = true;
    size_t n = 0;
    for (const auto& p : pairs) n += p.lines.size();
    std::string body;
    body.reserve(n);
    for (const auto& p : pairs) body += p.lines;
    return body;
  }
  std::string Method() const override { return batcher_.Method(); }
  std::string Path() const override { return batcher_.Path(); }
  std::optional<std::chrono::milliseconds> TimeLimit() const override {
    return TimeLimitUntil(control_.deadline);
  }
  // The exchange is cut short when the flush's owner or the batcher stops.
  std::stop_token StopToken() const override { return stop_.Token(); }

  std::vector<Pair> pairs;
  bool taken = false;

 private:
  OSBulkRequest& batcher_;
  const size_t maxPairs_;
  const FlushControl& control_;
  const clk::EitherStop owners_;
  const clk::EitherStop stop_;
  size_t took_ = 0;
};

struct OSBulkRequest::Attempt {
  size_t budget = 0;
  std::vector<size_t> parts;  // the next one last

  // The pairs the next request may carry.
  size_t Want() const { return std::min(budget, parts.empty() ? kMaxBulkPairs : parts.back()); }

  // After one request that carried `sent` pairs, of which `requeued` went back: whether the
  // attempt sends another one.
  bool After(SendOutcome outcome, size_t sent, size_t requeued, FlushResult& result) {
    if (outcome == SendOutcome::kRetry || outcome == SendOutcome::kCancelled) {
      // What went back and what was not sent yet are both at the head of the queue.
      result.Left = requeued + (budget - std::min(budget, sent));
      return false;
    }
    if (outcome == SendOutcome::kSplit) {
      // The pairs are back at the head of the queue: the first half goes out next.
      Consumed(sent);
      parts.push_back(sent - sent / 2);
      parts.push_back(sent / 2);
      return true;
    }
    if (sent == 0) return false;
    Consumed(sent);
    budget -= std::min(budget, sent);
    return budget > 0;
  }

 private:
  void Consumed(size_t n) {
    if (parts.empty()) return;
    parts.back() -= std::min(parts.back(), n);
    if (parts.back() == 0) parts.pop_back();
  }
};

struct OSBulkRequest::Run {
  FlushControl control;
  std::optional<size_t> pairs;
  FlushHook onDone;
  bool handed = false;
  clk::Backoff backoff;
  Attempt attempt;
  FlushResult result;
  std::unique_ptr<clk::EitherStop> pauseStop;  // ends the pause between attempts
};

OSBulkRequest::OSBulkRequest(ResponseProcessorFn processor, clk::Duration flushInterval,
                             int maxSize, size_t maxQueued, size_t maxWaiting, Executor* loop)
    : ResponseProcessor(std::move(processor)),
      FlushInterval(flushInterval),
      MaxSize(maxSize),
      maxQueued_(maxQueued == 0 ? 1 : maxQueued),
      maxWaiting_(maxWaiting == 0 ? 1 : maxWaiting),
      counters_(std::make_shared<BulkCounters>()),
      loop_(loop) {
  if (loop_ == nullptr) {
    ownLoop_ = std::make_unique<Executor>();
    ownLoop_->Start();
    loop_ = ownLoop_.get();
  }
}

void OSBulkRequest::SetCounters(std::shared_ptr<BulkCounters> counters) {
  counters_ = counters ? std::move(counters) : std::make_shared<BulkCounters>();
}

OSBulkRequest::~OSBulkRequest() {
  Stop();
  {
    std::lock_guard lock(handMu_);
    closed_ = true;
  }
  if (ownLoop_) ownLoop_->Stop();
}

int OSBulkRequest::Add(const BulkRequest& request, offsets::Hold hold, std::string deliveredLine) {
  if (request.DocID().empty()) {
    // An action without an id would make the cluster reject the whole bulk request.
    logger.Errorf("***Varnix***: Bulk request without document id not queued : %s", request.Bulk());
    std::lock_guard lock(reqMu);
    return static_cast<int>(Requests.size());
  }
  std::string lines = request.Bulk();
  // The document is named by the path without its query: updates of one document made on
  // different conditions are updates of the same document.
  std::string doc = request.Path();
  doc.erase(std::min(doc.find('?'), doc.size()));
  std::string index = doc.substr(0, std::min(doc.find('/'), doc.size()));
  std::unique_lock lock(reqMu);
  if (hold.Fenced()) {
    // The message's partition moved to another consumer, which reads it again: sending this
    // now could land after what the new owner writes. Looked at under the lock, as in PutBack.
    hold.Lose();
    return static_cast<int>(Requests.size());
  }
  hold.Label(this);
  Requests.push_back(Pair{std::move(lines), std::move(hold), std::move(deliveredLine),
                          std::move(doc), std::move(index), request.DocID()});
  ++unhanded_;
  const int n = static_cast<int>(std::min(Requests.size(), maxQueued_));
  DropOverBound(lock);
  return n;
}

void OSBulkRequest::DropOverBound(std::unique_lock<std::mutex>& lock) {
  if (Requests.size() <= maxQueued_) return;
  const size_t dropped = Requests.size() - maxQueued_;
  // The dropped pairs never reach the cluster: their messages must never be committed past.
  for (size_t i = 0; i < dropped; ++i) Requests[i].hold.Lose();
  Requests.erase(Requests.begin(), Requests.begin() + static_cast<std::ptrdiff_t>(dropped));
  counters_->Dropped(dropped);
  lock.unlock();
  logger.Errorf("***Varnix***: Bulk queue exceeded %d requests, dropped the %d oldest", maxQueued_,
                dropped);
}

void OSBulkRequest::Landed(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(reqMu);
    flying_ -= std::min(flying_, n);
  }
  // A caller held back by a long queue looks again, as does a batcher held by this one's bound.
  { std::lock_guard handLock(handMu_); }
  handCv_.notify_all();
  if (onRoom_) onRoom_();
}

size_t OSBulkRequest::Held() {
  std::lock_guard lock(reqMu);
  return Requests.size() + flying_;
}

std::vector<OSBulkRequest::Pair> OSBulkRequest::Take(size_t maxPairs) {
  std::vector<Pair> out;
  std::lock_guard lock(reqMu);
  size_t bytes = 0;
  size_t n = 0;
  for (const auto& p : Requests) {
    if (n == maxPairs) break;
    // One pair larger than the byte bound still goes out, alone.
    if (n > 0 && bytes + p.lines.size() > kMaxBulkBytes) break;
    bytes += p.lines.size();
    ++n;
  }
  out.reserve(n);
  std::move(Requests.begin(), Requests.begin() + static_cast<std::ptrdiff_t>(n),
            std::back_inserter(out));
  Requests.erase(Requests.begin(), Requests.begin() + static_cast<std::ptrdiff_t>(n));
  flying_ += n;
  // Pairs are taken from the head and added at the tail: what any flush took no longer waits
  // for a batch of its own, so a batch counted after a timed flush is a whole one again.
  unhanded_ = std::min(unhanded_, Requests.size());
  return out;
}

void OSBulkRequest::PutBack(std::vector<Pair> pairs, bool forNextFlush) {
  size_t n = 0;
  {
    std::unique_lock lock(reqMu);
    // Pairs of a partition that moved meanwhile are not sent again. Looked at under the lock:
    // a fence is set before its DropFenced takes the lock, so no fenced pair slips back in.
    std::erase_if(pairs, [](const Pair& p) {
      if (!p.hold.Fenced()) return false;
      p.hold.Lose();
      return true;
    });
    n = pairs.size();
    if (n == 0) return;
    // Pairs copied from an answer's flight carry no label of their own yet.
    for (auto& p : pairs) p.hold.Label(this);
    Requests.insert(Requests.begin(), std::make_move_iterator(pairs.begin()),
                    std::make_move_iterator(pairs.end()));
    DropOverBound(lock);
  }
  if (!forNextFlush) return;
  counters_->Requeued(n);
  logger.Errorf("***Varnix***: %d bulk requests queued again for the next flush", n);
}

size_t OSBulkRequest::DropFenced() {
  size_t dropped = 0;
  {
    std::lock_guard lock(reqMu);
    const size_t before = Requests.size();
    std::erase_if(Requests, [](const Pair& p) {
      if (!p.hold.Fenced()) return false;
      p.hold.Lose();
      return true;
    });
    dropped = before - Requests.size();
    unhanded_ = std::min(unhanded_, Requests.size());
  }
  if (dropped > 0) {
    // Room for a caller held back by a long queue.
    { std::lock_guard handLock(handMu_); }
    handCv_.notify_all();
    if (onRoom_) onRoom_();
  }
  return dropped;
}

std::stop_token OSBulkRequest::CutToken() {
  std::lock_guard lock(cutMu_);
  return cut_.get_token();
}

void OSBulkRequest::CutFlights() {
  std::stop_source cut;
  {
    std::lock_guard lock(cutMu_);
    cut = std::exchange(cut_, std::stop_source{});
  }
  cut.request_stop();
}

std::string OSBulkRequest::Body() {
  std::vector<Pair> pairs = Take(SIZE_MAX);
  Landed(pairs.size());
  std::string body;
  for (const auto& p : pairs) body += p.lines;
  return body;
}

size_t OSBulkRequest::Len() {
  std::lock_guard lock(reqMu);
  return Requests.size();
}

size_t OSBulkRequest::Unhanded() {
  std::lock_guard lock(reqMu);
  return unhanded_;
}

OSBulkRequest::SendOutcome OSBulkRequest::SendOne(const FlushControl& control, size_t maxPairs,
                                                  FlushResult& result, size_t& taken,
                                                  size_t& requeued) {
  taken = 0;
  requeued = 0;
  if (control.deadline && clk::Current().MonoNow() >= *control.deadline) {
    result.Cancelled = true;
    return SendOutcome::kCancelled;
  }
  Flight flight(*this, maxPairs, control);
  const metrics::Timer timer;
  auto [body, err] = OSConn.Exec(flight);
  taken = flight.pairs.size();
  return Answered(flight, body, err, control, timer, result, requeued);
}

OSBulkRequest::SendOutcome OSBulkRequest::Answered(Flight& flight, std::string_view body,
                                                   const errors::Error& err,
                                                   const FlushControl& control,
                                                   const metrics::Timer& timer, FlushResult& result,
                                                   size_t& requeued) {
  const size_t pairs = flight.pairs.size();
  SendOutcome outcome;
  if (err) {
    outcome = ExchangeFailed(flight, err, timer, result, requeued);
  } else {
    logger.Debugf("***Varnix-Upsert-Response***: %s", body);
    OSBulkResponse resp;
    auto answered = CheckAnswer(body, flight, timer, result, requeued, resp);
    outcome = answered ? *answered : ItemsAnswered(resp, flight, control, timer, result, requeued);
  }
  NoteRequest(pairs, outcome, err, result.Err);
  return outcome;
}

void OSBulkRequest::NoteRequest(size_t pairs, SendOutcome outcome, const errors::Error& exchange,
                                const errors::Error& failure) {
  if (pairs == 0) return;  // nothing was taken: no request went out
  std::lock_guard lock(statusMu_);
  lastPairs_ = pairs;
  // An exchange that failed has the status of its answer, if any; an answer read is a 200.
  lastStatus_ = 200;
  if (exchange) {
    const auto* status = errors::As<UnsuccessfulStatusCodeError>(exchange);
    lastStatus_ = status != nullptr ? status->Code : 0;
  }
  if (outcome == SendOutcome::kDone && !exchange) {
    notTaken_ = 0;
    lastError_.clear();
    return;
  }
  ++notTaken_;
  const errors::Error& err = exchange ? exchange : failure;
  lastError_ = err ? err->Error() : std::string();
}

void OSBulkRequest::NoteNextAttempt(std::optional<clk::MonoTime> at) {
  std::lock_guard lock(statusMu_);
  nextAttempt_ = at;
}

void OSBulkRequest::Describe(uint64_t, int64_t, offsets::HolderReport& out) const {
  out.holder = "batcher";
  out.Add("batcher", name_);
  {
    std::lock_guard lock(reqMu);
    out.AddNumber("queued", static_cast<int64_t>(Requests.size()));
    out.AddNumber("in_flight", static_cast<int64_t>(flying_));
  }
  std::lock_guard lock(statusMu_);
  if (notTaken_ == 0) return;
  out.AddNumber("request_pairs", static_cast<int64_t>(lastPairs_));
  out.AddNumber("attempts", notTaken_);
  if (lastStatus_ != 0) out.AddNumber("last_status", lastStatus_);
  out.Add("last_error", lastError_);
  if (nextAttempt_) {
    const auto in = std::max(*nextAttempt_ - clk::Current().MonoNow(), clk::Duration::zero());
    out.AddNumber("next_attempt_in_seconds", std::chrono::ceil<std::chrono::seconds>(in).count());
  }
}

OSBulkRequest::SendOutcome OSBulkRequest::ExchangeFailed(Flight& flight, const errors::Error& err,
                                                         const metrics::Timer& timer,
                                                         FlushResult& result, size_t& requeued) {
  const size_t n = flight.pairs.size();
  // Nothing was taken when no cluster address answered: the pairs are all still queued.
  const bool keep = !flight.taken || KeepsBulkPairs(err);
  counters_->Request(keep ? BulkOutcome::kRetryable : BulkOutcome::kRefused, timer.Seconds(), n);
  logger.Errorf("***Varnix***: Error reading response from open search : %s ", err);
  if (keep) {
    if (const auto* status = errors::As<UnsuccessfulStatusCodeError>(err);
        status != nullptr && !IsTransientStatus(status->Code)) {
      // Credentials, roles or a proxy in front of the cluster: waiting alone will not help.
      counters_->Held(status->Code);
      logger.Errorf(
          "***Varnix***: Open search refused a bulk request of %d requests with status %d, the "
          "requests are kept and sent again: an operator must check the credentials, roles and "
          "proxies between the service and the cluster",
          n, status->Code);
    }
    result.Err = err;
    requeued = n;
    PutBack(std::move(flight.pairs));
    result.Retry = true;
    return SendOutcome::kRetry;
  }
  // A 400 for the request as a whole names no pair: the halves go out on their own until the
  // pairs the cluster refuses stand alone. They go back to the head of the queue meanwhile.
  if (n > 1) {
    logger.Errorf(
        "***Varnix***: Open search refused a bulk request of %d requests with status 400, "
        "sending it again in halves to find the requests it refuses",
        n);
    PutBack(std::move(flight.pairs), /*forNextFlush=*/false);
    return SendOutcome::kSplit;
  }
  // A request refused alone never will be taken: it is let go, and its hold with it.
  if (n == 1) {
    logger.Errorf("***Varnix***: Open search refused a bulk request with status 400, dropped : %s",
                  flight.pairs[0].lines);
  }
  RefuseAll(flight, "", errors::Text(err));
  result.Err = err;
  return SendOutcome::kRefused;
}

void OSBulkRequest::RefuseAll(const Flight& flight, std::string_view type,
                              std::string_view reason) {
  for (const auto& p : flight.pairs) {
    p.hold.Refuse(
        offsets::Refusal{"request_refused", std::string(type), std::string(reason), p.index, p.id});
  }
}

std::optional<OSBulkRequest::SendOutcome> OSBulkRequest::CheckAnswer(
    std::string_view body, Flight& flight, const metrics::Timer& timer, FlushResult& result,
    size_t& requeued, OSBulkResponse& resp) {
  if (auto decodeErr = DecodeOSBulkResponse(body, resp)) {
    counters_->Request(BulkOutcome::kRefused, timer.Seconds(), flight.pairs.size());
    logger.Errorf("***Varnix***: Error unmarshalling response from open search : %s ", decodeErr);
    RefuseAll(flight, "", errors::Text(decodeErr));
    result.Err = decodeErr;
    return SendOutcome::kRefused;
  }
  if (resp.Error) {
    counters_->Request(BulkOutcome::kRefused, timer.Seconds(), flight.pairs.size());
    logger.Errorf("***Varnix***: ES Bulk Send Failed  : %+v ", *resp.Error);
    RefuseAll(flight, resp.Error->Type, resp.Error->Reason);
    result.Err = logging::Errorf("***Varnix***: ES Send Failed  : %+v ", *resp.Error);
    return SendOutcome::kRefused;
  }
  // Items answer the pairs one by one, in order. An answer that does not account for every pair
  // tells nothing about the ones it leaves out: send them all again.
  if (resp.Items.size() != flight.pairs.size()) {
    result.Err = logging::Errorf(
        "***Varnix***: Bulk answer holds %d items for %d requests, sending them again",
        resp.Items.size(), flight.pairs.size());
    logger.Errorf("%s", result.Err);
    counters_->Request(BulkOutcome::kRetryable, timer.Seconds(), flight.pairs.size());
    requeued = flight.pairs.size();
    PutBack(std::move(flight.pairs));
    result.Retry = true;
    return SendOutcome::kRetry;
  }
  return std::nullopt;
}

OSBulkRequest::SendOutcome OSBulkRequest::ItemsAnswered(const OSBulkResponse& resp, Flight& flight,
                                                        const FlushControl& control,
                                                        const metrics::Timer& timer,
                                                        FlushResult& result, size_t& requeued) {
  // Items rejected under load are sent again, with the later ones of their documents.
  const std::vector<size_t> againAt = SentAgain(resp, flight.pairs);
  std::vector<Pair> again;
  again.reserve(againAt.size());
  std::vector<bool> goesBack(resp.Items.size(), false);
  for (size_t i : againAt) {
    again.push_back(flight.pairs[i]);
    goesBack[i] = true;
  }
  const size_t retried = again.size();
  requeued = retried;
  PutBack(std::move(again));
  std::vector<size_t> refused;
  for (size_t i = 0; i < resp.Items.size(); ++i) {
    if (goesBack[i]) continue;
    if (Delivered(resp.Items[i])) {
      if (!flight.pairs[i].delivered.empty()) logger.Infof("%s", flight.pairs[i].delivered);
    } else if (!IsTransientStatus(ItemStatus(resp.Items[i]))) {
      refused.push_back(i);
    }
  }
  counters_->Request(retried > 0 ? BulkOutcome::kRetryable : BulkOutcome::kOk, timer.Seconds(),
                     flight.pairs.size());
  for (const auto& item : resp.Items) {
    if (const int64_t status = ItemStatus(item); status < 100 || status >= 300) {
      counters_->ItemFailed(status);
    }
  }

  SendOutcome outcome = retried > 0 ? SendOutcome::kRetry : SendOutcome::kDone;
  std::vector<bool> takenOver(resp.Items.size(), false);
  if (ResponseProcessor && !ProcessAnswer(resp, flight, control, result, takenOver) &&
      outcome == SendOutcome::kDone) {
    outcome = SendOutcome::kRefused;
  }
  // The cluster refused these items for good, unless the processor settles them itself.
  for (size_t i : refused) {
    if (takenOver[i]) continue;
    const Pair& p = flight.pairs[i];
    p.hold.Refuse(ItemRefusal(resp.Items[i], p.index, p.id));
  }
  if (retried > 0) {
    auto retryErr =
        logging::Errorf("***Varnix***: %d bulk items were rejected and queued again", retried);
    logger.Errorf("%s", retryErr);
    if (!result.Err) result.Err = retryErr;
    result.Retry = true;
    return outcome;
  }
  if (outcome == SendOutcome::kDone) {
    logger.Debugf("***Varnix***: Bulk Upserted %d items succsfully", resp.Items.size());
  }
  return outcome;
}

std::vector<size_t> OSBulkRequest::SentAgain(const OSBulkResponse& resp,
                                             const std::vector<Pair>& pairs) {
  std::vector<size_t> out;
  // Documents with a pair rejected under load earlier in this answer.
  std::vector<std::string_view> behind;
  for (size_t i = 0; i < resp.Items.size(); ++i) {
    const bool rejected = IsTransientStatus(ItemStatus(resp.Items[i]));
    const bool follows =
        !behind.empty() && std::find(behind.begin(), behind.end(), pairs[i].doc) != behind.end();
    if (!rejected && !follows) continue;
    out.push_back(i);
    if (rejected && !follows) behind.push_back(pairs[i].doc);
  }
  return out;
}

bool OSBulkRequest::ProcessAnswer(const OSBulkResponse& resp, const Flight& flight,
                                  const FlushControl& control, FlushResult& result,
                                  std::vector<bool>& takenOver) {
  std::vector<offsets::Hold> holds;
  holds.reserve(flight.pairs.size());
  for (const auto& p : flight.pairs) holds.push_back(p.hold);
  const auto takeOver = [&takenOver](size_t item) {
    if (item < takenOver.size()) takenOver[item] = true;
  };
  errors::Error procErr = ResponseProcessor(resp, BulkFlight{holds, control, takeOver});
  if (!procErr || procErr->Error().empty()) return true;
  logger.Errorf("***Varnix***: Error processing bulk response : %s ", procErr);
  result.Err = procErr;
  return false;
}

FlushResult OSBulkRequest::FlushToES(const FlushControl& control, std::optional<size_t> pairs) {
  // Takes turns with the attempts of the flushes on the loop and with other callers.
  {
    std::unique_lock lock(handMu_);
    handCv_.wait(lock, [&] { return !attempting_ && !blocking_; });
    blocking_ = true;
  }
  FlushResult result;
  Attempt attempt;
  attempt.budget = Len();
  if (pairs) attempt.budget = std::min(attempt.budget, *pairs);
  if (attempt.budget > 0) {
    trace::Span span("FlushToES", "analytics");
    for (bool more = true; more;) {
      size_t sent = 0;
      size_t requeued = 0;
      const SendOutcome outcome = SendOne(control, attempt.Want(), result, sent, requeued);
      more = attempt.After(outcome, sent, requeued, result);
    }
  }
  std::shared_ptr<Run> parked;
  {
    std::lock_guard lock(handMu_);
    blocking_ = false;
    parked = std::move(parked_);
  }
  handCv_.notify_all();
  if (parked) loop_->Post([this, parked] { Begin(parked); });
  return result;
}

std::optional<clk::Duration> OSBulkRequest::NextAttempt(const FlushControl& control,
                                                        clk::Backoff& backoff, FlushResult& r,
                                                        std::optional<size_t>& pairs) {
  if (r.Err && !control.failureFormat.empty()) logger.Errorf(control.failureFormat, r.Err);
  if (!r.Retry || r.Cancelled || r.Left == 0) return std::nullopt;
  // Pairs queued after this flush began wait for a flush of their own.
  pairs = r.Left;
  const clk::Duration pause = backoff.Next();
  if (control.deadline && clk::Current().MonoNow() + pause > *control.deadline) {
    r.Cancelled = true;
    return std::nullopt;
  }
  // An attempt cut short by the stop is not announced again.
  if (control.stop.stop_requested() || control.sender.stop_requested()) {
    r.Cancelled = true;
    return std::nullopt;
  }
  logger.Errorf(
      "***Varnix***: Bulk requests not taken by open search, sending them again in %s : %s",
      clk::DurationString(pause), r.Err);
  return pause;
}

FlushResult OSBulkRequest::FlushUntilDone(const FlushControl& control,
                                          std::optional<size_t> pairs) {
  clk::Backoff backoff;
  for (;;) {
    FlushResult r = FlushToES(control, pairs);
    const std::optional<clk::Duration> pause = NextAttempt(control, backoff, r, pairs);
    if (!pause) return r;
    const clk::EitherStop stop(control.stop, control.sender);
    NoteNextAttempt(clk::Current().MonoNow() + *pause);
    const bool slept = clk::Current().SleepFor(*pause, stop.Token());
    NoteNextAttempt(std::nullopt);
    if (!slept) {
      r.Cancelled = true;
      return r;
    }
  }
}

bool OSBulkRequest::FlushInBackground(const FlushControl& control, FlushHook onDone) {
  const clk::EitherStop stop(control.stop, control.sender);
  std::unique_lock lock(handMu_);
  if (loop_->OnLoop()) {
    // The loop never waits here: the flight in flight lands on this same loop. A batcher whose
    // answers hand off here is held by its gate instead.
    if (stop.Token().stop_requested()) return false;
  } else {
    // Back-pressure: while a flush is in flight, pairs wait for the next one until the batcher
    // holds a bound of them, those in flight included. The wait answers its predicate even when
    // the stop came at the same moment; a stop requested means nothing is handed, whichever came
    // first.
    // A deadline ends the wait as a stop does.
    const clk::StopAtDeadline bounded(stop.Token(), control.deadline);
    const auto room = [&] { return !busy_ || Held() < maxWaiting_; };
    if (!handCv_.wait(lock, bounded.Token(), room) || bounded.Token().stop_requested())
      return false;
  }
  std::optional<size_t> pairs;
  {
    std::lock_guard reqLock(reqMu);
    pairs = Requests.size();
    unhanded_ = 0;
  }
  // The batcher's own stop is its own; the handed flush gets the caller's stop and deadline.
  FlushControl handed{control.stop, control.deadline, {}, control.failureFormat};
  if (busy_) {
    // A flush is on its way (or one is handed and not yet begun): the pairs queued now go with
    // the next one, which takes whatever is queued when it begins.
    pairs.reset();
  }
  next_ = Handed{handed, pairs, std::move(onDone)};
  busy_ = true;
  lock.unlock();
  handCv_.notify_all();
  Kick();
  return true;
}

bool OSBulkRequest::WaitHanded(std::stop_token stop) {
  std::unique_lock lock(handMu_);
  return handCv_.wait(lock, stop, [&] { return !busy_; });
}

bool OSBulkRequest::WaitIdle(std::stop_token stop) {
  std::unique_lock lock(handMu_);
  return handCv_.wait(lock, stop, [&] { return !busy_ && !running_ && !timedDue_; });
}

bool OSBulkRequest::HasRoom() {
  std::lock_guard lock(handMu_);
  return !busy_ || Held() < maxWaiting_;
}

void OSBulkRequest::SetGate(std::function<bool()> open) {
  gate_ = std::move(open);
}

void OSBulkRequest::SetOnRoom(std::function<void()> onRoom) {
  onRoom_ = std::move(onRoom);
}

void OSBulkRequest::Reopen() {
  Kick();
}

void OSBulkRequest::Kick() {
  loop_->Post([this] { Next(); });
}

void OSBulkRequest::Next() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(handMu_);
    if (running_ || closed_ || stop_.stop_requested()) return;
    if (!next_ && timedDue_ && Len() == 0) timedDue_ = false;  // a tick finds nothing to send
    if (!next_ && !timedDue_) return;
    // Held until the batcher this one's answers hand off to has room again (it reopens).
    if (gate_ && !gate_()) return;
    run = std::make_shared<Run>();
    if (next_) {
      run->control = next_->control;
      run->pairs = next_->pairs;
      run->onDone = std::move(next_->onDone);
      run->handed = true;
      next_.reset();
    } else {
      timedDue_ = false;
      run->control.failureFormat = kTimedFlushFailure;
      run->onDone = onTimed_;
    }
    run->control.sender = stop_.get_token();
    running_ = true;
  }
  Begin(run);
}

void OSBulkRequest::Begin(const std::shared_ptr<Run>& run) {
  const bool stopped = run->control.sender.stop_requested();
  {
    std::lock_guard lock(handMu_);
    if (blocking_ && !stopped) {
      // A caller's FlushToES sends: this attempt begins once it has ended.
      parked_ = run;
      return;
    }
    attempting_ = !stopped;
  }
  if (stopped) {
    run->result.Cancelled = true;
    Finish(run);
    return;
  }
  run->result = FlushResult{};
  run->attempt = Attempt{};
  run->attempt.budget = Len();
  if (run->pairs) run->attempt.budget = std::min(run->attempt.budget, *run->pairs);
  if (run->attempt.budget == 0) {
    AttemptEnded(run);
    return;
  }
  SendNext(run);
}

void OSBulkRequest::SendNext(const std::shared_ptr<Run>& run) {
  if (run->control.deadline && clk::Current().MonoNow() >= *run->control.deadline) {
    run->result.Cancelled = true;
    run->attempt.After(SendOutcome::kCancelled, 0, 0, run->result);
    AttemptEnded(run);
    return;
  }
  auto flight = std::make_shared<Flight>(*this, run->attempt.Want(), run->control);
  // On the timeline each request of a flush on the loop is a span of its own, from its start to
  // the end of its answer's handling.
  const int64_t startUs = trace::Capturing() ? trace::NowUs() : -1;
  OSConn.ExecAsync(
      *loop_, flight,
      [this, run, flight, startUs, timer = metrics::Timer{}](std::string body, errors::Error err) {
        const size_t sent = flight->pairs.size();
        size_t requeued = 0;
        const SendOutcome outcome =
            Answered(*flight, body, err, run->control, timer, run->result, requeued);
        // Its pairs are settled before the next request takes more.
        flight->Settled();
        if (startUs >= 0) {
          trace::Async("bulk request", "analytics", reinterpret_cast<uintptr_t>(flight.get()),
                       startUs, trace::NowUs());
        }
        if (run->attempt.After(outcome, sent, requeued, run->result)) {
          SendNext(run);
        } else {
          AttemptEnded(run);
        }
      });
}

void OSBulkRequest::AttemptEnded(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lock(handMu_);
    attempting_ = false;
  }
  handCv_.notify_all();
  const std::optional<clk::Duration> pause =
      NextAttempt(run->control, run->backoff, run->result, run->pairs);
  if (!pause) {
    Finish(run);
    return;
  }
  run->pauseStop = std::make_unique<clk::EitherStop>(run->control.stop, run->control.sender);
  NoteNextAttempt(clk::Current().MonoNow() + *pause);
  loop_->SleepFor(*pause, run->pauseStop->Token(), [this, run](bool reached) {
    NoteNextAttempt(std::nullopt);
    if (!reached) {
      run->result.Cancelled = true;
      Finish(run);
      return;
    }
    Begin(run);
  });
}

void OSBulkRequest::Finish(const std::shared_ptr<Run>& run) {
  if (run->onDone) run->onDone(run->result);
  {
    std::lock_guard lock(handMu_);
    running_ = false;
    // A hand-off made meanwhile keeps the batcher busy until its flush has run as well.
    if (run->handed) busy_ = next_.has_value();
  }
  handCv_.notify_all();
  if (onRoom_) onRoom_();
  Next();
}

void OSBulkRequest::Start(FlushHook onFlush) {
  std::lock_guard life(startMu_);
  std::stop_token stop;
  {
    std::lock_guard lock(handMu_);
    if (timerOn_) return;
    timerOn_ = true;
    onTimed_ = std::move(onFlush);
    stop = stop_.get_token();
  }
  const clk::MonoTime due = clk::Current().MonoNow() + FlushInterval;
  loop_->SleepUntil(due, stop, [this, due, stop](bool reached) {
    if (reached) Tick(due, stop);
  });
}

void OSBulkRequest::Tick(clk::MonoTime due, std::stop_token stop) {
  {
    std::lock_guard lock(handMu_);
    if (!timerOn_ || stop.stop_requested()) return;
    timedDue_ = true;  // collapses with a tick not served yet
  }
  Next();
  // A tick missed while the loop was busy is served at once, once; ticks never pile up.
  const clk::MonoTime next = std::max(due + FlushInterval, clk::Current().MonoNow());
  loop_->SleepUntil(next, stop, [this, next, stop](bool reached) {
    if (reached) Tick(next, stop);
  });
}

void OSBulkRequest::Stop() {
  std::lock_guard life(startMu_);
  std::unique_lock lock(handMu_);
  std::stop_source stopping = stop_;
  timerOn_ = false;
  lock.unlock();
  // Cuts the exchange in flight and ends the pause and the timer's sleep; their callbacks run on
  // the loop and end the flush there.
  stopping.request_stop();
  lock.lock();
  if (!loop_->OnLoop()) handCv_.wait(lock, [&] { return !running_; });
  // A flush handed but never begun leaves its pairs queued.
  next_.reset();
  busy_ = false;
  timedDue_ = false;
  stop_ = std::stop_source{};
  lock.unlock();
  handCv_.notify_all();
  // Whatever was posted for this batcher before has run once this returns.
  loop_->Settle();
}

std::unique_ptr<OSBulkRequest> NewOSBulkRequest(ResponseProcessorFn processor,
                                                clk::Duration flushInterval, int maxSize,
                                                FlushHook onTimedFlush) {
  auto b = std::make_unique<OSBulkRequest>(std::move(processor), flushInterval, maxSize);
  b->Start(std::move(onTimedFlush));
  return b;
}

}  // namespace varnix::analytics
