#include "reporting/varnix/data/lanes.h"

#include <algorithm>
#include <chrono>

#include "shared/clock/clock.h"
#include "shared/trace/trace.h"

namespace varnix::data {

Lanes::Lanes(size_t lanes, size_t depth) : depth_(depth == 0 ? 1 : depth) {
  lanes_.reserve(lanes == 0 ? 1 : lanes);
  for (size_t i = 0; i < std::max<size_t>(lanes, 1); ++i) {
    lanes_.push_back(std::make_unique<Lane>());
  }
  for (auto& lane : lanes_) {
    Lane* l = lane.get();
    l->task = std::jthread([this, l](std::stop_token stop) { Run(*l, stop); });
  }
}

Lanes::~Lanes() {
  Stop();
}

size_t LaneOf(std::string_view key, size_t lanes) {
  return std::hash<std::string_view>{}(key) % std::max<size_t>(lanes, 1);
}

bool Lanes::Post(std::string_view key, Work work, offsets::Hold hold, std::stop_token stop) {
  Lane& lane = *lanes_[LaneOf(key, lanes_.size())];
  std::unique_lock lock(lane.mu);
  if (!lane.cv.wait(lock, stop, [&] { return lane.jobs.size() < depth_; })) {
    hold.Lose();
    return false;
  }
  lane.jobs.push_back(Job{std::move(work), std::move(hold), std::move(stop)});
  lock.unlock();
  lane.cv.notify_all();
  return true;
}

void Lanes::WaitIdle() {
  for (auto& lane : lanes_) {
    std::unique_lock lock(lane->mu);
    lane->cv.wait(lock, [&] { return lane->jobs.empty() && !lane->busy; });
  }
}

bool Lanes::Idle() {
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mu);
    if (!lane->jobs.empty() || lane->busy) return false;
  }
  return true;
}

void Lanes::BeginDrain(clk::MonoTime deadline) {
  std::lock_guard lock(drainMu_);
  drainDeadline_ = deadline;
}

bool Lanes::Drain(clk::MonoTime deadline) {
  BeginDrain(deadline);
  // Jobs of a stopped poster that were skipped while waiting for the drain to begin are gone
  // already; those still queued run now. The wait looks at the process clock between short
  // waits, so that a test clock's deadline ends it as well.
  bool idle = Idle();
  while (!idle && clk::Current().MonoNow() < deadline) {
    for (auto& lane : lanes_) {
      std::unique_lock lock(lane->mu);
      lane->cv.wait_for(lock, std::chrono::milliseconds(10),
                        [&] { return lane->jobs.empty() && !lane->busy; });
    }
    idle = Idle();
  }
  Stop();
  return idle;
}

void Lanes::Run(Lane& lane, std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(lane.mu);
      if (!lane.cv.wait(lock, stop, [&] { return !lane.jobs.empty(); })) return;
      if (stop.stop_requested()) return;  // what still waits is let go by Stop
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
      lane.busy = true;
    }
    // Posting may go on while the job runs.
    lane.cv.notify_all();
    std::optional<clk::MonoTime> deadline;
    {
      std::lock_guard lock(drainMu_);
      deadline = drainDeadline_;
    }
    Outcome outcome = Outcome::kGivenUp;
    if (!deadline && job.stop.stop_requested()) {
      // Its poster has gone (the consumer closed): the job must not run after the consumer's
      // last commit. Its message stays pending and is read again by the next consumer.
      outcome = Outcome::kGivenUp;
    } else {
      trace::Span span("chunk lane job", "data");
      // While draining, the poster's stop has been requested already: only the lanes' own stop
      // and the deadline end the job.
      const clk::EitherStop either(deadline ? std::stop_token{} : job.stop, stop);
      outcome = job.work(either.Token(), deadline);
    }
    // The message's share ends once its work has run; work given up leaves it pending.
    if (outcome == Outcome::kGivenUp) job.hold.Lose();
    if (outcome == Outcome::kRefused) job.hold.Refuse();
    // The job goes now, with every copy of the hold it carried: the lane is idle only once its
    // message's share has ended.
    job.work = nullptr;
    job.hold.Reset();
    {
      std::lock_guard lock(lane.mu);
      lane.busy = false;
    }
    lane.cv.notify_all();
  }
}

void Lanes::Stop() {
  for (auto& lane : lanes_) {
    if (!lane->task.joinable()) continue;
    lane->task.request_stop();
    lane->task.join();
    std::deque<Job> left;
    {
      std::lock_guard lock(lane->mu);
      left.swap(lane->jobs);
    }
    for (auto& job : left) job.hold.Lose();
    lane->cv.notify_all();
  }
}

}  // namespace varnix::data
