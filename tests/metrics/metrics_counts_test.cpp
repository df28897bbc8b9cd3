// What the event handler, the aggregation cache and the bulk batchers count while they work,
// read from the metrics page: each case runs real work against the OpenSearch stand-in and
// checks how far the named series moved.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/data/testing/handler_fixture.h"
#include "shared/metrics/testing/metrics_testing.h"

namespace varnix::data {
namespace {

using metrics::testing::Samples;
using namespace std::chrono_literals;

// How far each series moved while `work` ran.
std::map<std::string, double> Moved(const std::function<void()>& work) {
  const auto before = Samples();
  work();
  std::map<std::string, double> out;
  for (const auto& [series, value] : Samples()) {
    const auto it = before.find(series);
    const double delta = value - (it == before.end() ? 0 : it->second);
    if (delta != 0 && series.find("_bucket{") == std::string::npos &&
        series.rfind("process_", 0) != 0 &&
        series.find("duration_seconds_sum") == std::string::npos)
      out[series] = delta;
  }
  return out;
}

using MetricsCountsTest = HandlerTest;

TEST_F(MetricsCountsTest, MessagesByKindAndRefusals) {
  EXPECT_EQ(
      Moved([&] { EXPECT_NE(Handle("{not json", 1), nullptr); }),
      (std::map<std::string, double>{{R"(varnix_messages_refused_total{reason="decode"})", 1}}));
  EXPECT_EQ(Moved([&] { EXPECT_NE(Handle(Ev::Meta("", "root", "a", true), 2), nullptr); }),
            (std::map<std::string, double>{
                {R"(varnix_messages_consumed_total{kind="metadata"})", 1},
                {R"(varnix_messages_refused_total{reason="missing_id"})", 1}}));
  EXPECT_EQ(
      Moved([&] { EXPECT_NE(Handle("{}", 3), nullptr); }),
      (std::map<std::string, double>{{R"(varnix_messages_consumed_total{kind="unknown"})", 1}}));
  auto moved = Moved([&] {
    EXPECT_EQ(Handle(Ev::Upload("f1"), 4), nullptr);
    EXPECT_EQ(Handle(Ev::Job(7, "done", 3), 5), nullptr);
  });
  EXPECT_EQ(moved[R"(varnix_messages_consumed_total{kind="file"})"], 1);
  EXPECT_EQ(moved[R"(varnix_messages_consumed_total{kind="job"})"], 1);
}

TEST_F(MetricsCountsTest, CacheLookupsAndWrites) {
  // First sight of a chunk: not in memory, not in the store; its document is written.
  EXPECT_EQ(Moved([&] { EXPECT_EQ(Handle(Ev::Chunk("c1", true), 1), nullptr); }),
            (std::map<std::string, double>{
                {R"(varnix_messages_consumed_total{kind="chunk"})", 1},
                {R"(varnix_cache_lookups_total{kind="chunkUp",outcome="not_found"})", 1},
                {R"(varnix_cache_writes_total{outcome="ok"})", 1}}));
  // Again: a memory hit.
  auto moved = Moved([&] { EXPECT_EQ(Handle(Ev::Chunk("c1", true), 2), nullptr); });
  EXPECT_EQ(moved[R"(varnix_cache_lookups_total{kind="chunkUp",outcome="memory_hit"})"], 1);
  // A look-up without a usable answer (503) is counted as a failure and waited out; the chunk
  // is then found not stored and written.
  os.FailNextRequests(1, 503, R"({"error":"busy"})", "/reporting_cache");
  moved = Moved([&] {
    std::jthread message([&] { EXPECT_EQ(Handle(Ev::Chunk("c2", false), 3), nullptr); });
    ASSERT_TRUE(WaitForStorePause());
    clock.Advance(1s);
  });
  EXPECT_EQ(moved[R"(varnix_cache_lookups_total{kind="chunkDown",outcome="failure"})"], 1);
  EXPECT_EQ(moved[R"(varnix_cache_lookups_total{kind="chunkDown",outcome="not_found"})"], 1);
  // The store refuses the document itself for good (400).
  os.FailNextRequests(1, 400, R"({"error":"bad"})", "/reporting_cache");
  moved = Moved([&] { EXPECT_EQ(Handle(Ev::Chunk("c1", true), 4), nullptr); });
  EXPECT_EQ(moved[R"(varnix_cache_writes_total{outcome="failure"})"], 1);
  // A parent unknown to memory and store.
  moved = Moved([&] { EXPECT_EQ(Handle(Ev::Meta("f9", "p-missing", "n", true), 5), nullptr); });
  EXPECT_EQ(moved[R"(varnix_cache_lookups_total{kind="parent",outcome="not_found"})"], 1);
}

TEST_F(MetricsCountsTest, BulkOutcomesItemsAndRequeues) {
  ASSERT_EQ(Handle(Ev::Upload("f1"), 1), nullptr);
  ASSERT_EQ(Handle(Ev::Upload("f2"), 2), nullptr);
  ASSERT_EQ(Handle(Ev::Upload("f3"), 3), nullptr);
  // One item rejected under load (queued again), one refused for good.
  os.FailNextBulkItems(1, 429, "es_rejected_execution_exception");
  os.FailNextBulkItems(1, 400, "mapper_parsing_exception");
  auto moved = Moved([&] { EXPECT_FALSE(analytics::FlushOnce(h->FileBulkHandler).ok()); });
  EXPECT_EQ(moved[R"(varnix_bulk_requests_total{batcher="file",outcome="retryable"})"], 1);
  EXPECT_EQ(moved[R"(varnix_bulk_request_pairs_sum{batcher="file"})"], 3);
  EXPECT_EQ(moved[R"(varnix_bulk_request_duration_seconds_count{batcher="file"})"], 1);
  EXPECT_EQ(moved[R"(varnix_bulk_pairs_requeued_total{batcher="file"})"], 1);
  EXPECT_EQ(moved[R"(varnix_bulk_items_failed_total{batcher="file",status_class="4xx"})"], 2);

  // The re-queued pair goes through on the next flush.
  moved = Moved([&] { EXPECT_TRUE(analytics::FlushOnce(h->FileBulkHandler).ok()); });
  EXPECT_EQ(moved[R"(varnix_bulk_requests_total{batcher="file",outcome="ok"})"], 1);
  EXPECT_EQ(moved[R"(varnix_bulk_request_pairs_sum{batcher="file"})"], 1);

  // The store answers 503 to the whole request: retryable, everything queued again.
  ASSERT_EQ(Handle(Ev::Upload("f4"), 4), nullptr);
  os.FailNextRequests(1, 503, R"({"error":"unavailable"})", "/_bulk");
  moved = Moved([&] { EXPECT_FALSE(analytics::FlushOnce(h->FileBulkHandler).ok()); });
  EXPECT_EQ(moved[R"(varnix_bulk_requests_total{batcher="file",outcome="retryable"})"], 1);
  EXPECT_EQ(moved[R"(varnix_bulk_pairs_requeued_total{batcher="file"})"], 1);

  // A 400 for the request of a single pair is refused for good, not retried.
  os.FailNextRequests(1, 400, R"({"error":"bad"})", "/_bulk");
  moved = Moved([&] { EXPECT_FALSE(analytics::FlushOnce(h->FileBulkHandler).ok()); });
  EXPECT_EQ(moved[R"(varnix_bulk_requests_total{batcher="file",outcome="refused"})"], 1);
  EXPECT_EQ(h->FileBulkHandler.Len(), 0u);

  // A 403 for the whole request keeps the pairs and is counted for the operator.
  ASSERT_EQ(Handle(Ev::Upload("f5"), 5), nullptr);
  os.FailNextRequests(1, 403, R"({"error":"forbidden"})", "/_bulk");
  moved = Moved([&] { EXPECT_FALSE(analytics::FlushOnce(h->FileBulkHandler).ok()); });
  EXPECT_EQ(moved[R"(varnix_bulk_requests_total{batcher="file",outcome="retryable"})"], 1);
  EXPECT_EQ(moved[R"(varnix_bulk_requests_held_total{batcher="file",status="403"})"], 1);
  EXPECT_EQ(h->FileBulkHandler.Len(), 1u);
}

TEST(MetricsBoundTest, PairsDroppedByTheBound) {
  analytics::OSBulkRequest batcher(nullptr, std::chrono::seconds(30), 30, /*maxQueued=*/2);
  batcher.SetCounters(metrics::BatcherCounters("tier"));
  analytics::OSUpsertRequest req;
  req.Index = "reporting_fileinfo";
  req.Doc = "{}";
  auto moved = Moved([&] {
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      req.ID = id;
      batcher.Add(req);
    }
  });
  EXPECT_EQ(moved[R"(varnix_bulk_pairs_dropped_total{batcher="tier"})"], 3);
}

}  // namespace
}  // namespace varnix::data
