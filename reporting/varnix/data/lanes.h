// Lanes: chunk events of different chunks are handled side by side, so that their store round
// trips overlap, while the events of one chunk stay in the order they were read.
//
// Each key (a chunk id) belongs to one lane, chosen by its hash; a lane runs its jobs one at a
// time, in the order they were posted, in a task of its own. A lane holds a bounded number of
// waiting jobs: posting to a full lane waits, which holds the message task while the store is
// slow.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/clock/clock.h"
#include "shared/offsets/tracker.h"

namespace varnix::data {

// How many lanes, and how many jobs may wait in one.
inline constexpr size_t kChunkLanes = 8;
inline constexpr size_t kChunkLaneDepth = 64;

// The lane of `key` among `lanes` lanes.
size_t LaneOf(std::string_view key, size_t lanes);

class Lanes {
 public:
  // How a job ended: its effect delivered, given up without finishing (its message's hold is
  // then marked lost), or refused for good by the store (the message is done, not handled).
  enum class Outcome { kDone, kGivenUp, kRefused };
  // A job gets a token that is requested when its poster's stop is, or when the lanes stop, and
  // while the lanes drain, the drain's deadline: every store exchange it makes must end by then.
  using Work = std::function<Outcome(std::stop_token, std::optional<clk::MonoTime> deadline)>;

  Lanes(size_t lanes, size_t depth);
  // Stops the lanes (see Stop).
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Queues `work` on the lane of `key`. `hold` is the hold of the message the work belongs to:
  // it is kept until the work has run, and marked lost if the work never runs. While the lane
  // is full this waits; when `stop` is requested first, nothing is queued, the hold is marked
  // lost and false is returned. `stop` is also handed to the work.
  bool Post(std::string_view key, Work work, offsets::Hold hold, std::stop_token stop);

  // Waits until every lane has run everything posted to it.
  void WaitIdle();

  // At shutdown, once the poster has stopped: jobs whose poster's stop was requested still run
  // (instead of being let go), each bounded by `deadline`, and this waits until every lane is
  // idle or the deadline has passed; then the lanes stop (see Stop). True when all ran.
  bool Drain(clk::MonoTime deadline);
  // The first step of Drain alone, without waiting: from now on jobs of a stopped poster run,
  // bounded by `deadline`.
  void BeginDrain(clk::MonoTime deadline);

  // Stops every lane's task: a job running is asked to stop and awaited; jobs still waiting
  // never run and their holds are marked lost.
  void Stop();

 private:
  struct Job {
    Work work;
    offsets::Hold hold;
    std::stop_token stop;
  };
  struct Lane {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Job> jobs;  // guarded by mu
    bool busy = false;     // guarded by mu: a job is running
    std::jthread task;
  };
  void Run(Lane& lane, std::stop_token stop);

  bool Idle();

  const size_t depth_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  // Set by Drain before it waits: the deadline of the jobs that still run.
  std::mutex drainMu_;
  std::optional<clk::MonoTime> drainDeadline_;  // guarded by drainMu_
};

}  // namespace varnix::data
