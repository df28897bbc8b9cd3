// The bulk batcher: queues document updates and sends them to the cluster as bulk requests when
// its owner finds the queue full or when its own timer fires, then hands the decoded answer to
// the owner's response processor. Its handed and timed flushes, their pauses between attempts
// and its timer all run on an event loop (the owner's, or one of the batcher's own), so a
// batcher needs no thread of its own.
//
// Every queued line pair carries the hold of the message that made it (see shared/offsets): the
// hold is released when the pair has been delivered or refused for good, kept while the pair
// waits to be sent again, and marked lost when the pair is dropped unsent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/analytics/executor.h"
#include "microservices/common/analytics/types.h"
#include "shared/clock/clock.h"
#include "shared/offsets/tracker.h"

namespace varnix::metrics {
class Timer;
}  // namespace varnix::metrics

namespace varnix::analytics {

// How a bulk request ended, as a batcher counts it.
enum class BulkOutcome {
  kOk,         // answered, nothing queued again
  kRetryable,  // no answer, a status but 400 for the request, or items queued again
  kRefused,    // an answer that is not retried (400, undecodable, a bulk-level error)
};

// What a batcher tells about its work, to be counted by its owner, which resolves its counters
// once (see OSBulkRequest::SetCounters); these calls look nothing up. The default counts
// nothing. Calls come from any task of the batcher.
class BulkCounters {
 public:
  virtual ~BulkCounters() = default;
  // One bulk request: its outcome, how long the exchange took and how many line pairs it carried.
  virtual void Request(BulkOutcome /*outcome*/, double /*seconds*/, size_t /*pairs*/) {}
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
  // Set by a batcher for the flushes it runs on its loop: its own stop (see Stop), which ends
  // waits as `stop` does. It is not handed on to flushes of other batchers.
  std::stop_token sender;
  // A printf-style format with one %s: FlushUntilDone logs it at error level with the error of
  // every attempt that failed. Empty: no such line. It must outlive the flush (a literal).
  std::string_view failureFormat = {};
};

// What the response processor gets besides the answer: the holds of the pairs the answered
// request carried, in item order, and the control of the flush it runs in.
struct BulkFlight {
  std::span<const offsets::Hold> holds;
  FlushControl control;
  // Tells the batcher that the processor settles a failed item itself, holding a copy of its
  // hold until it has: the batcher then does not refuse that item's pair for good. Empty when
  // the processor is called outside a flush.
  std::function<void(size_t item)> takeOver = {};
};

// Checks one decoded bulk answer; returns no error when nothing failed (an error with an empty text
// is taken as none as well).
using ResponseProcessorFn = std::function<errors::Error(const OSBulkResponse&, const BulkFlight&)>;

// The outcome of one flush.
struct FlushResult {
  errors::Error Err;
  // Pairs went back to the queue because the cluster did not take them for a reason that is not
  // theirs (no answer, an exchange cut short by a stop, any status but 400 for the request, 429
  // or 5xx for an item, an answer that does not account for every item): trying again later can
  // succeed.
  bool Retry = false;
  // The flush gave up waiting because its control asked it to stop or its deadline passed.
  bool Cancelled = false;
  // How many of the pairs this flush set out to send are queued again when it ends (at the head
  // of the queue, in their order).
  size_t Left = 0;
};

// Told the outcome of every flush made by the batcher's own timer.
using FlushHook = std::function<void(const FlushResult&)>;

// Past this many queued line pairs the oldest are dropped (their messages are never committed).
inline constexpr size_t kMaxQueuedRequests = 50000;
// One bulk request carries at most this many pairs and about this many bytes; a longer queue
// goes out as several requests, in order, one at a time.
inline constexpr size_t kMaxBulkPairs = 1000;
inline constexpr size_t kMaxBulkBytes = 10 * 1024 * 1024;
// While a handed flush travels, pairs queue for the next one; a caller handing a flush waits
// only once this many are queued (back-pressure, well below kMaxQueuedRequests, so that a store
// that does not keep up holds the caller instead of making the queue drop pairs).
inline constexpr size_t kMaxWaitingPairs = 2 * kMaxBulkPairs;

// The batcher labels the holds of the pairs it keeps with itself (see offsets::Holder): asked,
// it tells its name, how many pairs it holds, and how its requests fare.
class OSBulkRequest : public OSRequest, public offsets::Holder {
 public:
  // `loop` runs the batcher's flushes and timer; it must outlive the batcher and be started.
  // Without one the batcher starts a loop of its own.
  OSBulkRequest(ResponseProcessorFn processor, clk::Duration flushInterval, int maxSize,
                size_t maxQueued = kMaxQueuedRequests, size_t maxWaiting = kMaxWaitingPairs,
                Executor* loop = nullptr);
  // Stops the timer and the flushes on the loop, waiting for them (see Stop).
  ~OSBulkRequest() override;
  OSBulkRequest(const OSBulkRequest&) = delete;
  OSBulkRequest& operator=(const OSBulkRequest&) = delete;

  // Queues the request's line pair together with the hold of the message that made it, and
  // returns the queue length. A request without a document id is refused (logged, not queued).
  // `deliveredLine`, when not empty, is logged at info level as it is once the item answering
  // this pair succeeded (not when it is sent again or refused).
  int Add(const BulkRequest& request, offsets::Hold hold = {}, std::string deliveredLine = {});

  // The queued line pairs in order, concatenated; the queue is left empty.
  std::string Body() override;
  std::string Method() const override { return "POST"; }
  std::string Path() const override { return "_bulk"; }

  // Sends, blocking the caller, what is queued when the flush begins (or only the first `pairs` of
  // it), as bulk requests of at most kMaxBulkPairs pairs, through OSConn, and runs the processor on
  // each decoded answer. With nothing queued nothing is sent and the flush succeeds. Flushes of one
  // batcher run one after another: a second one waits for the first, and an attempt of a flush
  // on the loop waits for this one. Pairs that the cluster did
  // not take for a reason that is not theirs go back to the head of the queue and the flush ends
  // there with Retry set. A request answered 400 as a whole is sent again in halves until the
  // pairs it refuses stand alone; a pair refused alone with 400, an item refused with its own
  // status and the pairs of an undecodable answer are refused for good: logged and let go. An
  // exchange in flight is cut short when the control's stop (or sender) is requested.
  // The processor must not flush this same batcher.
  [[nodiscard]] FlushResult FlushToES(const FlushControl& control = {},
                                      std::optional<size_t> pairs = {});

  // FlushToES, tried again after pauses of 1 s doubling to 30 s for as long as it ends with
  // Retry, until it succeeds, fails for good, `control.stop` is requested or the deadline passes.
  // Each failed attempt is told with the control's failureFormat (when set), and each new
  // attempt is announced by one error line after it; it sends again only the pairs that the
  // first one set out to send.
  [[nodiscard]] FlushResult FlushUntilDone(const FlushControl& control,
                                           std::optional<size_t> pairs = {});

  // Hands a flush of the pairs queued now to the batcher's loop, which runs it as FlushUntilDone
  // does (its pauses are sleeps of the loop) and tells `onDone` its outcome there, and returns
  // without waiting for the cluster, so that the caller can go on queueing while the request
  // travels.
  //
  // Group commit: one handed flush is in flight at a time. A hand-off made while one travels
  // returns at once and asks for one more flush, which the loop runs as soon as the one in
  // flight has ended, with everything queued by then (as requests of up to kMaxBulkPairs pairs);
  // further hand-offs meanwhile join that same flush, whose control and hook are the latest
  // caller's. Only when `maxWaiting` pairs or more are held (queued or in flight) does the caller
  // wait, until the flush in flight has settled enough of them or no flush is in flight; when
  // `control.stop` or `control.sender` is requested during that wait, nothing is handed (the pairs
  // stay queued) and false is returned. Called on the loop (by the processor of another batcher)
  // it never waits; that batcher's gate holds its next flight instead (see SetGate).
  bool FlushInBackground(const FlushControl& control, FlushHook onDone = {});
  // Waits until no handed flush is in flight; false when `stop` was requested first.
  bool WaitHanded(std::stop_token stop = {});
  // Waits until no flush runs or waits on the loop, handed or timed (a tick the loop has not
  // served yet is not seen); false when `stop` was requested first.
  bool WaitIdle(std::stop_token stop = {});
  // Pairs queued since the last handed flush (the caller hands one when a batch is full).
  size_t Unhanded();

  // Drops the queued pairs whose holds are fenced (their messages' partition moved to another
  // consumer), marking those holds lost, and returns how many went. Pairs of a fenced hold are
  // never queued (Add) nor queued again (after a failed or cut exchange) either.
  size_t DropFenced();
  // Cuts the exchanges in flight now: their pairs go back to the queue (those of fenced holds
  // are dropped) and their flushes go on as after a failed exchange.
  void CutFlights();

  // Starts the timer (once until Stop): every FlushInterval, while the queue is not empty, a
  // flush of everything queued runs on the loop, after a handed one in flight, and `onFlush` is
  // told its outcome. Ticks falling due during a flush collapse into one. Each failed attempt is
  // logged once, as "***Varnix***: Error sending bulk request to open search : %s ".
  void Start(FlushHook onFlush = {});
  // Stops the timer and the flushes on the loop and waits for them: an exchange in flight is
  // cut short and leaves its pairs queued, as does a handed flush not yet begun. Hand-offs made
  // afterwards run again.
  void Stop();

  // Holds this batcher's next flight on the loop while `open` answers false; the batcher whose
  // room it asks about calls Reopen of this one through its own SetOnRoom. This way a batcher
  // whose answers queue pairs in another (file answers calling for tier corrections) stops
  // sending while the other holds its bound, without the loop ever waiting. The two call into
  // each other from the loop: stop the loop before either of them goes.
  void SetGate(std::function<bool()> open);
  // Told, on any thread, whenever pairs of this batcher settled or its handed flush ended.
  void SetOnRoom(std::function<void()> onRoom);
  // Whether a hand-off would go ahead now without waiting (see FlushInBackground).
  bool HasRoom();
  // Looks again whether a flight held by the gate can go.
  void Reopen();

  // The loop the batcher's flushes run on (tests wait for its sleeps).
  Executor& StoreLoop() { return *loop_; }

  // The number of queued line pairs.
  size_t Len();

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
  struct Pair {
    std::string lines;
    offsets::Hold hold;
    std::string delivered;  // logged once the pair's item succeeded
    std::string doc;        // the document it updates (the request's path without its query)
    std::string index;      // that document's index and id, as a refusal names them
    std::string id;
  };
  struct Handed {
    FlushControl control;
    std::optional<size_t> pairs;  // none: everything queued when the flush begins
    FlushHook onDone;
  };
  class Flight;
  // A flush running on the loop, from its first attempt to its outcome.
  struct Run;
  // The requests of one attempt: how many pairs are still to send and, while a request refused
  // with 400 is being split, the sizes of the parts still to send.
  struct Attempt;
  // kSplit: the request was refused with 400 as a whole; its pairs are back at the head of the
  // queue, to be sent in halves.
  enum class SendOutcome { kDone, kRefused, kRetry, kCancelled, kSplit };

  // Sends one request of at most maxPairs pairs taken from the head of the queue; `taken` tells
  // how many it took and `requeued` how many of them went back to the queue.
  SendOutcome SendOne(const FlushControl& control, size_t maxPairs, FlushResult& result,
                      size_t& taken, size_t& requeued);
  // What SendOne does once the exchange ended.
  SendOutcome Answered(Flight& flight, std::string_view body, const errors::Error& err,
                       const FlushControl& control, const metrics::Timer& timer,
                       FlushResult& result, size_t& requeued);
  // After an attempt of FlushUntilDone: the pause before the next one, or none when the flush
  // ends with `r` (logging the attempt's failure and the announcement of the next one).
  static std::optional<clk::Duration> NextAttempt(const FlushControl& control,
                                                  clk::Backoff& backoff, FlushResult& r,
                                                  std::optional<size_t>& pairs);

  // The flushes on the loop. Next starts the handed or timed flush waiting, when none runs and
  // the gate is open; a run's attempts send one request after another, pause between attempts
  // and end by telling its hook.
  void Kick();
  void Next();
  void Begin(const std::shared_ptr<Run>& run);
  void SendNext(const std::shared_ptr<Run>& run);
  void AttemptEnded(const std::shared_ptr<Run>& run);
  void Finish(const std::shared_ptr<Run>& run);
  void Tick(clk::MonoTime due, std::stop_token stop);
  // The steps of SendOne. The exchange failed: the pairs go back when nothing was taken or the
  // failure is not theirs, and are split up after a 400 for more than one.
  SendOutcome ExchangeFailed(Flight& flight, const errors::Error& err, const metrics::Timer& timer,
                             FlushResult& result, size_t& requeued);
  // Decodes the answer into `resp`; an outcome when the answer as a whole ends the send (not
  // decodable, an "error", items that do not match the pairs).
  std::optional<SendOutcome> CheckAnswer(std::string_view body, Flight& flight,
                                         const metrics::Timer& timer, FlushResult& result,
                                         size_t& requeued, OSBulkResponse& resp);
  // The items answered one by one: those rejected under load go back, then the processor runs.
  SendOutcome ItemsAnswered(const OSBulkResponse& resp, Flight& flight, const FlushControl& control,
                            const metrics::Timer& timer, FlushResult& result, size_t& requeued);
  // Runs the response processor; false when it found an error. `takenOver` marks the items it
  // settles itself.
  bool ProcessAnswer(const OSBulkResponse& resp, const Flight& flight, const FlushControl& control,
                     FlushResult& result, std::vector<bool>& takenOver);
  // The pairs of `flight` were refused for good: their messages are done, but not handled. The
  // store's error type and text, as far as it told them.
  static void RefuseAll(const Flight& flight, std::string_view type, std::string_view reason);
  // Takes up to maxPairs pairs (and about kMaxBulkBytes) from the head of the queue; they count
  // as in flight until Landed is told they are settled, which wakes a caller held back by a
  // long queue.
  std::vector<Pair> Take(size_t maxPairs);
  void Landed(size_t n);
  // Pairs queued and in flight.
  size_t Held();
  // Puts pairs back at the head of the queue; `forNextFlush` counts and logs them as queued
  // again (not so for the halves of a split request, which this flush sends at once).
  void PutBack(std::vector<Pair> pairs, bool forNextFlush = true);
  void DropOverBound(std::unique_lock<std::mutex>& lock);

  // The token of CutFlights, which every exchange of the batcher ends on.
  std::stop_token CutToken();

  // The pairs of an answer that go back to the queue: those rejected under load, and after such
  // a pair the later pairs of the same document, so that an older state never lands last.
  static std::vector<size_t> SentAgain(const OSBulkResponse& resp, const std::vector<Pair>& pairs);

  // After every request: how it fared, for Describe.
  void NoteRequest(size_t pairs, SendOutcome outcome, const errors::Error& exchange,
                   const errors::Error& failure);
  void NoteNextAttempt(std::optional<clk::MonoTime> at);

  const size_t maxQueued_;
  const size_t maxWaiting_;
  std::string name_ = "bulk";
  // How the batcher's requests fare, for Describe.
  mutable std::mutex statusMu_;
  size_t lastPairs_ = 0;                      // guarded by statusMu_
  int notTaken_ = 0;                          // guarded by statusMu_: requests in a row
  int64_t lastStatus_ = 0;                    // guarded by statusMu_: 0 without an answer
  std::string lastError_;                     // guarded by statusMu_
  std::optional<clk::MonoTime> nextAttempt_;  // guarded by statusMu_
  std::shared_ptr<BulkCounters> counters_;
  mutable std::mutex reqMu;
  std::deque<Pair> Requests;  // guarded by reqMu
  size_t unhanded_ = 0;       // guarded by reqMu
  size_t flying_ = 0;         // guarded by reqMu: taken by a flush and not settled yet
  std::unique_ptr<Executor> ownLoop_;
  Executor* loop_;
  std::mutex startMu_;  // held by Start and Stop

  // The flushes on the loop, and the blocking flushes they take turns with.
  std::mutex handMu_;
  std::condition_variable_any handCv_;
  std::optional<Handed> next_;   // guarded by handMu_: handed, not yet begun
  bool busy_ = false;            // guarded by handMu_: a handed flush is waiting or running
  bool timedDue_ = false;        // guarded by handMu_: a tick asked for a flush
  FlushHook onTimed_;            // guarded by handMu_
  bool timerOn_ = false;         // guarded by handMu_
  bool running_ = false;         // guarded by handMu_: a flush runs on the loop (or pauses)
  bool attempting_ = false;      // guarded by handMu_: one of its attempts sends
  bool blocking_ = false;        // guarded by handMu_: a FlushToES of a caller sends
  std::shared_ptr<Run> parked_;  // guarded by handMu_: an attempt waiting for that FlushToES
  bool closed_ = false;          // guarded by handMu_: the batcher is going away
  std::stop_source stop_;        // guarded by handMu_: requested by Stop, then made anew
  std::function<bool()> gate_;
  std::function<void()> onRoom_;
  std::mutex cutMu_;
  std::stop_source cut_;  // guarded by cutMu_: requested by CutFlights, then made anew
};

// A batcher with its timer already running.
std::unique_ptr<OSBulkRequest> NewOSBulkRequest(ResponseProcessorFn processor,
                                                clk::Duration flushInterval, int maxSize,
                                                FlushHook onTimedFlush = {});

}  // namespace varnix::analytics
