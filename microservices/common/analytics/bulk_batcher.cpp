// The batcher's edges: what callers queue, ask and wait for, the timer and the batcher's life.
// When a flight goes and how its attempts run is in bulk_flight.cpp.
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

}  // namespace

OSBulkRequest::OSBulkRequest(ResponseProcessorFn processor, clk::Duration flushInterval,
                             int maxSize, size_t maxQueued, size_t maxWaiting, Executor* loop,
                             std::shared_ptr<BulkTransport> transport)
    : ResponseProcessor(std::move(processor)),
      FlushInterval(flushInterval),
      MaxSize(maxSize),
      maxQueued_(maxQueued == 0 ? 1 : maxQueued),
      maxWaiting_(maxWaiting == 0 ? 1 : maxWaiting),
      counters_(std::make_shared<BulkCounters>()),
      queue_(maxQueued_, this),
      loop_(loop),
      transport_(std::move(transport)) {
  if (loop_ == nullptr) {
    ownLoop_ = std::make_unique<Executor>();
    ownLoop_->Start();
    loop_ = ownLoop_.get();
  }
  if (!transport_) transport_ = StoreTransport(*loop_);
}

OSBulkRequest::~OSBulkRequest() {
  Stop();
  if (ownLoop_) ownLoop_->Stop();
}

void OSBulkRequest::SetCounters(std::shared_ptr<BulkCounters> counters) {
  counters_ = counters ? std::move(counters) : std::make_shared<BulkCounters>();
}

void OSBulkRequest::AssertOnLoop() const {
  assert(loop_->OnLoop());
}

// --- the queue's edges ----------------------------------------------------------------------

int OSBulkRequest::Add(const BulkRequest& request, offsets::Hold hold, std::string deliveredLine,
                       const FlushControl& atSize) {
  if (request.DocID().empty()) {
    // An action without an id would make the cluster reject the whole bulk request.
    logger.Errorf("***Varnix***: Bulk request without document id not queued : %s", request.Bulk());
    return static_cast<int>(Len());
  }
  BulkPair pair = BulkPair::Of(request, std::move(deliveredLine));
  pair.hold = std::move(hold);
  size_t dropped = 0;
  size_t queued = 0;
  std::optional<size_t> batch;
  {
    std::lock_guard lock(reqMu);
    // The fence is looked at under the lock: a fence is set before its DropFenced takes it.
    if (queue_.Add(std::move(pair), dropped)) batch = BatchCompletedLocked();
    queued = queue_.Len();
  }
  LogDropped(dropped);
  if (batch) BatchFull(atSize, *batch);
  return static_cast<int>(queued);
}

OSBulkRequest::SlotID OSBulkRequest::Reserve(offsets::Hold hold, const FlushControl& atSize) {
  size_t dropped = 0;
  SlotID slot = 0;
  std::optional<size_t> batch;
  {
    std::lock_guard lock(reqMu);
    slot = queue_.Reserve(std::move(hold), dropped);
    if (slot != 0) batch = BatchCompletedLocked();
  }
  LogDropped(dropped);
  if (batch) BatchFull(atSize, *batch);
  return slot;
}

std::optional<size_t> OSBulkRequest::BatchCompletedLocked() {
  if (MaxSize <= 0 || queue_.Unhanded() < static_cast<size_t>(MaxSize)) return std::nullopt;
  queue_.ClearUnhanded();
  return queue_.Len();
}

void OSBulkRequest::BatchFull(const FlushControl& atSize, size_t pairs) {
  // A flight is wanted, carrying the pairs queued now (or, while one travels, everything queued
  // when the next one begins).
  std::optional<size_t> carried = pairs;
  {
    std::lock_guard lock(stateMu_);
    // Decided now: the loop may hear of it only after the flight travelling now has ended.
    if (HandedBusyLocked()) carried.reset();
    ++postedWants_;
  }
  FlushControl control = atSize;
  control.sender = {};
  control.retry = true;
  loop_->Post([this, control, carried] { Want(control, carried, onBatch_); });
  // Back-pressure: the task that completed the batch waits while the bound is held.
  if (!loop_->OnLoop()) (void)AwaitRoom(atSize.stop, atSize.deadline);
}

bool OSBulkRequest::Fill(SlotID slot, const BulkRequest& request, std::string deliveredLine) {
  if (request.DocID().empty()) {
    logger.Errorf("***Varnix***: Bulk request without document id not queued : %s", request.Bulk());
    Unreserve(slot);
    return false;
  }
  BulkPair pair = BulkPair::Of(request, std::move(deliveredLine));
  bool filled = false;
  {
    std::lock_guard lock(reqMu);
    filled = queue_.Fill(slot, std::move(pair));
  }
  if (filled) WakeSlotWaiter();
  return filled;
}

void OSBulkRequest::Unreserve(SlotID slot) {
  {
    std::lock_guard lock(reqMu);
    if (!queue_.Unreserve(slot)) return;
  }
  WakeSlotWaiter();
  RoomMade();
}

size_t OSBulkRequest::DropFenced() {
  size_t dropped = 0;
  {
    std::lock_guard lock(reqMu);
    dropped = queue_.DropFenced();
  }
  if (dropped > 0) {
    // A dropped slot no longer holds back what was behind it.
    WakeSlotWaiter();
    RoomMade();
  }
  return dropped;
}

void OSBulkRequest::LogDropped(size_t dropped) {
  if (dropped == 0) return;
  counters_->Dropped(dropped);
  WakeSlotWaiter();
  logger.Errorf("***Varnix***: Bulk queue exceeded %d requests, dropped the %d oldest", maxQueued_,
                dropped);
}

std::vector<BulkPair> OSBulkRequest::TakePairs(size_t maxPairs) {
  std::lock_guard lock(reqMu);
  return queue_.Take(maxPairs);
}

void OSBulkRequest::PutBack(std::vector<BulkPair> pairs, bool forNextFlush) {
  size_t n = 0;
  size_t dropped = 0;
  {
    std::lock_guard lock(reqMu);
    n = queue_.PutBack(std::move(pairs), dropped);
  }
  LogDropped(dropped);
  if (n == 0 || !forNextFlush) return;
  counters_->Requeued(n);
  logger.Errorf("***Varnix***: %d bulk requests queued again for the next flush", n);
}

void OSBulkRequest::Landed(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(reqMu);
    queue_.Landed(n);
  }
  RoomMade();
}

void OSBulkRequest::RoomMade() {
  // A caller held back by a long queue looks again, as does a batcher held by this one's bound.
  { std::lock_guard lock(stateMu_); }
  stateCv_.notify_all();
  if (onRoom_) onRoom_();
}

size_t OSBulkRequest::Len() const {
  std::lock_guard lock(reqMu);
  return queue_.Len();
}

std::string OSBulkRequest::Body() {
  std::vector<BulkPair> pairs = TakePairs(SIZE_MAX);
  Landed(pairs.size());
  std::string body;
  for (const auto& p : pairs) body += p.lines;
  return body;
}

size_t OSBulkRequest::Unhanded() const {
  std::lock_guard lock(reqMu);
  return queue_.Unhanded();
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

// --- what callers ask and wait for ----------------------------------------------------------

void OSBulkRequest::Flush(const FlushControl& control, FlushHook onDone) {
  std::optional<size_t> limit;
  {
    std::lock_guard lock(reqMu);
    limit = queue_.Len();
    queue_.ClearUnhanded();
  }
  {
    std::lock_guard lock(stateMu_);
    // Asked while a handed flight is wanted or travels: it goes with the next one, which takes
    // everything queued when it begins, even when the loop hears of it after that one ended.
    if (HandedBusyLocked()) limit.reset();
    ++postedWants_;
  }
  // The batcher's own stop is its own; the flight gets the caller's stop and deadline.
  FlushControl asked = control;
  asked.sender = {};
  loop_->Post([this, asked, limit, onDone = std::move(onDone)]() mutable {
    Want(asked, limit, std::move(onDone));
  });
}

bool OSBulkRequest::HandedBusyLocked() const {
  return handedBusy_ || postedWants_ > 0;
}

bool OSBulkRequest::AwaitRoom(std::stop_token stop, std::optional<clk::MonoTime> deadline) {
  // The loop never waits here: the flight in flight lands on this same loop. A batcher whose
  // answers queue here is held by its gate instead.
  if (loop_->OnLoop()) return !stop.stop_requested();
  std::optional<clk::StopAtDeadline> bounded;
  if (deadline) bounded.emplace(stop, deadline);
  const std::stop_token token = bounded ? bounded->Token() : stop;
  std::unique_lock lock(stateMu_);
  return stateCv_.wait(lock, token, [&] {
    if (!HandedBusyLocked()) return true;
    std::lock_guard reqLock(reqMu);
    return queue_.Held() < maxWaiting_;
  });
}

bool OSBulkRequest::HasRoom() const {
  std::lock_guard lock(stateMu_);
  if (!HandedBusyLocked()) return true;
  std::lock_guard reqLock(reqMu);
  return queue_.Held() < maxWaiting_;
}

bool OSBulkRequest::WaitHanded(std::stop_token stop) {
  std::unique_lock lock(stateMu_);
  return stateCv_.wait(lock, stop, [&] { return !HandedBusyLocked(); });
}

bool OSBulkRequest::WaitIdle(std::stop_token stop) {
  std::unique_lock lock(stateMu_);
  return stateCv_.wait(lock, stop,
                       [&] { return !HandedBusyLocked() && !running_ && !timedWanted_; });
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
  loop_->Post([this] { Decide(); });
}

// --- the timer and the batcher's life -----------------------------------------------------------

void OSBulkRequest::Start(FlushHook onTimed) {
  std::lock_guard life(startMu_);
  std::stop_token stop;
  {
    std::lock_guard lock(stateMu_);
    if (timerOn_) return;
    timerOn_ = true;
    stop = stop_.get_token();
  }
  loop_->Post([this, onTimed = std::move(onTimed)]() mutable { onTimed_ = std::move(onTimed); });
  const clk::MonoTime due = clk::Current().MonoNow() + FlushInterval;
  loop_->SleepUntil(due, stop, [this, due, stop](bool reached) {
    if (reached) Tick(due, stop);
  });
}

void OSBulkRequest::Tick(clk::MonoTime due, std::stop_token stop) {
  AssertOnLoop();
  if (stop.stop_requested()) return;
  timedDue_ = true;  // collapses with a tick not served yet
  Publish();
  Decide();
  // A tick missed while the loop was busy is served at once, once; ticks never pile up.
  const clk::MonoTime next = std::max(due + FlushInterval, clk::Current().MonoNow());
  loop_->SleepUntil(next, stop, [this, next, stop](bool reached) {
    if (reached) Tick(next, stop);
  });
}

void OSBulkRequest::Stop() {
  std::lock_guard life(startMu_);
  std::stop_source stopping;
  {
    std::lock_guard lock(stateMu_);
    stopping = stop_;
    timerOn_ = false;
  }
  // Cuts the exchange in flight and ends the pause, a wait for a slot and the timer's sleep;
  // their callbacks run on the loop and end the flight there.
  stopping.request_stop();
  const auto reset = [this] {
    // A flight wanted and never begun leaves its pairs queued.
    std::vector<FlushHook> hooks;
    if (wanted_) hooks = std::move(wanted_->hooks);
    wanted_.reset();
    timedDue_ = false;
    {
      std::lock_guard lock(stateMu_);
      stop_ = std::stop_source{};
    }
    Publish();
    for (const auto& hook : hooks) hook(Outcome::Cancelled());
  };
  if (loop_->OnLoop()) {
    reset();
    return;
  }
  {
    std::unique_lock lock(stateMu_);
    stateCv_.wait(lock, [&] { return !running_; });
  }
  loop_->Post(reset);
  // Whatever was posted for this batcher before has run once this returns.
  loop_->Settle();
}

// --- waiting off the loop
// -------------------------------------------------------------------------

Outcome FlushAndWait(OSBulkRequest& batcher, const FlushControl& control) {
  auto flushed = AwaitUntil<Outcome>(
      batcher.StoreLoop(), control.stop, control.deadline, [&](std::function<void(Outcome)> done) {
        batcher.Flush(control, [done = std::move(done)](const Outcome& o) { done(o); });
      });
  return flushed ? std::get<0>(std::move(*flushed)) : Outcome::Cancelled();
}

Outcome FlushOnce(OSBulkRequest& batcher, FlushControl control) {
  control.retry = false;
  return FlushAndWait(batcher, control);
}

std::unique_ptr<OSBulkRequest> NewOSBulkRequest(ResponseProcessorFn processor,
                                                clk::Duration flushInterval, int maxSize,
                                                FlushHook onTimedFlush) {
  auto b = std::make_unique<OSBulkRequest>(std::move(processor), flushInterval, maxSize);
  b->Start(std::move(onTimedFlush));
  return b;
}

}  // namespace varnix::analytics
