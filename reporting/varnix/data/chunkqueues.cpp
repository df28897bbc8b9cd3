#include "reporting/varnix/data/chunkqueues.h"

#include <algorithm>

namespace varnix::data {

ChunkQueues::ChunkQueues(analytics::Executor& loop, size_t inFlight, size_t maxJobs)
    : loop_(loop),
      inFlight_(std::max<size_t>(inFlight, 1)),
      maxJobs_(std::max<size_t>(maxJobs, 1)) {}

ChunkQueues::~ChunkQueues() {
  Stop();
}

bool ChunkQueues::Post(std::string key, Work work, offsets::Hold hold, std::stop_token stop) {
  {
    std::unique_lock lock(mu_);
    // Posters enter under mu_, so the room seen is still there when entering.
    if (!cv_.wait(lock, stop, [&] { return stopped_ || posted_.Count() < maxJobs_; }) || stopped_) {
      hold.Lose();
      return false;
    }
    (void)posted_.Enter();  // never closed: stopped_ turns posters away
  }
  hold.Label(this);
  Job job{std::move(work), std::move(hold), std::move(stop), nullptr, nullptr, nullptr, false};
  // The job travels in a shared box: a posted task must be copyable.
  auto box = std::make_shared<Job>(std::move(job));
  loop_.Post([this, key = std::move(key), box] { Enqueue(std::move(key), std::move(*box)); });
  return true;
}

void ChunkQueues::Enqueue(std::string key, Job job) {
  std::unique_lock view(viewMu_);
  auto [it, added] = queues_.try_emplace(std::move(key));
  it->second.push_back(std::move(job));
  view.unlock();
  // A key that had no work waits for a slot; one with work gets to its new job by itself.
  if (added) ready_.push_back(it->first);
  Pump();
}

void ChunkQueues::Pump() {
  while (running_ < inFlight_ && !ready_.empty()) {
    const std::string key = std::move(ready_.front());
    ready_.pop_front();
    StartFront(key);
  }
}

void ChunkQueues::StartFront(const std::string& key) {
  ++running_;
  Job& job = queues_.at(key).front();
  {
    std::lock_guard view(viewMu_);
    job.started = true;
  }
  std::optional<clk::MonoTime> deadline;
  {
    std::lock_guard lock(mu_);
    deadline = drainDeadline_;
  }
  Done done(
      [this, key, called = std::make_shared<bool>(false)](Outcome outcome, offsets::Refusal why) {
        if (*called) return;
        *called = true;
        // Ended on the next turn of the loop: the job's own frames are gone by then, and a job
        // ending at once does not start the next one inside itself.
        loop_.Post([this, key, outcome, why = std::move(why)]() mutable {
          Finish(key, outcome, std::move(why));
        });
      });
  if (stop_.stop_requested() || (!deadline && job.stop.stop_requested()) || job.hold.Fenced()) {
    // The queues are stopping, or the job's poster has gone (its consumer closed, its partition
    // moved on): the job must not run after that consumer's last commit. Its message stays
    // pending and is read again.
    done(Outcome::kGivenUp);
    return;
  }
  if (auto given = givenUp_.find(key); given != givenUp_.end()) {
    if (given->second == job.hold.Source()) {
      // An earlier event of this chunk, read by the same consumer, was given up: it is read
      // again from the committed position, and this later one must not be applied before it
      // (its version would make the earlier one look counted).
      done(Outcome::kGivenUp);
      return;
    }
    givenUp_.erase(given);  // the chunk is read by another consumer now
  }
  std::stop_token token = stop_.get_token();
  if (!deadline && job.stop.stop_possible()) {
    job.either = std::make_unique<clk::EitherStop>(job.stop, token);
    token = job.either->Token();
  }
  job.cut = std::make_unique<std::stop_source>();
  job.cutOrElse = std::make_unique<clk::EitherStop>(job.cut->get_token(), token);
  token = job.cutOrElse->Token();
  // While draining, the poster's stop has been requested already: only the queues' own stop and
  // the deadline end the job.
  job.work(std::move(token), deadline, std::move(done));
}

void ChunkQueues::Finish(const std::string& key, Outcome outcome, offsets::Refusal why) {
  auto it = queues_.find(key);
  {
    std::unique_lock view(viewMu_);
    Job job = std::move(it->second.front());
    it->second.pop_front();
    view.unlock();
    // The message's share ends once its work has run; work given up leaves it pending.
    if (outcome == Outcome::kGivenUp) {
      job.hold.Lose();
      if (job.hold.Source() != 0) givenUp_[key] = job.hold.Source();
    }
    if (outcome == Outcome::kRefused) job.hold.Refuse(std::move(why));
    // The job goes here, with every copy of the hold it carried: the queues are idle only once
    // its message's share has ended.
  }
  --running_;
  if (it->second.empty()) {
    std::lock_guard view(viewMu_);
    queues_.erase(it);
  } else {
    // Behind the keys already waiting: one busy chunk does not keep the others out.
    ready_.push_back(key);
  }
  Pump();
  Left();
}

void ChunkQueues::CutFenced() {
  loop_.Post([this] {
    // The front job of each key is the one that may be running; one not started yet is given
    // up when it starts.
    for (auto& [key, jobs] : queues_) {
      Job& front = jobs.front();
      if (front.cut && front.hold.Fenced()) front.cut->request_stop();
    }
  });
}

void ChunkQueues::Describe(uint64_t source, int64_t offset, offsets::HolderReport& out) const {
  out.holder = "chunk queue";
  std::lock_guard view(viewMu_);
  for (const auto& [key, jobs] : queues_) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Job& job = jobs[i];
      if (job.hold.Source() != source || job.hold.Offset() != offset) continue;
      out.Add("chunk", key);
      out.Add("state", job.started ? "running" : "waiting");
      out.AddNumber("jobs_ahead", static_cast<int64_t>(i));
      out.AddNumber("jobs_queued", static_cast<int64_t>(jobs.size()));
      return;
    }
  }
  // Posted, and not on the loop yet.
  out.Add("state", "posted");
}

void ChunkQueues::Left() {
  posted_.Leave();
  // Taking mu_ after leaving keeps a poster between its room check and its wait from missing
  // the wake-up.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void ChunkQueues::WaitIdle() {
  (void)posted_.Wait(clk::MonoTime::max());
}

void ChunkQueues::BeginDrain(clk::MonoTime deadline) {
  std::lock_guard lock(mu_);
  drainDeadline_ = deadline;
}

bool ChunkQueues::Drain(clk::MonoTime deadline) {
  BeginDrain(deadline);
  // The gate waits on the process clock: a test clock's deadline ends it as well.
  const bool idle = posted_.Wait(deadline);
  Stop();
  return idle;
}

void ChunkQueues::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Running jobs see their token requested and end; waiting ones end at once as given up.
  stop_.request_stop();
  WaitIdle();
}

}  // namespace varnix::data
