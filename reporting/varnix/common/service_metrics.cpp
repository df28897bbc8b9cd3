/*
 * Keeps the service's Prometheus series and turns each event function into an update of one or
 * more of them. A single Metrics object, made by the first call of M(), registers all families but
 * the build one and keeps pointers to the series whose labels are known in advance, so counting
 * there is an array index and an increment. Series whose labels turn up at run time, such as
 * partitions or further batcher names, are added on demand and found again through maps under
 * their own mutexes. Several enums index the label arrays directly, so the order of both must
 * agree.
 */
#include "reporting/varnix/common/service_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shared/metrics/metrics.h"

namespace varnix::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Indexed by the value of MessageKind, so the order must follow the enum: kJob is 3 and counts
// under "job".
constexpr std::array kKinds = {"chunk", "file", "metadata", "job", "unknown"};
// Indexed by the value of Refusal, in the enum's order.
constexpr std::array kRefusals = {"decode", "missing_id"};
// Indexed by the result of RequestLabel, not by the outcome code itself.
constexpr std::array kOutcomes = {"ok", "retryable", "refused"};

// A bulk request's outcome label in kOutcomes (a request is never counted as cancelled).
size_t RequestLabel(analytics::Outcome::Code code) {
  // There is no default case, so a compiler that warns about unhandled enumerators reports a code
  // added later.
  switch (code) {
    case analytics::Outcome::Code::kDone:
      return 0;
    case analytics::Outcome::Code::kTransient:
      return 1;
    case analytics::Outcome::Code::kRefused:
    case analytics::Outcome::Code::kCancelled:
      break;
  }
  return 2;
}
// Batcher names whose series exist from the start. Another name gets its series when
// BatcherCounters is first called with it.
constexpr std::array kBatchers = {"file", "tier"};
// Searched by text through IndexOf, so the order here is free.
constexpr std::array kCacheKinds = {"chunkUp", "chunkDown", "parent"};
// Indexed by the value of Lookup, in the enum's order.
constexpr std::array kLookups = {"memory_hit", "store_hit", "not_found", "failure"};
// Indexed by the value of ZkState. The first entry is the state shown until ZooKeeperState is
// called.
constexpr std::array kZkStates = {"disconnected", "connecting", "connected", "closed"};
// The classes of refusal a dead letter is written for (its "varnix.reason" header).
constexpr std::array kDeadLetterReasons = {"decode",        "missing_id",      "unknown_event",
                                           "item_refused",  "request_refused", "document_missing",
                                           "lookup_refused"};

// Bulk exchanges are bounded by the client's 300-second limit.
const Histogram::BucketBoundaries kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                     1,     2.5,  5,     10,   30,  60,   300};
// A batcher flushes at 30 queued pairs; re-queued pairs and the bound make bigger requests.
const Histogram::BucketBoundaries kPairBuckets = {1, 5, 10, 20, 30, 60, 100, 1000, 10000, 50000};

// The counters of one batcher label.
struct BatcherMetrics {
  // One counter for each entry of kOutcomes, picked by RequestLabel.
  std::array<Counter*, kOutcomes.size()> requests{};
  Histogram* latency = nullptr;
  Histogram* pairs = nullptr;
  Counter* requeued = nullptr;
  Counter* dropped = nullptr;
  std::array<Counter*, 2> itemsFailed{};  // by status class: 4xx, 5xx
};

// The pointers in here own nothing: a series belongs to its family and lives until Remove is
// called for it. Only the partition gauges and the build gauge are ever removed, so the other
// pointers can be used without a lock once the constructor is done.
class Metrics {
 public:
  Metrics() : registry_(Registry()) {
    // The page lists the families in the order they are registered here.
    AddMessageMetrics();
    AddBulkMetrics();
    AddCacheMetrics();
    AddZooKeeperMetrics();
    AddDeadLetterMetrics();
  }

  void AddDeadLetterMetrics() {
    auto& written = prometheus::BuildCounter()
                        .Name("varnix_dead_letters_total")
                        .Help(
                            "Refused messages written to the dead-letter topic and acknowledged, "
                            "by reason.")
                        .Register(registry_);
    // Index i here is the index IndexOf finds for the same reason, which is how DeadLetterWritten
    // picks its counter.
    for (size_t i = 0; i < kDeadLetterReasons.size(); ++i)
      deadLetters_[i] = &written.Add({{"reason", kDeadLetterReasons[i]}});
    deadLetterFailures_ = &Single<Counter>(
        prometheus::BuildCounter(), "varnix_dead_letter_failures_total",
        "Attempts to write a dead letter that failed (each is tried again; its message's offset "
        "is not committed meanwhile).");
  }

  void AddMessageMetrics() {
    auto& consumed = prometheus::BuildCounter()
                         .Name("varnix_messages_consumed_total")
                         .Help("Messages handed to the handler of their kind.")
                         .Register(registry_);
    for (size_t i = 0; i < kKinds.size(); ++i) consumed_[i] = &consumed.Add({{"kind", kKinds[i]}});
    auto& refused = prometheus::BuildCounter()
                        .Name("varnix_messages_refused_total")
                        .Help("Messages refused: undecodable values or records without an id.")
                        .Register(registry_);
    for (size_t i = 0; i < kRefusals.size(); ++i)
      refused_[i] = &refused.Add({{"reason", kRefusals[i]}});
    chunkSkipped_ = &Single<Counter>(
        prometheus::BuildCounter(), "varnix_chunk_events_skipped_total",
        "Chunk events skipped because their chunk's stored version is at or above their own.");

    // For the partition gauges the families are kept, since partitions become known only at run
    // time. All five pointers must be set before Partition(0) below, which dereferences them.
    lag_ = &PerPartition("varnix_consumer_lag_messages",
                         "High watermark of the partition minus the consumer's next offset.");
    highWatermark_ = &PerPartition("varnix_consumer_high_watermark",
                                   "Offset the next message produced to the partition gets.");
    nextOffset_ = &PerPartition("varnix_consumer_next_offset", "Offset the consumer reads next.");
    committed_ = &PerPartition("varnix_consumer_committed_offset",
                               "Offset last committed to the group (next to consume).");
    oldestPending_ = &PerPartition(
        "varnix_oldest_pending_message_age_seconds",
        "How long the lowest message of the partition not yet delivered has waited (0: none).");
    // Partition 0, read by default, has its series from the start.
    Partition(0);
    restarts_ = &Single<Counter>(prometheus::BuildCounter(), "varnix_consumer_restarts_total",
                                 "Consumers restarted by the watchdog after their loop ended.");
    consuming_ = &Single<Gauge>(prometheus::BuildGauge(), "varnix_consumer_consuming",
                                "1 while a consumer runs, 0 while consumption is off.");
  }

  void AddBulkMetrics() {
    requests_ = &prometheus::BuildCounter()
                     .Name("varnix_bulk_requests_total")
                     .Help("Bulk requests sent, by batcher and outcome.")
                     .Register(registry_);
    latency_ = &prometheus::BuildHistogram()
                    .Name("varnix_bulk_request_duration_seconds")
                    .Help("Duration of bulk exchanges with the search store.")
                    .Register(registry_);
    pairs_ = &prometheus::BuildHistogram()
                  .Name("varnix_bulk_request_pairs")
                  .Help("Line pairs (document updates) per bulk request.")
                  .Register(registry_);
    requeued_ = &prometheus::BuildCounter()
                     .Name("varnix_bulk_pairs_requeued_total")
                     .Help("Line pairs queued again for the next flush.")
                     .Register(registry_);
    dropped_ = &prometheus::BuildCounter()
                    .Name("varnix_bulk_pairs_dropped_total")
                    .Help("Line pairs dropped because the queue passed its bound.")
                    .Register(registry_);
    // No series is made ahead for this family: the statuses are not known in advance, so Held adds
    // each pair of batcher and status when it first occurs.
    held_ = &prometheus::BuildCounter()
                 .Name("varnix_bulk_requests_held_total")
                 .Help(
                     "Bulk requests refused as a whole with a status that needs an operator "
                     "(401, 403, 413, ...), their pairs kept, by batcher and status.")
                 .Register(registry_);
    itemsFailed_ = &prometheus::BuildCounter()
                        .Name("varnix_bulk_items_failed_total")
                        .Help("Bulk answer items that failed, by status class.")
                        .Register(registry_);
    // Must follow the registrations above, because Named adds its series through the family
    // pointers they set.
    for (const char* b : kBatchers) Named(b);
  }

  void AddCacheMetrics() {
    auto& lookups = prometheus::BuildCounter()
                        .Name("varnix_cache_lookups_total")
                        .Help("Aggregation-cache look-ups, by kind and outcome.")
                        .Register(registry_);
    // Creates all 3 x 4 = 12 combinations now, so each one is on the page at 0 before the first
    // look-up.
    for (size_t k = 0; k < kCacheKinds.size(); ++k)
      for (size_t o = 0; o < kLookups.size(); ++o)
        lookups_[k][o] = &lookups.Add({{"kind", kCacheKinds[k]}, {"outcome", kLookups[o]}});
    // Kept for kinds outside kCacheKinds, whose series CacheLookup adds as they come.
    lookupsFamily_ = &lookups;
    auto& writes = prometheus::BuildCounter()
                       .Name("varnix_cache_writes_total")
                       .Help("Aggregation-cache documents written to the store, by outcome.")
                       .Register(registry_);
    writeOk_ = &writes.Add({{"outcome", "ok"}});
    writeFailed_ = &writes.Add({{"outcome", "failure"}});
  }

  void AddZooKeeperMetrics() {
    auto& zk = prometheus::BuildGauge()
                   .Name("varnix_zookeeper_session_state")
                   .Help("State of the ZooKeeper connection: 1 for the current state.")
                   .Register(registry_);
    for (size_t i = 0; i < kZkStates.size(); ++i) zkState_[i] = &zk.Add({{"state", kZkStates[i]}});
    // Until the first ZooKeeperState call the page reports "disconnected" rather than four zeros.
    zkState_[0]->Set(1);
    zkReconnects_ =
        &Single<Counter>(prometheus::BuildCounter(), "varnix_zookeeper_reconnects_total",
                         "ZooKeeper sessions set up after the first one (lost connections).");
  }

  // Registers a family with exactly one series, which has no labels. Add runs at once, so the
  // series shows 0 before anything is counted.
  template <typename T, typename Builder>
  T& Single(Builder builder, const char* name, const char* help) {
    return builder.Name(name).Help(help).Register(registry_).Add({});
  }

  Family<Gauge>& PerPartition(const char* name, const char* help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry_);
  }

  // The consumer gauges of one partition, added when first asked for; partitionsMu_ held by
  // the caller or not yet shared.
  struct PartitionGauges {
    Gauge* lag;
    Gauge* highWatermark;
    Gauge* nextOffset;
    Gauge* committed;
    Gauge* oldestPending;
  };
  // Finds or creates the five gauges of a partition together, so a partition first seen through
  // OffsetCommitted also shows its lag and the others at 0. The reference stays good until
  // KeepPartitions erases the entry, hence only while the lock is held.
  PartitionGauges& Partition(int32_t partition) {
    auto it = partitions_.find(partition);
    if (it != partitions_.end()) return it->second;
    const prometheus::Labels labels{{"partition", std::to_string(partition)}};
    return partitions_[partition] = {&lag_->Add(labels), &highWatermark_->Add(labels),
                                     &nextOffset_->Add(labels), &committed_->Add(labels),
                                     &oldestPending_->Add(labels)};
  }

  // Protects the gauges as well as the map: KeepPartitions destroys gauges, so a caller must hold
  // this from the look-up until its last Set.
  std::mutex partitionsMu_;
  std::map<int32_t, PartitionGauges> partitions_;  // under partitionsMu_

  // Does not lock by itself. The caller already holds partitionsMu_, and locking a std::mutex
  // twice in one thread is undefined.
  PartitionGauges& PartitionLocked(int32_t partition) { return Partition(partition); }
  // Removes the series of partitions not in the list and adds none for those that are. An empty
  // list removes them all, partition 0 included.
  void KeepPartitions(const std::vector<int32_t>& read) {
    std::lock_guard lock(partitionsMu_);
    for (auto it = partitions_.begin(); it != partitions_.end();) {
      if (std::find(read.begin(), read.end(), it->first) != read.end()) {
        ++it;
        continue;
      }
      // The gauges go first, while the entry still holds their pointers; Remove destroys each
      // gauge, so the entry must not outlive this step.
      lag_->Remove(it->second.lag);
      highWatermark_->Remove(it->second.highWatermark);
      nextOffset_->Remove(it->second.nextOffset);
      committed_->Remove(it->second.committed);
      oldestPending_->Remove(it->second.oldestPending);
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = partitions_.erase(it);
    }
  }

  // Finds or creates the series of one batcher. The reference may be used after the lock is
  // released, because std::map does not move its nodes and nothing is ever erased from batchers_.
  BatcherMetrics& Named(const std::string& name) {
    std::lock_guard lock(batchersMu_);
    auto it = batchers_.find(name);
    if (it != batchers_.end()) return it->second;
    // The entry is in the map before its pointers are filled in; the lock, held until the return,
    // keeps other callers from seeing it half made.
    BatcherMetrics& m = batchers_[name];
    for (size_t i = 0; i < kOutcomes.size(); ++i)
      m.requests[i] = &requests_->Add({{"batcher", name}, {"outcome", kOutcomes[i]}});
    m.latency = &latency_->Add({{"batcher", name}}, kLatencyBuckets);
    m.pairs = &pairs_->Add({{"batcher", name}}, kPairBuckets);
    m.requeued = &requeued_->Add({{"batcher", name}});
    m.dropped = &dropped_->Add({{"batcher", name}});
    m.itemsFailed[0] = &itemsFailed_->Add({{"batcher", name}, {"status_class", "4xx"}});
    m.itemsFailed[1] = &itemsFailed_->Add({{"batcher", name}, {"status_class", "5xx"}});
    return m;
  }

  prometheus::Registry& registry_;
  std::array<Counter*, kKinds.size()> consumed_{};
  std::array<Counter*, kRefusals.size()> refused_{};
  Family<Gauge>* lag_;
  Family<Gauge>* highWatermark_;
  Family<Gauge>* nextOffset_;
  Family<Gauge>* committed_;
  Family<Gauge>* oldestPending_;
  Counter* chunkSkipped_;
  Counter* restarts_;
  Gauge* consuming_;

  Family<Counter>* requests_;
  Family<Histogram>* latency_;
  Family<Histogram>* pairs_;
  Family<Counter>* requeued_;
  Family<Counter>* dropped_;
  Family<Counter>* itemsFailed_;
  Family<Counter>* held_;
  std::mutex batchersMu_;
  std::map<std::string, BatcherMetrics> batchers_;  // under batchersMu_

  // Indexed by kind first, then by outcome.
  std::array<std::array<Counter*, kLookups.size()>, kCacheKinds.size()> lookups_{};
  Family<Counter>* lookupsFamily_;
  Counter* writeOk_;
  Counter* writeFailed_;

  std::mutex buildMu_;
  Family<Gauge>* build_ = nullptr;  // under buildMu_; registered by the first BuildInfo
  Gauge* buildInfo_ = nullptr;      // under buildMu_

  std::array<Counter*, kDeadLetterReasons.size()> deadLetters_{};
  Counter* deadLetterFailures_;

  // Held over a whole change of state, so that two changes at once cannot mix their gauge values.
  std::mutex zkMu_;
  std::array<Gauge*, kZkStates.size()> zkState_{};
  Counter* zkReconnects_;
  bool zkConnectedOnce_ = false;  // under zkMu_
};

// The first call builds the object, and C++ makes other threads wait until that is done, so no
// caller sees an unset pointer.
Metrics& M() {
  // Never destroyed: tasks may still count while the process exits.
  static Metrics* m = new Metrics();
  return *m;
}

// Linear search by content. Returns N when the name is not there, so the result must be checked
// against the size before it is used as an index.
template <size_t N>
size_t IndexOf(const std::array<const char*, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (name == names[i]) return i;
  return N;
}

}  // namespace

void RegisterServiceMetrics() {
  (void)M();  // registers every family
}

void MessageConsumed(MessageKind kind) {
  // The enum value is the index and its range is not checked, so a new MessageKind needs its label
  // in kKinds at the same time.
  M().consumed_[static_cast<size_t>(kind)]->Increment();
}

void MessageRefused(Refusal why) {
  M().refused_[static_cast<size_t>(why)]->Increment();
}

void ConsumerPosition(int32_t partition, int64_t highWatermark, int64_t nextOffset) {
  auto& m = M();
  // Held through all three Set calls, so the gauges cannot be removed in between and two samples
  // of a partition cannot interleave.
  std::lock_guard lock(m.partitionsMu_);
  auto& g = m.PartitionLocked(partition);
  g.highWatermark->Set(static_cast<double>(highWatermark));
  g.nextOffset->Set(static_cast<double>(nextOffset));
  // A position past the watermark (a watermark older than the position) is no lag.
  g.lag->Set(static_cast<double>(std::max<int64_t>(highWatermark - nextOffset, 0)));
}

// Call this after the last sample of a partition that was given up: a later ConsumerPosition,
// OffsetCommitted or OldestPending for it creates its series again.
void ConsumerPartitions(const std::vector<int32_t>& read) {
  M().KeepPartitions(read);
}

void OffsetCommitted(int32_t partition, int64_t offset) {
  auto& m = M();
  std::lock_guard lock(m.partitionsMu_);
  m.PartitionLocked(partition).committed->Set(static_cast<double>(offset));
}

void OldestPending(int32_t partition, double seconds) {
  auto& m = M();
  std::lock_guard lock(m.partitionsMu_);
  m.PartitionLocked(partition).oldestPending->Set(seconds);
}

void DeadLetterWritten(std::string_view reason) {
  auto& m = M();
  const size_t i = IndexOf(kDeadLetterReasons, reason);
  // A reason that is not in kDeadLetterReasons gives the array's size as index and counts nothing.
  if (i < kDeadLetterReasons.size()) m.deadLetters_[i]->Increment();
}

void DeadLetterFailed() {
  M().deadLetterFailures_->Increment();
}

void ChunkEventSkipped() {
  M().chunkSkipped_->Increment();
}

void ConsumerRestarted() {
  M().restarts_->Increment();
}

void Consuming(bool on) {
  M().consuming_->Set(on ? 1 : 0);
}

namespace {

// One batcher's counters, resolved when it is made.
class Batcher final : public analytics::BulkCounters {
 public:
  // name_ is declared before m_ and so is initialised first; m_ is looked up with the member
  // because the parameter has been moved from.
  explicit Batcher(std::string name) : name_(std::move(name)), m_(M().Named(name_)) {}
  // One request moves three families: the count for its outcome, the duration and the size, the
  // last two whatever the outcome.
  void Request(analytics::Outcome::Code outcome, double seconds, size_t pairs) override {
    m_.requests[RequestLabel(outcome)]->Increment();
    m_.latency->Observe(seconds);
    m_.pairs->Observe(static_cast<double>(pairs));
  }
  void Requeued(size_t n) override { m_.requeued->Increment(static_cast<double>(n)); }
  void Dropped(size_t n) override { m_.dropped->Increment(static_cast<double>(n)); }
  // Rare (an operator must act): the series is found by its labels.
  void Held(int64_t status) override {
    // Add returns the existing series when the labels are already known, so a repeated status goes
    // on counting in the same one.
    M().held_->Add({{"batcher", name_}, {"status", std::to_string(status)}}).Increment();
  }
  void ItemFailed(int64_t status) override {
    if (status >= 100 && status < 300) return;  // not a failure
    if (status >= 400 && status < 600) {
      // Integer division picks the slot: 409 / 100 - 4 = 0 for 4xx, 503 / 100 - 4 = 1 for 5xx.
      m_.itemsFailed[static_cast<size_t>(status / 100 - 4)]->Increment();
      return;
    }
    // What is left here is 3xx or a value that is no HTTP status: 302 gives "3xx", while 0 or 600
    // gives "unknown".
    const std::string cls =
        status >= 100 && status < 600 ? std::to_string(status / 100) + "xx" : "unknown";
    M().itemsFailed_->Add({{"batcher", name_}, {"status_class", cls}}).Increment();
  }

 private:
  const std::string name_;
  BatcherMetrics& m_;
};

}  // namespace

// Each call makes a new object, but objects of the same name count into the same series, which
// remain when the object goes.
std::shared_ptr<analytics::BulkCounters> BatcherCounters(std::string_view name) {
  return std::make_shared<Batcher>(std::string(name));
}

void CacheLookup(std::string_view kind, Lookup outcome) {
  auto& m = M();
  const size_t k = IndexOf(kCacheKinds, kind);
  if (k < kCacheKinds.size()) {
    m.lookups_[k][static_cast<size_t>(outcome)]->Increment();
    return;
  }
  // Unlike an unlisted dead-letter reason, an unlisted kind is counted, in a series of its own
  // that Add creates or finds.
  m.lookupsFamily_
      ->Add({{"kind", std::string(kind)}, {"outcome", kLookups[static_cast<size_t>(outcome)]}})
      .Increment();
}

void CacheWrite(bool ok) {
  (ok ? M().writeOk_ : M().writeFailed_)->Increment();
}

void BuildInfo(std::string_view version, std::string_view revision) {
  auto& m = M();
  // Covers the registration, the removal and the new gauge as one step, so that concurrent calls
  // leave a single series.
  std::lock_guard lock(m.buildMu_);
  if (m.build_ == nullptr) {
    m.build_ = &prometheus::BuildGauge()
                    .Name("varnix_build_info")
                    .Help("Always 1; the labels name the build's version and source revision.")
                    .Register(m.registry_);
  }
  // The old gauge goes before the new one is added. With unchanged labels Add would return the old
  // gauge itself, and removing it afterwards would leave buildInfo_ dangling.
  if (m.buildInfo_ != nullptr) m.build_->Remove(m.buildInfo_);
  m.buildInfo_ =
      &m.build_->Add({{"version", std::string(version)}, {"revision", std::string(revision)}});
  m.buildInfo_->Set(1);
}

void ZooKeeperState(ZkState state) {
  auto& m = M();
  std::lock_guard lock(m.zkMu_);
  // Writes every gauge, so the previous state returns to 0 without having to be remembered.
  for (size_t i = 0; i < m.zkState_.size(); ++i)
    m.zkState_[i]->Set(i == static_cast<size_t>(state) ? 1 : 0);
}

void ZooKeeperConnected() {
  auto& m = M();
  std::lock_guard lock(m.zkMu_);
  // The first call only sets the flag, so three sessions count as two reconnects.
  if (m.zkConnectedOnce_) m.zkReconnects_->Increment();
  m.zkConnectedOnce_ = true;
}

}  // namespace varnix::metrics
