// The service's metrics: its families on the process's metrics page (shared/metrics), and one
// plain function per thing that happens, called with one line where the work is done. Every call
// is cheap (an atomic add, or a short lock for a series seen for the first time) and safe from
// any task. The batchers hold their own counters (BatcherCounters), resolved once.
//
// Names follow Prometheus conventions: the varnix_ prefix, _total for counters, seconds for
// durations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "microservices/common/analytics/bulkRequests.h"

namespace varnix::metrics {

// Registers every family of the service (once; later calls do nothing), so that the page lists
// them all from the start, in a fixed order. The functions below register them as well.
void RegisterServiceMetrics();

// ---- Messages ----

enum class MessageKind { kChunk, kFile, kMetadata, kJob, kUnknown };
// A message was decoded and handed to the handler of its kind (kUnknown: no record present).
void MessageConsumed(MessageKind kind);

enum class Refusal { kDecode, kMissingID };
// A message was refused: its value did not decode, or its record lacked an id.
void MessageRefused(Refusal why);
// A chunk event was skipped: its chunk's stored version is at or above the event's own.
void ChunkEventSkipped();

// A refused message was written to the dead-letter topic and acknowledged; `reason` is its class
// ("decode", "missing_id", "item_refused", ...).
void DeadLetterWritten(std::string_view reason);
// An attempt to write a dead letter failed (it is tried again).
void DeadLetterFailed();

// ---- Consumer ----

// A partition's high watermark (the offset the next produced message gets) and the offset the
// consumer reads next; the lag is their difference. Each partition is a series of its own,
// labelled "partition".
void ConsumerPosition(int32_t partition, int64_t highWatermark, int64_t nextOffset);
// The partitions the consumer reads now: the series of any other partition are removed.
void ConsumerPartitions(const std::vector<int32_t>& read);
// The offset last committed to the group for a partition (the next offset to consume after a
// restart).
void OffsetCommitted(int32_t partition, int64_t offset);
// How long the partition's lowest message not yet delivered has waited, in seconds (0 when none
// is pending).
void OldestPending(int32_t partition, double seconds);
// The watchdog started a new consumer in place of one whose message loop ended by itself.
void ConsumerRestarted();
// Consumption switched on (a consumer runs) or off.
void Consuming(bool on);

// ---- Bulk batchers ----

// The counters of one batcher, labelled `name` ("file", "tier"): give them to the batcher with
// OSBulkRequest::SetCounters.
std::shared_ptr<analytics::BulkCounters> BatcherCounters(std::string_view name);

// ---- Aggregation cache ----

enum class Lookup { kMemoryHit, kStoreHit, kNotFound, kFailure };
// One cache look-up of `kind` ("chunkUp", "chunkDown", "parent").
void CacheLookup(std::string_view kind, Lookup outcome);
// One cache document written to the store (or not).
void CacheWrite(bool ok);

// ---- Build ----

// The build's version and source revision, shown as varnix_build_info{version,revision} 1 (the
// usual info-gauge form, for joining onto other series). A later call replaces the labels.
void BuildInfo(std::string_view version, std::string_view revision);

// ---- ZooKeeper ----

enum class ZkState { kDisconnected, kConnecting, kConnected, kClosed };
void ZooKeeperState(ZkState state);
// A session was set up on a new connection; every one after the process's first counts as a
// reconnect.
void ZooKeeperConnected();

}  // namespace varnix::metrics
