// The bulk batcher against the OpenSearch stand-in over real HTTP.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "microservices/common/analytics/bulkRequests.h"
#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix::analytics {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

OSUpsertRequest Upsert(const std::string& id) {
  return OSUpsertRequest{"reporting_fileinfo", id, R"({"fileid":")" + id + R"("})",
                         R"(["fileid"])"};
}

// Records the answers it is given; fails when an answer reports item failures.
struct Processor {
  std::mutex mu;
  std::vector<OSBulkResponse> seen;
  std::function<errors::Error(const OSBulkResponse&)> result = [](const OSBulkResponse& r) {
    std::string text;
    for (const auto& item : r.Items) {
      if (ItemStatus(item) >= 300) text += "item failed with " + std::to_string(ItemStatus(item));
    }
    return text.empty() ? nullptr : errors::New(text);
  };
  ResponseProcessorFn Fn() {
    return [this](const OSBulkResponse& r) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      return result(r);
    };
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

class BulkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(os_.Start(), nullptr);
    OSConn.ResetForTest();
    OSConn.Config.URIs = os_.HostPort();
    OSConn.Config.IsSecure = false;
  }
  void TearDown() override { OSConn.ResetForTest(); }

  // The bulk requests the stand-in received, in order.
  std::vector<standin::LoggedRequest> Bulks() {
    std::vector<standin::LoggedRequest> out;
    for (auto& r : os_.RequestLog()) {
      if (r.path == "/_bulk") out.push_back(std::move(r));
    }
    return out;
  }
  // The ids named by the action lines of a bulk body, in order.
  static std::vector<std::string> Ids(const std::string& body) {
    std::vector<std::string> ids;
    simdjson::dom::parser p;
    size_t start = 0;
    int line = 0;
    while (start < body.size()) {
      const size_t end = body.find('\n', start);
      if (line++ % 2 == 0) {
        const simdjson::dom::object doc = p.parse(body.substr(start, end - start)).get_object();
        for (auto [action, meta] : doc) {
          ids.emplace_back(meta["_id"].get_string().value());
        }
      }
      start = end + 1;
    }
    return ids;
  }
  std::vector<std::vector<std::string>> BulkIds() {
    std::vector<std::vector<std::string>> out;
    for (const auto& b : Bulks()) out.push_back(Ids(b.body));
    return out;
  }
  using Ids_ = std::vector<std::vector<std::string>>;

  standin::OpenSearchStandin os_;
  LogCapture logs_;
  Processor proc_;
};

TEST_F(BulkTest, AddCountsAndRefusesEmptyIds) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(b.Add(Upsert("f" + std::to_string(i))), i);
  // No id: refused with one error line; the count stays.
  EXPECT_EQ(b.Add(Upsert("")), 30);
  EXPECT_EQ(logs_.CountContaining("error",
                                  "***Varnix***: Bulk request without document id not "
                                  "queued : "),
            1);
  EXPECT_EQ(b.Len(), 30u);
  const std::string body = b.Body();
  EXPECT_EQ(b.Len(), 0u);
  const auto ids = Ids(body);
  ASSERT_EQ(ids.size(), 30u);
  EXPECT_EQ(ids.front(), "f1");
  EXPECT_EQ(ids.back(), "f30");
  EXPECT_EQ(b.Body(), "");
  EXPECT_TRUE(os_.RequestLog().empty());
}

TEST_F(BulkTest, FlushDeliversQueueInOrderAndReportsHighestOffset) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"), 5);
  b.Add(Upsert("b"), 9);
  b.Add(Upsert("c"));
  b.Add(Upsert("d"), 7);
  FlushResult r = b.FlushToES();
  ASSERT_EQ(r.Err, nullptr) << errors::Text(r.Err);
  EXPECT_EQ(r.DeliveredOffset, 9);
  EXPECT_EQ(b.Len(), 0u);

  const auto bulks = Bulks();
  ASSERT_EQ(bulks.size(), 1u);
  EXPECT_EQ(bulks[0].method, "POST");
  EXPECT_EQ(bulks[0].contentType, "application/x-ndjson");
  EXPECT_EQ(Ids(bulks[0].body), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_NE(bulks[0].body.find(
                R"({"update":{"_index":"reporting_fileinfo","_id":"a","retry_on_conflict":3}})"),
            std::string::npos);
  EXPECT_EQ(os_.GetDocument("reporting_fileinfo", "c"), R"({"fileid":"c"})");

  ASSERT_EQ(proc_.Calls(), 1u);
  EXPECT_EQ(proc_.seen[0].Items.size(), 4u);
  EXPECT_TRUE(proc_.seen[0].Items[0].Upsert->Get.Found);
  EXPECT_TRUE(logs_.Has("debug", "***Varnix***: Bulk Upserted 4 items succsfully"));

  // Pairs without offsets: none reported.
  b.Add(Upsert("e"));
  r = b.FlushToES();
  ASSERT_EQ(r.Err, nullptr);
  EXPECT_FALSE(r.DeliveredOffset.has_value());
}

TEST_F(BulkTest, EmptyQueueSendsNothing) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  FlushResult r = b.FlushToES();
  EXPECT_EQ(r.Err, nullptr);
  EXPECT_FALSE(r.DeliveredOffset.has_value());
  EXPECT_TRUE(os_.RequestLog().empty());  // not even a probe
  EXPECT_EQ(proc_.Calls(), 0u);
}

TEST_F(BulkTest, TimerFlushesOnlyAQueueHoldingSomething) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FlushResult> timed;
  auto b = NewOSBulkRequest(proc_.Fn(), 30s, 30, [&](const FlushResult& r) {
    std::lock_guard lock(mu);
    timed.push_back(r);
    cv.notify_all();
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);  // empty queue: nothing sent, nothing logged
  clock.Advance(30s);
  b->Add(Upsert("x"), 41);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !timed.empty(); }));
    EXPECT_EQ(timed[0].Err, nullptr);
    EXPECT_EQ(timed[0].DeliveredOffset, 41);
  }
  EXPECT_EQ(BulkIds(), Ids_({{"x"}}));
  EXPECT_EQ(logs_.CountContaining("error", ""), 0);
  // Dropping the batcher stops its task at once.
  b.reset();
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST_F(BulkTest, TimerLogsFailedFlushTwice) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  std::promise<FlushResult> got;
  auto b = NewOSBulkRequest(proc_.Fn(), 30s, 30, [&](const FlushResult& r) { got.set_value(r); });
  os_.FailNextRequests(1, 400, R"({"error":"bad"})", "/_bulk");
  b->Add(Upsert("x"), 1);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const FlushResult r = fut.get();
  ASSERT_NE(r.Err, nullptr);
  b.reset();
  EXPECT_EQ(logs_.Count("error", "***Varnix***: Error reading response from open search : " +
                                     r.Err->Error() + " "),
            1);
  EXPECT_EQ(logs_.Count("error", "***Varnix***: Error sending bulk request to open search : " +
                                     r.Err->Error() + " "),
            1);
}

TEST_F(BulkTest, QueueKeptWhileNoAddressAnswers) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"), 1);
  ASSERT_EQ(b.FlushToES().Err, nullptr);
  b.Add(Upsert("c"), 2);
  b.Add(Upsert("d"), 3);
  os_.StopListener();
  clock.Advance(61s);  // the last success is stale: the flush probes, and the probe fails
  FlushResult r = b.FlushToES();
  ASSERT_NE(errors::As<errors::ErrorT>(r.Err), nullptr) << errors::Text(r.Err);
  EXPECT_EQ(b.Len(), 2u);
  ASSERT_EQ(os_.RestartListener(), nullptr);
  b.Add(Upsert("e"), 4);
  r = b.FlushToES();
  ASSERT_EQ(r.Err, nullptr) << errors::Text(r.Err);
  EXPECT_EQ(r.DeliveredOffset, 4);
  EXPECT_EQ(BulkIds(), Ids_({{"a"}, {"c", "d", "e"}}));
}

TEST_F(BulkTest, NoAnswerPutsPairsBackAheadOfNewOnes) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  ASSERT_EQ(OSConn.SetOSURIHost(), nullptr);  // fresh: the next flush does not probe
  b.Add(Upsert("a"), 1);
  b.Add(Upsert("b"), 2);
  os_.StopListener();
  FlushResult r = b.FlushToES();
  ASSERT_NE(errors::As<TransportError>(r.Err), nullptr) << errors::Text(r.Err);
  EXPECT_EQ(b.Len(), 2u);
  b.Add(Upsert("c"), 3);
  ASSERT_EQ(os_.RestartListener(), nullptr);
  r = b.FlushToES();
  ASSERT_EQ(r.Err, nullptr) << errors::Text(r.Err);
  EXPECT_EQ(r.DeliveredOffset, 3);
  EXPECT_EQ(BulkIds(), Ids_({{"a", "b", "c"}}));
  EXPECT_EQ(proc_.Calls(), 1u);
}

TEST_F(BulkTest, ErrorStatusesRetryOrDrop) {
  struct Case {
    int status;
    bool retried;
  } cases[] = {{503, true}, {500, true}, {429, true}, {400, false}, {409, false}, {404, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    os_.ClearRequestLog();
    OSBulkRequest b(proc_.Fn(), 30s, 30);
    b.Add(Upsert("p"), 10);
    b.Add(Upsert("q"), 11);
    os_.FailNextRequests(1, c.status, R"({"error":"injected"})", "/_bulk");
    FlushResult r = b.FlushToES();
    EXPECT_TRUE(IsStatus(r.Err, c.status)) << errors::Text(r.Err);
    EXPECT_FALSE(r.DeliveredOffset.has_value());
    EXPECT_EQ(b.Len(), c.retried ? 2u : 0u);
    r = b.FlushToES();
    ASSERT_EQ(r.Err, nullptr);
    if (c.retried) {
      EXPECT_EQ(r.DeliveredOffset, 11);
      EXPECT_EQ(BulkIds(), Ids_({{"p", "q"}, {"p", "q"}}));
    } else {
      EXPECT_EQ(BulkIds(), Ids_({{"p", "q"}}));
    }
  }
  EXPECT_EQ(proc_.Calls(), 3u);  // only the answers that decoded
}

TEST_F(BulkTest, AnswersThatWillNeverSucceedDropThePairs) {
  const std::string topLevel =
      R"({"error":{"root_cause":[{"type":"a","reason":"b"}],"type":"c","reason":"d"},"status":400})";
  struct Case {
    std::string name;
    std::string body;
    std::string errorPrefix;
    std::string line;  // the error line's prefix
  } cases[] = {
      {"undecodable", "<html>",
       "json: ", "***Varnix***: Error unmarshalling response from open search : json: "},
      {"top-level error", topLevel,
       "***Varnix***: ES Send Failed  : {RootCause:[{Type:a Reason:b}] Type:c Reason:d} ",
       "***Varnix***: ES Bulk Send Failed  : {RootCause:[{Type:a Reason:b}] Type:c Reason:d} "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    OSBulkRequest b(proc_.Fn(), 30s, 30);
    b.Add(Upsert("p"), 1);
    os_.FailNextRequests(1, 200, c.body, "/_bulk");
    FlushResult r = b.FlushToES();
    ASSERT_NE(r.Err, nullptr);
    EXPECT_TRUE(r.Err->Error().starts_with(c.errorPrefix)) << r.Err->Error();
    EXPECT_EQ(logs_.CountContaining("error", c.line), 1);
    EXPECT_EQ(b.Len(), 0u);
  }
  EXPECT_EQ(proc_.Calls(), 0u);  // the processor never saw these answers
}

TEST_F(BulkTest, OnlyItemsRejectedUnderLoadGoBack) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"), 1);
  b.Add(Upsert("b"), 2);
  b.Add(Upsert("c"), 3);
  os_.FailNextBulkItems(1, 429, "es_rejected_execution_exception");
  FlushResult r = b.FlushToES();
  ASSERT_NE(r.Err, nullptr);
  EXPECT_EQ(r.Err->Error(), "item failed with 429");  // the processor's report
  EXPECT_EQ(logs_.Count("error",
                        "***Varnix***: Error processing bulk response : item failed "
                        "with 429 "),
            1);
  ASSERT_EQ(proc_.Calls(), 1u);
  EXPECT_TRUE(proc_.seen[0].Errors);
  EXPECT_EQ(ItemStatus(proc_.seen[0].Items[0]), 429);
  ASSERT_EQ(b.Len(), 1u);
  r = b.FlushToES();
  ASSERT_EQ(r.Err, nullptr);
  EXPECT_EQ(r.DeliveredOffset, 1);
  EXPECT_EQ(BulkIds(), Ids_({{"a", "b", "c"}, {"a"}}));
  EXPECT_EQ(os_.DocumentCount("reporting_fileinfo"), 3u);

  // Items refused for good (a mapping error) are not sent again.
  os_.ClearRequestLog();
  b.Add(Upsert("d"), 4);
  b.Add(Upsert("e"), 5);
  os_.FailNextBulkItems(1, 400, "mapper_parsing_exception");
  EXPECT_NE(b.FlushToES().Err, nullptr);
  EXPECT_EQ(b.Len(), 0u);

  // A processor that lets a rejected item pass does not make the flush a success.
  proc_.result = [](const OSBulkResponse&) { return errors::Error{}; };
  b.Add(Upsert("f"), 6);
  os_.FailNextBulkItems(1, 503, "unavailable_shards_exception");
  r = b.FlushToES();
  ASSERT_NE(r.Err, nullptr);
  EXPECT_EQ(r.Err->Error(), "***Varnix***: 1 bulk items were rejected and queued again");
  EXPECT_EQ(b.Len(), 1u);
}

TEST_F(BulkTest, ProcessorOutcomes) {
  struct Case {
    std::string name;
    errors::Error result;
    bool ok;
  } cases[] = {
      {"no error", nullptr, true},
      {"an error with empty text counts as success", errors::New(""), true},
      {"an error", errors::New("ES File x not found"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    int calls = 0;
    OSBulkRequest b(
        [&](const OSBulkResponse&) {
          ++calls;
          return c.result;
        },
        30s, 30);
    b.Add(Upsert("p"), 8);
    FlushResult r = b.FlushToES();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(b.Len(), 0u);  // never sent again: the cluster accepted it
    if (c.ok) {
      EXPECT_EQ(r.Err, nullptr);
      EXPECT_EQ(r.DeliveredOffset, 8);
    } else {
      EXPECT_EQ(r.Err, c.result);
      EXPECT_FALSE(r.DeliveredOffset.has_value());
      EXPECT_TRUE(logs_.Has(
          "error", "***Varnix***: Error processing bulk response : " + c.result->Error() + " "));
    }
  }
}

TEST_F(BulkTest, ConcurrentAddersAndFlushersNeverShareAPair) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  constexpr int kTasks = 4;
  constexpr int kPerTask = 60;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kPerTask; ++i) {
        if (b.Add(Upsert("t" + std::to_string(t) + "-" + std::to_string(i)), t * 1000 + i) >=
            b.MaxSize) {
          b.FlushToES();
        }
      }
      b.FlushToES();
    });
  }
  for (auto& t : tasks) t.join();
  std::map<std::string, int> seen;
  for (const auto& ids : BulkIds()) {
    EXPECT_FALSE(ids.empty());
    for (const auto& id : ids) ++seen[id];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTasks * kPerTask));
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(os_.DocumentCount("reporting_fileinfo"), static_cast<size_t>(kTasks * kPerTask));
}

TEST_F(BulkTest, SizeFlushWaitsForARunningFlush) {
  std::promise<void> entered, release;
  auto releasedFuture = release.get_future().share();
  int calls = 0;
  OSBulkRequest b(
      [&](const OSBulkResponse&) {
        if (++calls == 1) {
          entered.set_value();
          releasedFuture.wait();
        }
        return errors::Error{};
      },
      30s, 30);
  b.Add(Upsert("a"), 1);
  std::thread timed([&] { EXPECT_EQ(b.FlushToES().DeliveredOffset, 1); });
  entered.get_future().wait();  // the first flush is inside its processor
  b.Add(Upsert("b"), 2);
  std::thread sized([&] { EXPECT_EQ(b.FlushToES().DeliveredOffset, 2); });
  // The second flush waits: nothing of it reaches the cluster while the first is running.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Bulks().size(), 1u);
  EXPECT_EQ(b.Len(), 1u);
  release.set_value();
  timed.join();
  sized.join();
  EXPECT_EQ(BulkIds(), Ids_({{"a"}, {"b"}}));
}

TEST_F(BulkTest, QueueIsBounded) {
  OSBulkRequest b(proc_.Fn(), 30s, 30, /*maxQueued=*/3);
  std::vector<int> counts;
  for (const char* id : {"a", "b", "c", "d", "e"}) counts.push_back(b.Add(Upsert(id)));
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 3, 3}));
  EXPECT_EQ(Ids(b.Body()), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(logs_.Count("error",
                        "***Varnix***: Bulk queue exceeded 3 requests, dropped the 1 "
                        "oldest"),
            2);

  // Pairs put back after a failure count too: the oldest go first.
  for (const char* id : {"a", "b", "c"}) b.Add(Upsert(id));
  logs_.Clear();
  os_.SetDelay(300ms);
  os_.FailNextRequests(1, 503, "{}", "/_bulk");
  std::thread flush([&] { EXPECT_TRUE(IsStatus(b.FlushToES().Err, 503)); });
  ASSERT_TRUE(os_.WaitForRequests(2, 10s));  // the probe and the bulk request
  b.Add(Upsert("d"));
  b.Add(Upsert("e"));
  flush.join();
  os_.ClearFaults();
  EXPECT_EQ(Ids(b.Body()), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(logs_.Count("error",
                        "***Varnix***: Bulk queue exceeded 3 requests, dropped the 2 "
                        "oldest"),
            1);
}

}  // namespace
}  // namespace varnix::analytics
