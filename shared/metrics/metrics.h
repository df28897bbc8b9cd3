// The service's Prometheus metrics: one process-wide registry (prometheus-cpp) and one plain
// function per thing that happens, called with one line where the work is done. Every call is
// cheap (an atomic add or a short lock) and safe from any task. The page is served as text by
// the profiling server's /metrics.
//
// Names follow Prometheus conventions: the varnix_ prefix, _total for counters, seconds for
// durations; process_* are the usual process metrics, read from /proc at each scrape.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::metrics {

// Content type of the text page.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Everything registered, in the Prometheus text format, with the process metrics and the
// current log level read at the time of the call.
std::string Serialize();

// The names of the metric families Serialize writes (histograms by their base name).
std::vector<std::string> FamilyNames();

// Measures real time from its construction (durations are measured, not waited for, so they
// do not go through the clock seam).
class Timer {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// ---- Messages ----

enum class MessageKind { kChunk, kFile, kMetadata, kJob, kUnknown };
// A message was decoded and handed to the handler of its kind (kUnknown: no record present).
void MessageConsumed(MessageKind kind);

enum class Refusal { kDecode, kMissingID };
// A message was refused: its value did not decode, or its record lacked an id.
void MessageRefused(Refusal why);

// ---- Consumer ----

// The partition's high watermark (the offset the next produced message gets) and the offset the
// consumer reads next; the lag is their difference.
void ConsumerPosition(int64_t highWatermark, int64_t nextOffset);
// The offset last committed to the group (the next offset to consume after a restart).
void OffsetCommitted(int64_t offset);
// The watchdog started a new consumer in place of one whose message loop ended by itself.
void ConsumerRestarted();
// Consumption switched on (a consumer runs) or off.
void Consuming(bool on);

// ---- Bulk batchers ----

enum class BulkOutcome {
  kOk,         // answered, nothing queued again
  kRetryable,  // no answer, a status but 400 for the request, or items queued again
  kRefused,    // an answer that is not retried (400, undecodable, a bulk-level error)
};
// Gives a batcher its label ("file", "tier"); unnamed batchers count as "other".
void NameBatcher(const void* batcher, std::string_view name);
// One bulk request sent by `batcher`: its outcome, how long the exchange took and how many
// line pairs it carried.
void BulkRequest(const void* batcher, BulkOutcome outcome, double seconds, size_t pairs);
// Line pairs put back at the head of the queue for the next flush.
void PairsRequeued(const void* batcher, size_t n);
// A bulk request refused as a whole with a status that needs an operator (401, 403, 413, ...);
// its pairs stay queued.
void BulkRequestHeld(const void* batcher, int64_t status);
// Line pairs dropped because the queue passed its bound.
void PairsDropped(const void* batcher, size_t n);
// The status of one item of a bulk answer; items with a status of 300 or more (or none) count
// as failed, by status class ("4xx", "5xx", ...).
void BulkItem(const void* batcher, int64_t status);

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
