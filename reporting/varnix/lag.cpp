#include "reporting/varnix/lag.h"

#include "reporting/varnix/common/service_metrics.h"
#include "shared/mq/init.h"

namespace varnix::shell {

LagSampler::LagSampler(data::EventHandler& handler) : handler_(handler) {
  Arm();
}

LagSampler::~LagSampler() {
  stop_.request_stop();
  // The timer's callback runs on the loop (at once on this thread when the loop has stopped).
  (void)armed_.Wait(clk::MonoTime::max());
}

void LagSampler::Arm() {
  (void)armed_.Enter();  // never closed: the stop ends the timers
  handler_.StoreLoop().SleepFor(kLagPeriod, stop_.get_token(), [this](bool reached) {
    if (reached) {
      Sample();
      Arm();  // before leaving, so the destructor never sees the gate empty between timers
    }
    armed_.Leave();
  });
}

void LagSampler::Sample() {
  auto c = std::dynamic_pointer_cast<mq::Consumer>(handler_.GetMQConsumer());
  // The client is set when the consumer is built, before the watchdog hands it over.
  if (!c || !c->Client || c->LoopEnded()) return;
  const std::vector<int32_t> partitions = c->Partitions();
  // A group member that reads no partition (none handed to it yet, or all taken away) shows
  // none; a consumer not started yet leaves the series as they are.
  if (partitions.empty() && c->plan.mode != mq::PartitionPlan::Mode::kGroup) return;
  metrics::ConsumerPartitions(partitions);
  // How long each partition's lowest pending message has waited (what holds its commit).
  const data::PendingReport pending = handler_.Pending(0);
  for (int32_t partition : partitions) {
    double age = 0;
    for (const auto& p : pending.partitions) {
      if (p.partition == partition) age = std::chrono::duration<double>(p.oldestAge).count();
    }
    metrics::OldestPending(partition, age);
  }
  for (int32_t partition : partitions) {
    int64_t highWatermark = -1;
    int64_t next = -1;
    c->Client->Position(c->topic, partition, highWatermark, next);
    // Before the first message the client has no position of its own: consumption starts at
    // the committed offset.
    if (next < 0)
      next = partition == mq::kPartition ? c->CurrentOffset() : c->PartitionOffset(partition);
    if (highWatermark < 0 || next < 0) continue;
    metrics::ConsumerPosition(partition, highWatermark, next);
  }
}

}  // namespace varnix::shell
