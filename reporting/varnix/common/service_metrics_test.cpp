// The service's metric families on the process's page, read back as a scraper would.
#include "reporting/varnix/common/service_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "shared/metrics/testing/metrics_testing.h"

namespace varnix::metrics {
namespace {

using testing::Value;
// The tests below take a negative result to mean that the page has no such series, which keeps a
// missing series apart from one at 0.
double Get(const std::string& series) {
  return Value(series);
}

// Each case: what the service does, and the series that must move by exactly `delta`.
struct CountCase {
  // Shown by SCOPED_TRACE when the case fails.
  std::string name;
  std::function<void()> act;
  std::string series;
  // May be 0, for a series that the call must leave alone.
  double delta;
};

// The series belong to the whole process and other tests move them too, so each case compares the
// value before and after its call instead of expecting a total. The deltas are whole numbers,
// which doubles subtract exactly at this size.
TEST(ServiceMetricsTest, EveryCallMovesItsSeriesByExactlyItsAmount) {
  // Static, so that the lambdas in the table can use the batchers without capturing them.
  static auto fileBatcher = BatcherCounters("file");
  static auto tierBatcher = BatcherCounters("tier");
  static auto otherBatcher = BatcherCounters("other");
  // Histogram buckets are cumulative: a request of 0.2 seconds raises le="0.25" and every larger
  // bucket, but not le="0.1". That is why the two latency cases expect 1 and 0 for the same call.
  const std::vector<CountCase> cases = {
      {"chunk message", [] { MessageConsumed(MessageKind::kChunk); },
       R"(varnix_messages_consumed_total{kind="chunk"})", 1},
      {"job message", [] { MessageConsumed(MessageKind::kJob); },
       R"(varnix_messages_consumed_total{kind="job"})", 1},
      {"unknown message", [] { MessageConsumed(MessageKind::kUnknown); },
       R"(varnix_messages_consumed_total{kind="unknown"})", 1},
      {"decode refusal", [] { MessageRefused(Refusal::kDecode); },
       R"(varnix_messages_refused_total{reason="decode"})", 1},
      {"missing id", [] { MessageRefused(Refusal::kMissingID); },
       R"(varnix_messages_refused_total{reason="missing_id"})", 1},
      {"file bulk ok", [] { fileBatcher->Request(analytics::Outcome::Code::kDone, 0.2, 30); },
       R"(varnix_bulk_requests_total{batcher="file",outcome="ok"})", 1},
      {"tier bulk retryable",
       [] { tierBatcher->Request(analytics::Outcome::Code::kTransient, 1, 3); },
       R"(varnix_bulk_requests_total{batcher="tier",outcome="retryable"})", 1},
      {"unnamed batcher", [] { otherBatcher->Request(analytics::Outcome::Code::kRefused, 1, 3); },
       R"(varnix_bulk_requests_total{batcher="other",outcome="refused"})", 1},
      {"latency bucket", [] { fileBatcher->Request(analytics::Outcome::Code::kDone, 0.2, 30); },
       R"(varnix_bulk_request_duration_seconds_bucket{batcher="file",le="0.25"})", 1},
      {"latency bucket below",
       [] { fileBatcher->Request(analytics::Outcome::Code::kDone, 0.2, 30); },
       R"(varnix_bulk_request_duration_seconds_bucket{batcher="file",le="0.1"})", 0},
      {"pairs sum", [] { fileBatcher->Request(analytics::Outcome::Code::kDone, 0.2, 30); },
       R"(varnix_bulk_request_pairs_sum{batcher="file"})", 30},
      {"requeued", [] { fileBatcher->Requeued(7); },
       R"(varnix_bulk_pairs_requeued_total{batcher="file"})", 7},
      {"dropped", [] { tierBatcher->Dropped(5); },
       R"(varnix_bulk_pairs_dropped_total{batcher="tier"})", 5},
      {"item 200 is no failure", [] { fileBatcher->ItemFailed(200); },
       R"(varnix_bulk_items_failed_total{batcher="file",status_class="4xx"})", 0},
      {"item 409", [] { fileBatcher->ItemFailed(409); },
       R"(varnix_bulk_items_failed_total{batcher="file",status_class="4xx"})", 1},
      {"item 503", [] { tierBatcher->ItemFailed(503); },
       R"(varnix_bulk_items_failed_total{batcher="tier",status_class="5xx"})", 1},
      {"memory hit", [] { CacheLookup("chunkUp", Lookup::kMemoryHit); },
       R"(varnix_cache_lookups_total{kind="chunkUp",outcome="memory_hit"})", 1},
      {"parent not found", [] { CacheLookup("parent", Lookup::kNotFound); },
       R"(varnix_cache_lookups_total{kind="parent",outcome="not_found"})", 1},
      {"cache write failure", [] { CacheWrite(false); },
       R"(varnix_cache_writes_total{outcome="failure"})", 1},
      {"consumer restart", [] { ConsumerRestarted(); }, "varnix_consumer_restarts_total", 1},
  };
  // The cases run in order and share their series, so the value before is read afresh for each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Series of the known labels exist from the start (at 0); the "other" batcher's appear
    // with its first use.
    double before = Get(c.series);
    if (c.series.find("\"other\"") == std::string::npos) {
      ASSERT_GE(before, 0) << "series missing before any call: " << c.series;
    } else {
      // Turns a negative reading for a missing series into 0, so that the difference counts from
      // zero.
      before = std::max(before, 0.0);
    }
    c.act();
    EXPECT_EQ(Get(c.series) - before, c.delta);
  }
}

TEST(ServiceMetricsTest, HeldRequestsCountByBatcherAndStatus) {
  static auto batcher = BatcherCounters("tier");
  const std::string series = R"(varnix_bulk_requests_held_total{batcher="tier",status="403"})";
  // A held series does not exist until its status first occurs, so a missing one counts as 0 here.
  const double before = std::max(Get(series), 0.0);
  batcher->Held(403);
  batcher->Held(403);
  batcher->Held(401);
  // Both 403 calls must land in one series, and the 401 must not be added to it.
  EXPECT_EQ(Get(series) - before, 2);
  // Only a lower bound, since no value was read before the calls.
  EXPECT_GE(Get(R"(varnix_bulk_requests_held_total{batcher="tier",status="401"})"), 1);
}

TEST(ServiceMetricsTest, ItemWithoutStatusCountsAsUnknownClass) {
  static auto batcher = BatcherCounters("file");
  // Status 0 lies below 100, so it is neither skipped as a success nor put into a numbered class.
  batcher->ItemFailed(0);
  EXPECT_GE(Get(R"(varnix_bulk_items_failed_total{batcher="file",status_class="unknown"})"), 1);
}

// Gauges are set rather than added to, so absolute values can be checked here whatever ran before.
TEST(ServiceMetricsTest, LagIsWatermarkMinusNextOffsetAndNeverNegative) {
  ConsumerPosition(0, 100, 40);
  EXPECT_EQ(Get(R"(varnix_consumer_lag_messages{partition="0"})"), 60);
  EXPECT_EQ(Get(R"(varnix_consumer_high_watermark{partition="0"})"), 100);
  EXPECT_EQ(Get(R"(varnix_consumer_next_offset{partition="0"})"), 40);
  ConsumerPosition(0, 10, 12);  // a watermark older than the position
  // 10 - 12 = -2 is raised to 0.
  EXPECT_EQ(Get(R"(varnix_consumer_lag_messages{partition="0"})"), 0);
  OffsetCommitted(0, 41);
  // The committed offset is separate from the next offset: setting it to 41 does not touch the
  // lag.
  EXPECT_EQ(Get(R"(varnix_consumer_committed_offset{partition="0"})"), 41);
  Consuming(true);
  EXPECT_EQ(Get("varnix_consumer_consuming"), 1);
  Consuming(false);
  EXPECT_EQ(Get("varnix_consumer_consuming"), 0);
}

TEST(ServiceMetricsTest, EachPartitionHasItsSeriesUntilTheConsumerLetsItGo) {
  ConsumerPosition(0, 50, 50);
  // Partition 3 is not made by the constructor; this first sample creates all five of its gauges,
  // with a lag of 900 - 850 = 50.
  ConsumerPosition(3, 900, 850);
  OffsetCommitted(3, 849);
  EXPECT_EQ(Get(R"(varnix_consumer_lag_messages{partition="3"})"), 50);
  EXPECT_EQ(Get(R"(varnix_consumer_committed_offset{partition="3"})"), 849);
  EXPECT_EQ(Get(R"(varnix_consumer_lag_messages{partition="0"})"), 0);

  // Partition 3 moved to another instance: its series go, partition 0's stay.
  ConsumerPartitions({0});
  const std::string page = Serialize();
  // Searches the whole page for the label, so one gauge left behind in any of the five families
  // fails the test.
  EXPECT_EQ(page.find(R"(partition="3")"), std::string::npos) << page;
  // A lag of 0 here also proves that the series is still there, as a removed one would read
  // negative.
  EXPECT_EQ(Get(R"(varnix_consumer_lag_messages{partition="0"})"), 0);
  // Naming a partition only protects it from removal; its series return with its next sample.
  ConsumerPartitions({0, 3});  // nothing is made up for a partition before it is sampled
  EXPECT_EQ(Serialize().find(R"(partition="3")"), std::string::npos);
}

TEST(ServiceMetricsTest, ZooKeeperStateIsOneStateAtATimeAndReconnectsSkipTheFirstSession) {
  const double before = Get("varnix_zookeeper_reconnects_total");
  ZooKeeperConnected();  // may be the process's first session
  const double afterFirst = Get("varnix_zookeeper_reconnects_total");
  ZooKeeperConnected();
  ZooKeeperConnected();
  EXPECT_EQ(Get("varnix_zookeeper_reconnects_total") - afterFirst, 2);
  // The difference is 0 if the first call above was the process's first session, and 1 if another
  // test had connected before, so both are accepted.
  EXPECT_LE(afterFirst - before, 1);

  ZooKeeperState(ZkState::kConnected);
  EXPECT_EQ(Get(R"(varnix_zookeeper_session_state{state="connected"})"), 1);
  // Checked with each change, since setting the new state must also clear the one before it.
  EXPECT_EQ(Get(R"(varnix_zookeeper_session_state{state="disconnected"})"), 0);
  ZooKeeperState(ZkState::kDisconnected);
  EXPECT_EQ(Get(R"(varnix_zookeeper_session_state{state="connected"})"), 0);
  EXPECT_EQ(Get(R"(varnix_zookeeper_session_state{state="disconnected"})"), 1);
}

TEST(ServiceMetricsTest, BuildInfoIsOneSeriesNamingTheLatestVersionAndRevision) {
  BuildInfo("1.2.3", "abc123");
  // The labels are kept in a map sorted by name, so the page prints revision before version,
  // although BuildInfo gives them the other way round.
  EXPECT_EQ(Get(R"(varnix_build_info{revision="abc123",version="1.2.3"})"), 1);
  // Given again (another build's labels), the old series goes: one build per process.
  BuildInfo("1.2.4", "unknown");
  const std::string page = Serialize();
  // Looks for the old revision anywhere on the page, which would catch a second series left beside
  // the new one.
  EXPECT_EQ(page.find("abc123"), std::string::npos) << page;
  EXPECT_EQ(Get(R"(varnix_build_info{revision="unknown",version="1.2.4"})"), 1);
}

TEST(ServiceMetricsTest, EveryFamilyIsOnThePageFromTheStart) {
  // Does nothing more if an earlier test has already built the metrics; run alone, this test gets
  // its families from this call.
  RegisterServiceMetrics();
  const auto names = FamilyNames();
  // A sample from the message, consumer, bulk, cache and ZooKeeper groups, so leaving out one of
  // those registration steps shows up here.
  for (const char* want : {"varnix_messages_consumed_total", "varnix_consumer_lag_messages",
                           "varnix_bulk_request_duration_seconds", "varnix_bulk_items_failed_total",
                           "varnix_cache_lookups_total", "varnix_zookeeper_session_state"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // Series of the batchers are there before anything was counted.
  EXPECT_GE(Get(R"(varnix_bulk_items_failed_total{batcher="tier",status_class="5xx"})"), 0);
}

}  // namespace
}  // namespace varnix::metrics
