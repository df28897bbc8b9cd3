// The batcher's policy, on its loop: when a flight goes (Decide, the one place that starts one),
// its requests one after another, the pauses between attempts, and its end.
#include <cassert>

#include "microservices/common/analytics/bulkRequests.h"
#include "microservices/common/analytics/bulk_request.h"
#include "shared/logging/format.h"
#include "shared/logging/logging.h"
#include "shared/metrics/metrics.h"
#include "shared/trace/trace.h"

namespace varnix::analytics {

namespace {

const logging::LogFields logger;

// The line the timer's flights write for every failed attempt.
constexpr std::string_view kTimedFlushFailure =
    "***Varnix***: Error sending bulk request to open search : %s ";

}  // namespace

struct OSBulkRequest::Run {
  FlushControl control;
  std::optional<size_t> pairs;  // none: everything queued when it begins
  std::vector<FlushHook> hooks;
  bool handed = false;
  clk::Backoff backoff;
  BulkAttempt attempt;
  Outcome outcome;
  std::unique_ptr<clk::EitherStop> pauseStop;  // ends the pause between attempts
  // While it waits for a slot to be filled: its stop, and what wakes it when that is requested.
  std::unique_ptr<clk::EitherStop> slotStop;
  std::optional<std::stop_callback<std::function<void()>>> slotWake;
};

// --- the policy, on the loop ------------------------------------------------------------------

void OSBulkRequest::Publish(bool wantSeen) {
  {
    std::lock_guard lock(stateMu_);
    // A want leaves the posted count in the same step as it shows as wanted, so that a waiter
    // never sees neither.
    if (wantSeen) --postedWants_;
    handedBusy_ = wanted_.has_value() || (run_ && run_->handed);
    running_ = run_ != nullptr;
    timedWanted_ = timedDue_;
  }
  stateCv_.notify_all();
}

void OSBulkRequest::Want(const FlushControl& control, std::optional<size_t> limit, FlushHook hook) {
  AssertOnLoop();
  // While a handed flight is wanted or on its way, what is asked now goes with the next one,
  // which takes whatever is queued when it begins; its control is the latest caller's.
  if (wanted_ || (run_ && run_->handed)) limit.reset();
  if (!wanted_) wanted_.emplace();
  wanted_->control = control;
  wanted_->pairs = limit;
  if (hook) wanted_->hooks.push_back(std::move(hook));
  Publish(/*wantSeen=*/true);
  Decide();
}

void OSBulkRequest::Decide() {
  AssertOnLoop();
  if (run_) return;
  std::stop_token sender;
  {
    std::lock_guard lock(stateMu_);
    if (stop_.stop_requested()) return;
    sender = stop_.get_token();
  }
  if (!wanted_ && timedDue_ && Len() == 0) {
    timedDue_ = false;  // a tick finds nothing to send
    Publish();
  }
  if (!wanted_ && !timedDue_) return;
  // Held until the batcher this one's answers queue in has room again (it reopens).
  if (gate_ && !gate_()) return;
  auto run = std::make_shared<Run>();
  if (wanted_) {
    run->control = wanted_->control;
    run->pairs = wanted_->pairs;
    run->hooks = std::move(wanted_->hooks);
    run->handed = true;
    wanted_.reset();
  } else {
    timedDue_ = false;
    run->control.failureFormat = kTimedFlushFailure;
    if (onTimed_) run->hooks.push_back(onTimed_);
  }
  run->control.sender = sender;
  run_ = run;
  Publish();
  Begin(run);
}

void OSBulkRequest::Begin(const std::shared_ptr<Run>& run) {
  AssertOnLoop();
  if (run->control.sender.stop_requested()) {
    run->outcome = Outcome::Cancelled();
    Finish(run);
    return;
  }
  run->outcome = Outcome::Done();
  size_t budget = Len();
  if (run->pairs) budget = std::min(budget, *run->pairs);
  run->attempt = BulkAttempt(budget);
  if (budget == 0) {
    AttemptEnded(run);
    return;
  }
  SendNext(run);
}

namespace {

// The attempt's outcome after one more request: not taken stays not taken (it is tried again),
// and the latest failure tells why, except that items sent again keep an earlier reason.
Outcome Merge(const Outcome& attempt, const Outcome& request, bool keepEarlierText) {
  if (request.ok()) return attempt;
  std::string text = request.text();
  if (keepEarlierText && !attempt.text().empty()) text = attempt.text();
  if (attempt.transient() || request.transient()) {
    return Outcome::Transient(std::move(text), request.status());
  }
  return Outcome::Refused(std::move(text), request.status(), request.errorType());
}

}  // namespace

void OSBulkRequest::SendNext(const std::shared_ptr<Run>& run) {
  AssertOnLoop();
  if (run->control.deadline && clk::Current().MonoNow() >= *run->control.deadline) {
    run->outcome = Outcome::Cancelled(run->outcome.text());
    run->attempt.After(run->outcome, false, 0, 0);
    AttemptEnded(run);
    return;
  }
  if (HeadWaitsForSlot()) {
    // A flight of one attempt sends what lies before the slot and ends there, as the drain
    // and a caller flushing once expect; a flight that tries again waits for it.
    if (!run->control.retry) {
      run->attempt.After(Outcome::Done(), false, 0, 0);
      AttemptEnded(run);
      return;
    }
    AwaitSlot(run);
    return;
  }
  if (Len() == 0) {
    // A slot it waited for was given up and nothing else is queued.
    run->attempt.After(Outcome::Done(), false, 0, 0);
    AttemptEnded(run);
    return;
  }
  auto request = std::make_shared<Request>(*this, run->attempt.Want(), run->control);
  // On the timeline each request is a span of its own, from its start to the end of its
  // answer's handling.
  const int64_t startUs = trace::Capturing() ? trace::NowUs() : -1;
  BulkSend send{[request] { return request->Body(); }, TimeLimitUntil(run->control.deadline),
                request->stop.Token()};
  transport_->Send(std::move(send), [this, run, request, startUs, timer = metrics::Timer{}](
                                        std::string body, errors::Error err) {
    AssertOnLoop();
    const size_t sent = request->pairs.size();
    const Sent s = Answered(*request, body, err, run->control, timer);
    // Its pairs are settled before the next request takes more.
    request->Settled();
    if (startUs >= 0) {
      trace::Async("bulk request", "analytics", reinterpret_cast<uintptr_t>(request.get()), startUs,
                   trace::NowUs());
    }
    if (!s.split) {
      run->outcome = Merge(run->outcome, s.outcome, s.onlySentAgain);
    }
    if (run->attempt.After(s.outcome, s.split, sent, s.requeued)) {
      SendNext(run);
    } else {
      AttemptEnded(run);
    }
  });
}

bool OSBulkRequest::HeadWaitsForSlot() const {
  std::lock_guard lock(reqMu);
  return queue_.HeadWaits();
}

void OSBulkRequest::AwaitSlot(const std::shared_ptr<Run>& run) {
  slotWaiter_ = run;
  run->slotStop = std::make_unique<clk::EitherStop>(run->control.stop, run->control.sender);
  // A stop requested already wakes it at once; the waiter is resumed on the loop.
  run->slotWake.emplace(run->slotStop->Token(), [this] { WakeSlotWaiter(); });
  if (run->control.deadline) {
    loop_->SleepUntil(*run->control.deadline, run->slotStop->Token(), [this](bool reached) {
      if (reached) ResumeSlotWaiter();
    });
  }
}

void OSBulkRequest::WakeSlotWaiter() {
  loop_->Post([this] { ResumeSlotWaiter(); });
}

void OSBulkRequest::ResumeSlotWaiter() {
  AssertOnLoop();
  if (!slotWaiter_) return;
  const auto& control = slotWaiter_->control;
  const bool stopped = slotWaiter_->slotStop->Token().stop_requested() ||
                       (control.deadline && clk::Current().MonoNow() >= *control.deadline);
  if (!stopped) {
    std::lock_guard lock(reqMu);
    if (queue_.HeadWaits()) return;
  }
  std::shared_ptr<Run> run = std::move(slotWaiter_);
  slotWaiter_.reset();
  run->slotWake.reset();
  run->slotStop.reset();
  if (stopped) {
    run->outcome = Outcome::Cancelled(run->outcome.text());
    run->attempt.After(run->outcome, false, 0, 0);
    AttemptEnded(run);
    return;
  }
  SendNext(run);
}

std::optional<clk::Duration> OSBulkRequest::NextAttempt(Run& run) {
  const FlushControl& control = run.control;
  if (!run.outcome.ok() && !run.outcome.text().empty() && !control.failureFormat.empty()) {
    logger.Errorf(control.failureFormat, run.outcome.text());
  }
  if (!run.outcome.transient() || run.attempt.Left() == 0 || !control.retry) return std::nullopt;
  // Pairs queued after this flight began wait for a flight of their own.
  run.pairs = run.attempt.Left();
  const clk::Duration pause = run.backoff.Next();
  if (control.deadline && clk::Current().MonoNow() + pause > *control.deadline) {
    run.outcome = run.outcome.AsCancelled();
    return std::nullopt;
  }
  // An attempt cut short by the stop is not announced again.
  if (control.stop.stop_requested() || control.sender.stop_requested()) {
    run.outcome = run.outcome.AsCancelled();
    return std::nullopt;
  }
  logger.Errorf(
      "***Varnix***: Bulk requests not taken by open search, sending them again in %s : %s",
      clk::DurationString(pause), run.outcome.text());
  return pause;
}

void OSBulkRequest::AttemptEnded(const std::shared_ptr<Run>& run) {
  AssertOnLoop();
  const std::optional<clk::Duration> pause = NextAttempt(*run);
  if (!pause) {
    Finish(run);
    return;
  }
  run->pauseStop = std::make_unique<clk::EitherStop>(run->control.stop, run->control.sender);
  NoteNextAttempt(clk::Current().MonoNow() + *pause);
  loop_->SleepFor(*pause, run->pauseStop->Token(), [this, run](bool reached) {
    NoteNextAttempt(std::nullopt);
    if (!reached) {
      run->outcome = run->outcome.AsCancelled();
      Finish(run);
      return;
    }
    Begin(run);
  });
}

void OSBulkRequest::Finish(const std::shared_ptr<Run>& run) {
  for (const auto& hook : run->hooks) {
    if (hook) hook(run->outcome);
  }
  if (run_ == run) run_.reset();
  Publish();
  RoomMade();
  Decide();
}

}  // namespace varnix::analytics
