// How a batcher's requests fare, as the pending report tells it.
#include "microservices/common/analytics/bulkRequests.h"

namespace varnix::analytics {

void OSBulkRequest::NoteRequest(size_t pairs, const Sent& sent, bool answered) {
  if (pairs == 0) return;  // nothing was taken: no request went out
  std::lock_guard lock(statusMu_);
  lastPairs_ = pairs;
  // An exchange that failed has the status of its answer, if any; an answer read is a 200.
  lastStatus_ = answered ? 200 : sent.outcome.status();
  if (sent.outcome.ok() && answered) {
    notTaken_ = 0;
    lastError_.clear();
    return;
  }
  ++notTaken_;
  lastError_ = sent.outcome.text();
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
    out.AddNumber("queued", static_cast<int64_t>(queue_.Len()));
    out.AddNumber("in_flight", static_cast<int64_t>(queue_.Flying()));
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

}  // namespace varnix::analytics
