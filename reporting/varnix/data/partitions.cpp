// The handler's partitions: their trackers and version generations, the commit of what they
// delivered, and letting them go when they move to another consumer.
#include <algorithm>

#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/data/processor.h"
#include "shared/logging/logging.h"

namespace varnix::data {

namespace {
const logging::LogFields log;
}  // namespace

void EventHandler::SetMQConsumer(std::shared_ptr<OffsetCommitter> consumer) {
  std::lock_guard lock(consumerMu_);
  MQConsumer = std::move(consumer);
  // Positions of one consumer mean nothing to the next, which starts at the committed position
  // and reads again whatever was still pending.
  trackers_.clear();
  std::lock_guard glock(generationMu_);
  skipTold_.clear();
}

offsets::Tracker& EventHandler::TrackerLocked(int32_t partition) {
  auto& t = trackers_[partition];
  if (!t) t = NewTracker(partition);
  return *t;
}

std::shared_ptr<offsets::Tracker> EventHandler::NewTracker(int32_t partition) {
  auto t = std::make_shared<offsets::Tracker>();
  // A message whose effects the store refused for good is passed by the commit like any
  // message that is done; the line tells the operator it was not handled.
  t->SetRefusalHook([](int64_t) { log.Errorf("error in topic %v handler\n", kEventsTopic); });
  // With a dead-letter topic, it is passed only once its record was acknowledged. Its letter
  // gives up when the partition is taken away or the consumer closes.
  if (deadLetters_) {
    std::stop_token stop = MQConsumer ? MQConsumer->PartitionClosing(partition) : std::stop_token{};
    t->SetRefusalSink(deadLetters_->SinkFor(std::string(kEventsTopic), std::move(stop)));
  }
  return t;
}

void EventHandler::SetDeadLetters(std::shared_ptr<DeadLetters> letters) {
  std::shared_ptr<DeadLetters> old;
  {
    std::lock_guard lock(consumerMu_);
    old = std::move(deadLetters_);
    deadLetters_ = std::move(letters);
  }
  if (old) old->Stop();
}

std::shared_ptr<DeadLetters> EventHandler::GetDeadLetters() {
  std::lock_guard lock(consumerMu_);
  return deadLetters_;
}

void EventHandler::SetVersionGeneration(int32_t partition, uint64_t generation) {
  std::lock_guard lock(generationMu_);
  generations_[partition] = generation;
}

void EventHandler::SetVersionGeneration(uint64_t defaultGeneration) {
  std::lock_guard lock(generationMu_);
  defaultGeneration_ = defaultGeneration;
}

uint64_t EventHandler::VersionGeneration(int32_t partition) const {
  std::lock_guard lock(generationMu_);
  auto it = generations_.find(partition);
  return it != generations_.end() ? it->second : defaultGeneration_;
}

std::optional<uint64_t> EventHandler::KnownGeneration(int32_t partition) const {
  std::lock_guard lock(generationMu_);
  auto it = generations_.find(partition);
  if (it == generations_.end()) return std::nullopt;
  return it->second;
}

void EventHandler::ChunkSkipped(const std::string& chunkID, uint64_t own) {
  metrics::ChunkEventSkipped();
  {
    std::lock_guard lock(generationMu_);
    // Bounded: a stream of skips over many chunks (a generation that was not raised) is told
    // for the first ones and counted for all.
    if (skipTold_.size() >= kSkipToldLimit || !skipTold_.insert(chunkID).second) return;
  }
  log.Infof(
      "Chunk event of chunk %s at version %d skipped: the chunk's stored version is at or above "
      "it (counted before)",
      chunkID, own);
}

std::shared_ptr<OffsetCommitter> EventHandler::GetMQConsumer() {
  std::lock_guard lock(consumerMu_);
  return MQConsumer;
}

std::shared_ptr<offsets::Tracker> EventHandler::Tracker(int32_t partition) {
  std::lock_guard lock(consumerMu_);
  TrackerLocked(partition);
  return trackers_[partition];
}

void EventHandler::CommitTracked() {
  // The lock is held for the commit itself, so the commit reaches the consumer whose trackers
  // gave the positions, and never one that is being replaced.
  std::lock_guard lock(consumerMu_);
  if (!MQConsumer) return;
  for (auto& [partition, tracker] : trackers_) CommitPartitionLocked(partition, *tracker);
  // What a commit still travelling held back goes out now; nothing waits for an answer.
  MQConsumer->FlushCommits();
}

void EventHandler::CommitPartitionLocked(int32_t partition, offsets::Tracker& tracker) {
  const auto position = tracker.TakeMoved();
  if (!position) return;
  // A consumer that has closed (or let go of the partition) marks nothing: nothing was
  // committed.
  if (partition == 0) {
    if (MQConsumer->CommitOffset(*position))
      log.Infof("Offset : %d committed succesfully", *position);
  } else if (MQConsumer->CommitPartitionOffset(partition, *position)) {
    log.Infof("Offset : %d of partition %d committed succesfully", *position, partition);
  }
}

void EventHandler::ReleasePartitions(const std::vector<int32_t>& partitions, bool lost) {
  std::vector<std::shared_ptr<offsets::Tracker>> released;
  std::stop_token closing;
  {
    std::lock_guard lock(consumerMu_);
    if (!MQConsumer) return;
    closing = MQConsumer->Closing();
    for (int32_t partition : partitions) {
      auto it = trackers_.find(partition);
      if (it != trackers_.end()) released.push_back(it->second);
    }
  }
  const clk::MonoTime deadline = clk::Current().MonoNow() + kDrainLimit;
  {
    std::lock_guard lock(consumerMu_);
    for (int32_t partition : partitions) releasing_[partition] = deadline;
  }
  // Lost messages stay pending for good: only the others can still be delivered. What waits
  // for a full batch or the timer goes out now; a hand-off while one travels only asks for the
  // next flight. A hand-off that must wait for room gives up at the deadline or once the
  // consumer closes. An answer may queue more (tier corrections of a file answer): each flush
  // handed here wakes the wait when it ends, and what it queued is handed on in turn.
  auto undelivered = [&] {
    for (const auto& tracker : released) {
      if (tracker->Pending() > tracker->Lost()) return true;
    }
    return false;
  };
  while (!lost && !closing.stop_requested() && undelivered() &&
         clk::Current().MonoNow() < deadline) {
    auto flushed = std::make_shared<std::stop_source>();
    const auto wake = [flushed](const analytics::Outcome&) { flushed->request_stop(); };
    const analytics::FlushControl control{closing, deadline, {}};
    bool handed = false;
    for (auto* batcher : {&FileBulkHandler, &TierBulkHandler}) {
      if (batcher->Unhanded() == 0) continue;
      batcher->Flush(control, wake);
      handed = true;
    }
    // Until every released partition's work was delivered, or (when something was handed) the
    // flush ended and may have queued more.
    const clk::EitherStop woken(closing, handed ? flushed->get_token() : std::stop_token{});
    for (const auto& tracker : released) {
      if (!tracker->WaitDelivered(deadline, woken.Token())) break;
    }
  }
  // Exchanges already on their way are waited for even when the membership was lost: cutting
  // one does not take back what the store may still apply.
  FenceTrackers(released, deadline);
  std::lock_guard lock(consumerMu_);
  for (int32_t partition : partitions) {
    releasing_.erase(partition);
    auto it = trackers_.find(partition);
    if (it == trackers_.end()) continue;
    if (!lost && MQConsumer) CommitPartitionLocked(partition, *it->second);
    trackers_.erase(it);
  }
}

PendingReport EventHandler::Pending(size_t limit) {
  std::vector<std::pair<int32_t, std::shared_ptr<offsets::Tracker>>> trackers;
  std::map<int32_t, clk::MonoTime> releasing;
  {
    std::lock_guard lock(consumerMu_);
    trackers.assign(trackers_.begin(), trackers_.end());
    releasing = releasing_;
  }
  const clk::MonoTime now = clk::Current().MonoNow();
  PendingReport report;
  struct Candidate {
    int32_t partition;
    uint64_t source;
    offsets::PendingMessage message;
  };
  std::vector<Candidate> oldest;
  for (const auto& [partition, tracker] : trackers) {
    // The lowest message tells the partition's age even when no message is to be described.
    offsets::TrackerLook look = tracker->Look(std::max<size_t>(limit, 1));
    PendingPartition p;
    p.partition = partition;
    p.committed = look.committed;
    p.sinceCommit = now - look.committedAt;
    p.pending = look.pending;
    p.lost = look.lost;
    p.fenced = look.fenced;
    if (!look.lowest.empty()) {
      p.lowest = look.lowest.front().offset;
      p.oldestAge = now - look.lowest.front().begun;
    }
    if (auto it = releasing.find(partition); it != releasing.end()) {
      p.releaseLeft = std::max(it->second - now, clk::Duration::zero());
    }
    report.pending += look.pending;
    report.partitions.push_back(p);
    for (auto& m : look.lowest) oldest.push_back({partition, tracker->ID(), std::move(m)});
  }
  // The oldest of all partitions; within one partition the lowest offsets began first.
  std::stable_sort(oldest.begin(), oldest.end(), [](const Candidate& a, const Candidate& b) {
    return a.message.begun < b.message.begun;
  });
  if (oldest.size() > limit) oldest.resize(limit);
  // The holders read their own state now, outside every tracker's lock; they are members of
  // this handler, or fixed labels.
  for (const auto& c : oldest) {
    PendingEntry e{c.partition, c.message.offset, now - c.message.begun, c.message.lost, {}};
    std::vector<const offsets::Holder*> told;
    for (const offsets::Holder* h : c.message.holders) {
      if (std::find(told.begin(), told.end(), h) != told.end()) continue;
      told.push_back(h);
      h->Describe(c.source, c.message.offset, e.holders.emplace_back());
    }
    report.messages.push_back(std::move(e));
  }
  return report;
}

void EventHandler::ReleaseAll() {
  std::vector<std::shared_ptr<offsets::Tracker>> all;
  {
    std::lock_guard lock(consumerMu_);
    for (const auto& [partition, tracker] : trackers_) all.push_back(tracker);
  }
  FenceTrackers(all, clk::Current().MonoNow() + kDrainLimit);
}

void EventHandler::FenceTrackers(const std::vector<std::shared_ptr<offsets::Tracker>>& trackers,
                                 clk::MonoTime deadline) {
  if (trackers.empty()) return;
  // From here on nothing of these messages is queued or sent again; the next owner reads them
  // from the committed position, and what this instance would send later could land after it.
  for (const auto& tracker : trackers) tracker->Fence();
  (void)FileBulkHandler.DropFenced();
  (void)TierBulkHandler.DropFenced();
  chunkQueues_.CutFenced();
  if (auto letters = GetDeadLetters()) letters->CutFenced();
  // What is left pending and not lost travels: an exchange in flight, or a chunk job ending.
  bool delivered = true;
  for (const auto& tracker : trackers) {
    if (!tracker->WaitDelivered(deadline)) {
      delivered = false;
      break;
    }
  }
  if (!delivered) {
    FileBulkHandler.CutFlights();
    TierBulkHandler.CutFlights();
  }
}

void EventHandler::PartitionAssigned(int32_t) {
  eventCache->ForgetChunks();
}

void EventHandler::WaitChunks() {
  chunkQueues_.WaitIdle();
}

uint64_t EventHandler::ChunkVersion(int32_t partition, int64_t offset) const {
  return (VersionGeneration(partition) << kVersionOffsetBits) | static_cast<uint64_t>(offset + 1);
}

}  // namespace varnix::data
