// Chunk queues: chunk events of different chunks are handled side by side on the store's event
// loop, so that their store round trips overlap, while the events of one chunk run one at a
// time in the order they were read.
//
// Each key (a chunk id) has a queue of its own. Up to a bound of keys have a job running at once;
// further keys with work wait their turn in the order their work arrived. Jobs run on the event
// loop and never block it: a job starts its store exchanges and reports its outcome through the
// callback it is given, from the loop. No thread is kept per key or per queue.
//
// The number of jobs posted and not yet finished is bounded: posting beyond it waits, which
// holds the message task while the store is slow.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "microservices/common/analytics/executor.h"
#include "shared/clock/clock.h"
#include "shared/clock/gate.h"
#include "shared/offsets/tracker.h"

namespace varnix::data {

// How many chunks have work running at once, and how many jobs may be posted and unfinished.
inline constexpr size_t kChunksInFlight = 64;
inline constexpr size_t kChunkJobsWaiting = 1024;

// The queues label the holds of the jobs they keep with themselves (see offsets::Holder): asked,
// they tell a message's chunk id, whether its job runs or waits, and how many jobs of that chunk
// are ahead of it.
class ChunkQueues : public offsets::Holder {
 public:
  // How a job ended: its effect delivered, given up without finishing (its message's hold is
  // then marked lost), or refused for good by the store (the message is done, not handled).
  enum class Outcome { kDone, kGivenUp, kRefused };
  // Told how a job ended; a refused job also tells why.
  class Done {
   public:
    Done() = default;
    explicit Done(std::function<void(Outcome, offsets::Refusal)> fn) : fn_(std::move(fn)) {}
    void operator()(Outcome outcome, offsets::Refusal why = {}) const {
      fn_(outcome, std::move(why));
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }

   private:
    std::function<void(Outcome, offsets::Refusal)> fn_;
  };
  // A job runs on the loop and calls `done` exactly once, from the loop, when it has ended. It
  // gets a token that is requested when its poster's stop is or when the queues stop, and while
  // the queues drain, the drain's deadline: every store exchange it makes must end by then.
  using Work = std::function<void(std::stop_token, std::optional<clk::MonoTime> deadline, Done)>;

  // `loop` must outlive the queues and run until they have stopped.
  explicit ChunkQueues(analytics::Executor& loop, size_t inFlight = kChunksInFlight,
                       size_t maxJobs = kChunkJobsWaiting);
  // Stops the queues (see Stop).
  ~ChunkQueues();
  ChunkQueues(const ChunkQueues&) = delete;
  ChunkQueues& operator=(const ChunkQueues&) = delete;

  // Queues `work` behind the earlier work of `key`. `hold` is the hold of the message the work
  // belongs to: it is kept until the work has run, and marked lost if the work never runs. Once
  // a job of a key is given up, no later job of that key whose hold comes from the same tracker
  // runs (each is given up in turn), and no job whose hold is fenced runs.
  // While the queues hold their bound of jobs this waits; when `stop` is requested first (or the
  // queues stopped), nothing is queued, the hold is marked lost and false is returned. `stop` is
  // also handed to the work.
  bool Post(std::string key, Work work, offsets::Hold hold, std::stop_token stop);

  // Waits until everything posted has run.
  void WaitIdle();

  // At shutdown, once the poster has stopped: jobs whose poster's stop was requested still run
  // (instead of being let go), each bounded by `deadline`, and this waits until every job has
  // run or the deadline has passed; then the queues stop (see Stop). True when all ran.
  bool Drain(clk::MonoTime deadline);
  // The first step of Drain alone, without waiting: from now on jobs of a stopped poster run,
  // bounded by `deadline`.
  void BeginDrain(clk::MonoTime deadline);

  // Running jobs whose holds are fenced are asked to stop (they end as given up); waiting ones
  // never run. Does not wait.
  void CutFenced();

  // Asks the running jobs to stop and waits until they have ended; jobs still waiting never run
  // and their holds are marked lost. Posting afterwards queues nothing.
  void Stop();

  void Describe(uint64_t source, int64_t offset, offsets::HolderReport& out) const override;

 private:
  struct Job {
    Work work;
    offsets::Hold hold;
    std::stop_token stop;
    // The token the running job was given when it combines two stops.
    std::unique_ptr<clk::EitherStop> either;
    // Requested by CutFenced; part of the running job's token.
    std::unique_ptr<std::stop_source> cut;
    std::unique_ptr<clk::EitherStop> cutOrElse;
    bool started = false;  // written on the loop under viewMu_
  };

  // On the loop: a posted job joins its key's queue; the next job of a key starts; a job ended.
  void Enqueue(std::string key, Job job);
  void Pump();
  void StartFront(const std::string& key);
  void Finish(const std::string& key, Outcome outcome, offsets::Refusal why);
  // A job left the queues: wakes posters waiting for room and waiters for idleness.
  void Left();

  analytics::Executor& loop_;
  const size_t inFlight_;
  const size_t maxJobs_;
  std::stop_source stop_;

  // Changed on the loop only, under viewMu_ (which Describe reads them under): each key with work
  // (its front job may be running), the keys waiting for a free slot, and how many jobs run.
  std::unordered_map<std::string, std::deque<Job>> queues_;
  mutable std::mutex viewMu_;
  std::deque<std::string> ready_;
  size_t running_ = 0;
  // Chunks one of whose jobs was given up, with the tracker of that job's message: later jobs
  // of the chunk from the same tracker are given up as well, never applied.
  std::unordered_map<std::string, uint64_t> givenUp_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  clk::Gate posted_;      // jobs posted and not yet finished; entered under mu_
  bool stopped_ = false;  // guarded by mu_
  std::optional<clk::MonoTime> drainDeadline_;  // guarded by mu_
};

}  // namespace varnix::data
