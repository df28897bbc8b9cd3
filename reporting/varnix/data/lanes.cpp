#include "reporting/varnix/data/lanes.h"

#include <algorithm>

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
    bool finished = false;
    {
      trace::Span span("chunk lane job", "data");
      const clk::EitherStop either(job.stop, stop);
      finished = job.work(either.Token());
    }
    // The message's share ends once its work has run; work given up leaves it pending.
    if (!finished) job.hold.Lose();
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
