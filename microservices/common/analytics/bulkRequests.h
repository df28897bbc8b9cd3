// The bulk batcher: queues document updates and sends them to the cluster as bulk requests, then
// hands the decoded answer to the owner's response processor.
//
// The queue is bookkeeping (see bulk_queue.h) guarded by the batcher's lock, so that any task may
// queue. Everything else runs on the batcher's event loop (the owner's, or one of its own): one
// decision, Decide, starts a flight when one is wanted (the queue reached the batch size, the
// flush interval passed, or a flush was asked for) and none is in flight. Group commit: while a
// flight travels, what is queued waits for the next one, which takes everything queued by then.
// A flight that was not taken is tried again after pauses of 1 s doubling to 30 s. The requests
// travel through an injected transport (the store's connection in production).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/analytics/bulk_queue.h"
#include "microservices/common/analytics/bulk_transport.h"
#include "microservices/common/analytics/executor.h"
#include "microservices/common/analytics/outcome.h"
#include "microservices/common/analytics/types.h"
#include "shared/clock/clock.h"
#include "shared/offsets/tracker.h"

namespace varnix::metrics {
class Timer;
}  // namespace varnix::metrics

namespace varnix::analytics {

// What a batcher tells about its work, to be counted by its owner, which resolves its counters
// once (see OSBulkRequest::SetCounters); these calls look nothing up. The default counts
// nothing. Calls come from the batcher's loop.
class BulkCounters {
 public:
  virtual ~BulkCounters() = default;
  // One bulk request: how it ended (kDone, kTransient or kRefused), how long the exchange took
  // and how many line pairs it carried.
  virtual void Request(Outcome::Code /*outcome*/, double /*seconds*/, size_t /*pairs*/) {}
  // Line pairs put back at the head of the queue for the next flush.
  virtual void Requeued(size_t /*n*/) {}
  // A request refused as a whole with a status that needs an operator (401, 403, 413, ...).
  virtual void Held(int64_t /*status*/) {}
  // Line pairs dropped because the queue passed its bound.
  virtual void Dropped(size_t /*n*/) {}
  // An item of an answer that failed (a status of 300 or more, or none).
  virtual void ItemFailed(int64_t /*status*/) {}
};

// What a flush is allowed: `stop` cuts its exchanges short and ends waits between attempts (the
// owner is going away), and a deadline bounds every exchange and the flush as a whole.
struct FlushControl {
  std::stop_token stop;
  std::optional<clk::MonoTime> deadline;
  // Set by the batcher for its flights: its own stop (see Stop), which ends waits as `stop`
  // does. It is not handed on to flushes of other batchers.
  std::stop_token sender;
  // A printf-style format with one %s: logged at error level with the failure of every attempt
  // that was not taken. Empty: no such line. It must outlive the flush (a literal).
  std::string_view failureFormat = {};
  // Whether an attempt that was not taken is made again after a pause; false: one attempt.
  bool retry = true;
};

// What the response processor gets besides the answer: the holds of the pairs the answered
// request carried, in item order, and the control of the flight it runs in.
struct BulkFlight {
  std::span<const offsets::Hold> holds;
  FlushControl control;
  // Tells the batcher that the processor settles a failed item itself, holding a copy of its
  // hold until it has: the batcher then does not refuse that item's pair for good.
  std::function<void(size_t item)> takeOver = {};
};

// Checks one decoded bulk answer: kDone when nothing failed, else kRefused with why.
using ResponseProcessorFn = std::function<Outcome(const OSBulkResponse&, const BulkFlight&)>;

// Told how a flight ended (on the loop).
using FlushHook = std::function<void(const Outcome&)>;

// While a flight travels, pairs queue for the next one; a caller waits (AwaitRoom) only once this
// many are held, queued or in flight (back-pressure, well below kMaxQueuedRequests, so that a
// store that does not keep up holds the caller instead of making the queue drop pairs).
inline constexpr size_t kMaxWaitingPairs = 2 * kMaxBulkPairs;

// The batcher labels the holds of the pairs it keeps with itself (see offsets::Holder): asked,
// it tells its name, how many pairs it holds, and how its requests fare.
class OSBulkRequest : public offsets::Holder {
 public:
  using SlotID = BulkQueue::SlotID;

  // `loop` runs the batcher's flights and timer; it must outlive the batcher and be started.
  // Without one the batcher starts a loop of its own. Without a transport the requests go
  // through the process-wide connection.
  OSBulkRequest(ResponseProcessorFn processor, clk::Duration flushInterval, int maxSize,
                size_t maxQueued = kMaxQueuedRequests, size_t maxWaiting = kMaxWaitingPairs,
                Executor* loop = nullptr, std::shared_ptr<BulkTransport> transport = nullptr);
  // Stops the timer and the flights (see Stop).
  ~OSBulkRequest() override;
  OSBulkRequest(const OSBulkRequest&) = delete;
  OSBulkRequest& operator=(const OSBulkRequest&) = delete;

  // Queues the request's line pair together with the hold of the message that made it, and
  // returns the queue length. A request without a document id is refused (logged, not queued).
  // `deliveredLine`, when not empty, is logged at info level once the item answering this pair
  // succeeded. When the pair completes a batch (MaxSize pairs queued since the last one went),
  // a flight is wanted with `atSize` as its control (the latest batch's control counts) and the
  // batcher's size hook told its outcome; a caller off the loop then waits for room (AwaitRoom
  // with the control's stop and deadline), which is the only place where adding waits.
  int Add(const BulkRequest& request, offsets::Hold hold = {}, std::string deliveredLine = {},
          const FlushControl& atSize = {});

  // A place kept in the queue for an update whose content is not known yet (it waits for a
  // look-up), so that it keeps its turn among the updates queued before and after it. It counts
  // as queued like a pair (Len, Unhanded, the bound), carries `hold`, and no request takes it or
  // anything behind it until it is filled or given up: a flight sends what lies before it, then
  // waits for it. Returns 0 (nothing kept) when the hold is fenced.
  // A slot completes a batch as a pair does (see Add).
  SlotID Reserve(offsets::Hold hold, const FlushControl& atSize = {});
  // Fills the slot with the request's line pair, as Add would have queued it there. False when
  // the slot is gone (dropped as fenced or over the bound); a request without a document id
  // gives the slot up (logged as Add logs it).
  bool Fill(SlotID slot, const BulkRequest& request, std::string deliveredLine = {});
  // Gives the slot up: it leaves the queue with its hold, and what waited behind it can go.
  void Unreserve(SlotID slot);

  // Asks for a flight of the pairs queued now and returns at once; `onDone` is told its outcome
  // on the loop. While a flight travels, the next one takes everything queued when it begins and
  // tells every hook that asked for it; its control is the latest caller's. A flight not taken
  // is tried again (unless control.retry is false), sending again only the pairs its first
  // attempt set out to send, until it succeeds, fails for good, its stop or the batcher's is
  // requested or its deadline passes.
  void Flush(const FlushControl& control = {}, FlushHook onDone = {});
  // Back-pressure for a task off the loop: waits while `maxWaiting` pairs or more are held and a
  // batch or asked flight is on its way, until the loop hands room back. False when `stop` was
  // requested or `deadline` passed first. On the loop it never waits (the gate holds instead).
  bool AwaitRoom(std::stop_token stop = {}, std::optional<clk::MonoTime> deadline = {});
  // Whether AwaitRoom would go ahead now.
  bool HasRoom() const;
  // Waits until no batch or asked flight is wanted or in flight; false when `stop` came first.
  bool WaitHanded(std::stop_token stop = {});
  // Waits until no flight runs or is wanted, timed ones included; false when `stop` came first.
  bool WaitIdle(std::stop_token stop = {});
  // Pairs queued since the last batch was handed (a flight of any kind takes them as well).
  size_t Unhanded() const;

  // Drops the queued pairs whose holds are fenced (their messages' partition moved to another
  // consumer), marking those holds lost, and returns how many went. Pairs of a fenced hold are
  // never queued (Add) nor queued again (after a failed or cut exchange) either.
  size_t DropFenced();
  // Cuts the exchanges in flight now: their pairs go back to the queue (those of fenced holds
  // are dropped) and their flights go on as after a failed exchange.
  void CutFlights();

  // Starts the timer (once until Stop): every FlushInterval, while the queue is not empty, a
  // flight of everything queued is wanted, and `onTimed` is told its outcome. Ticks falling due
  // during a flight collapse into one. Each failed attempt is logged once, as "***Varnix***:
  // Error sending bulk request to open search : %s ".
  void Start(FlushHook onTimed = {});
  // Told the outcome of every flight a full batch asked for; set before the batcher's tasks.
  void SetOnBatch(FlushHook onBatch) { onBatch_ = std::move(onBatch); }
  // Stops the timer and the flights and waits for them: an exchange in flight is cut short and
  // leaves its pairs queued, as does a flight wanted and not yet begun (whose hooks are told
  // it was cancelled). Flights asked for afterwards run again.
  void Stop();

  // Holds this batcher's next flight while `open` answers false; the batcher whose room it asks
  // about calls Reopen of this one through its own SetOnRoom. This way a batcher whose answers
  // queue pairs in another (file answers calling for tier corrections) stops sending while the
  // other holds its bound, without the loop ever waiting. The two call into each other from the
  // loop: stop the loop before either of them goes.
  void SetGate(std::function<bool()> open);
  // Told, on any thread, whenever pairs of this batcher settled or a flight ended.
  void SetOnRoom(std::function<void()> onRoom);
  // Looks again whether a flight held by the gate can go.
  void Reopen();

  // The loop the batcher's flights run on (tests wait for its sleeps).
  Executor& StoreLoop() { return *loop_; }

  // The number of queued line pairs.
  size_t Len() const;
  // The queued line pairs ready to go, in order, concatenated; they leave the queue, their
  // holds released as delivered (tools and tests that read what would be sent).
  std::string Body();

  // The name the batcher goes by in what it reports about the messages it holds ("file",
  // "tier"); set before its tasks start.
  void SetName(std::string name) { name_ = std::move(name); }
  // Its share in a message whose pair it keeps: its name, the pairs queued and in flight, and
  // while its requests are not taken, the last one's pairs, how many were not taken in a row,
  // its status and error, and when the next attempt is due.
  void Describe(uint64_t source, int64_t offset, offsets::HolderReport& out) const override;

  // Gives the batcher the counters it reports to; set before its tasks start. Without it the
  // batcher counts nothing.
  void SetCounters(std::shared_ptr<BulkCounters> counters);

  const ResponseProcessorFn ResponseProcessor;
  const clk::Duration FlushInterval;
  const int MaxSize;

 private:
  // A flight wanted and not yet begun.
  struct Wanted {
    FlushControl control;
    std::optional<size_t> pairs;  // none: everything queued when it begins
    std::vector<FlushHook> hooks;
  };
  // A flight from its first attempt to its outcome, and one request of it.
  struct Run;
  struct Request;
  // What one request came to: its outcome, whether it is split up (refused with 400 as a whole,
  // its pairs back at the head to go out in halves), how many of its pairs went back, and
  // whether its only failure is items sent again (its text then gives way to an earlier one).
  struct Sent {
    Outcome outcome;
    bool split = false;
    size_t requeued = 0;
    bool onlySentAgain = false;
  };

  // --- the policy, on the loop (bulk_batcher.cpp) ---
  void Want(const FlushControl& control, std::optional<size_t> limit, FlushHook hook);
  void Decide();
  void Kick();
  void Begin(const std::shared_ptr<Run>& run);
  void SendNext(const std::shared_ptr<Run>& run);
  void AttemptEnded(const std::shared_ptr<Run>& run);
  void Finish(const std::shared_ptr<Run>& run);
  void Tick(clk::MonoTime due, std::stop_token stop);
  // Whether the next request would begin at a slot not filled yet.
  bool HeadWaitsForSlot() const;
  // A flight that tries again waits there until the slot is filled or given up, its control
  // stops or its deadline passes.
  void AwaitSlot(const std::shared_ptr<Run>& run);
  void ResumeSlotWaiter();
  void WakeSlotWaiter();
  // After an attempt: the pause before the next one, or none when the flight ends with
  // run.outcome (logging the attempt's failure and the announcement of the next one).
  std::optional<clk::Duration> NextAttempt(Run& run);
  // Copies the loop's state for the tasks that wait on it and wakes them.
  void Publish(bool wantSeen = false);
  void AssertOnLoop() const;

  // --- the queue's edges (bulk_batcher.cpp) ---
  void LogDropped(size_t dropped);
  // A batch was completed (reqMu held while it was counted): a flight carrying `pairs` is wanted.
  void BatchFull(const FlushControl& atSize, size_t pairs);
  // reqMu held: whether the pair just queued completed a batch; the pairs it carries.
  std::optional<size_t> BatchCompletedLocked();
  std::vector<BulkPair> TakePairs(size_t maxPairs);
  bool HandedBusyLocked() const;  // stateMu_ held
  void PutBack(std::vector<BulkPair> pairs, bool forNextFlush = true);
  void Landed(size_t n);
  void RoomMade();
  std::stop_token CutToken();

  // --- the answers (bulk_answer.cpp) ---
  Sent Answered(Request& request, std::string_view body, const errors::Error& err,
                const FlushControl& control, const metrics::Timer& timer);
  Sent ExchangeFailed(Request& request, const errors::Error& err, const metrics::Timer& timer);
  std::optional<Sent> CheckAnswer(std::string_view body, Request& request,
                                  const metrics::Timer& timer, OSBulkResponse& resp);
  Sent ItemsAnswered(const OSBulkResponse& resp, Request& request, const FlushControl& control,
                     const metrics::Timer& timer);
  static void RefuseAll(const Request& request, std::string_view type, std::string_view reason);

  // --- how requests fare, for Describe (bulk_status.cpp) ---
  void NoteRequest(size_t pairs, const Sent& sent, bool answered);
  void NoteNextAttempt(std::optional<clk::MonoTime> at);

  const size_t maxQueued_;
  const size_t maxWaiting_;
  std::string name_ = "bulk";
  std::shared_ptr<BulkCounters> counters_;
  FlushHook onBatch_;

  // The queue, for every task.
  mutable std::mutex reqMu;
  BulkQueue queue_;  // guarded by reqMu

  // How the batcher's requests fare, for Describe.
  mutable std::mutex statusMu_;
  size_t lastPairs_ = 0;                      // guarded by statusMu_
  int notTaken_ = 0;                          // guarded by statusMu_: requests in a row
  int64_t lastStatus_ = 0;                    // guarded by statusMu_: 0 without an answer
  std::string lastError_;                     // guarded by statusMu_
  std::optional<clk::MonoTime> nextAttempt_;  // guarded by statusMu_

  std::unique_ptr<Executor> ownLoop_;
  Executor* loop_;
  std::shared_ptr<BulkTransport> transport_;

  // The policy's state: the loop's alone.
  std::optional<Wanted> wanted_;
  std::shared_ptr<Run> run_;  // the flight in flight (or pausing between attempts)
  bool timedDue_ = false;     // a tick asked for a flight
  FlushHook onTimed_;
  std::shared_ptr<Run> slotWaiter_;  // the flight waiting for a slot to be filled
  std::function<bool()> gate_;
  std::function<void()> onRoom_;

  // What the loop publishes for the tasks that wait on it, and the batcher's own stop.
  mutable std::mutex stateMu_;
  std::condition_variable_any stateCv_;
  bool handedBusy_ = false;   // guarded by stateMu_: a handed flight is wanted or in flight
  bool running_ = false;      // guarded by stateMu_: a flight is in flight
  bool timedWanted_ = false;  // guarded by stateMu_
  size_t postedWants_ = 0;    // guarded by stateMu_: asked for, not yet seen by the loop
  bool timerOn_ = false;      // guarded by stateMu_
  std::stop_source stop_;     // guarded by stateMu_: requested by Stop, then made anew
  std::mutex startMu_;        // held by Start and Stop

  std::mutex cutMu_;
  std::stop_source cut_;  // guarded by cutMu_: requested by CutFlights, then made anew
};

// For a caller off the loop: asks `batcher` for a flight (see Flush) and waits for its outcome;
// gives up waiting (kCancelled) once `control.stop` is requested or its deadline passed and the
// flight has not ended by then.
Outcome FlushAndWait(OSBulkRequest& batcher, const FlushControl& control = {});
// The same, one attempt only.
Outcome FlushOnce(OSBulkRequest& batcher, FlushControl control = {});

// A batcher with its timer already running.
std::unique_ptr<OSBulkRequest> NewOSBulkRequest(ResponseProcessorFn processor,
                                                clk::Duration flushInterval, int maxSize,
                                                FlushHook onTimedFlush = {});

}  // namespace varnix::analytics
