// The bulk batcher against the OpenSearch stand-in over real HTTP.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "microservices/common/analytics/bulkRequests.h"
#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix::analytics {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Upsert;

// A caller's hand-off of the queue: it waits for room (back-pressure, which never waits on the
// batcher's loop), then asks for a flight and returns at once. False when the control's stop
// came first: nothing is asked then.
bool Hand(OSBulkRequest& b, const FlushControl& control = {}, FlushHook onDone = {}) {
  if (!b.AwaitRoom(control.stop, control.deadline)) return false;
  b.Flush(control, std::move(onDone));
  return true;
}

// Records the answers it is given; fails when an answer reports item failures.
struct Processor {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OSBulkResponse> seen;
  std::function<Outcome(const OSBulkResponse&)> result = [](const OSBulkResponse& r) {
    std::string text;
    for (const auto& item : r.Items) {
      if (ItemStatus(item) >= 300) text += "item failed with " + std::to_string(ItemStatus(item));
    }
    return text.empty() ? Outcome::Done() : Outcome::Refused(text);
  };
  ResponseProcessorFn Fn() {
    return [this](const OSBulkResponse& r, const BulkFlight&) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      cv.notify_all();
      return result(r);
    };
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
  }
};

// Outcomes told to the hooks of flights.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outcome> seen;
  FlushHook Hook() {
    return [this](const Outcome& r) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      cv.notify_all();
    };
  }
  std::vector<Outcome> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
  }
};

// Records what a batcher counts.
struct Counted : BulkCounters {
  std::mutex mu;
  std::vector<int64_t> held;
  void Held(int64_t status) override {
    std::lock_guard lock(mu);
    held.push_back(status);
  }
  std::vector<int64_t> HeldStatuses() {
    std::lock_guard lock(mu);
    return held;
  }
};

class BulkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(os_.Start(), nullptr);
    OSConn.ResetForTest();
    OSConn.SetConfig({os_.HostPort(), false});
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
  // Messages whose pairs the tests queue; offsets must rise within one tracker.
  offsets::Tracker tracker_;
};

TEST_F(BulkTest, AddCountsAndRefusesEmptyIds) {
  OSBulkRequest b(proc_.Fn(), 30s, /*maxSize=*/0);  // no flight at size: only counting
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

TEST_F(BulkTest, FlushDeliversQueueInOrderAndReleasesHolds) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"), tracker_.Begin(5));
  b.Add(Upsert("b"), tracker_.Begin(7));
  b.Add(Upsert("c"));
  b.Add(Upsert("d"), tracker_.Begin(9));
  EXPECT_EQ(tracker_.Pending(), 3u);
  Outcome r = FlushOnce(b);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_FALSE(r.transient()) << r.text();
  EXPECT_EQ(tracker_.Position(), 9);
  EXPECT_EQ(tracker_.Pending(), 0u);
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
}

TEST_F(BulkTest, EmptyQueueSendsNothing) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  Outcome r = FlushOnce(b);
  EXPECT_TRUE(r.ok()) << r.text();
  EXPECT_FALSE(r.transient()) << r.text();
  EXPECT_TRUE(os_.RequestLog().empty());  // not even a probe
  EXPECT_EQ(proc_.Calls(), 0u);
}

TEST_F(BulkTest, TimerFlushesOnlyAQueueHoldingSomething) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outcome> timed;
  auto b = NewOSBulkRequest(proc_.Fn(), 30s, 30, [&](const Outcome& r) {
    std::lock_guard lock(mu);
    timed.push_back(r);
    cv.notify_all();
  });
  ASSERT_TRUE(b->StoreLoop().WaitForSleeping(1));
  clock.Advance(30s);  // empty queue: nothing sent, nothing logged
  clock.Advance(30s);
  b->Add(Upsert("x"), tracker_.Begin(41));
  ASSERT_TRUE(b->StoreLoop().WaitForSleeping(1));
  clock.Advance(30s);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !timed.empty(); }));
    EXPECT_TRUE(timed[0].ok()) << timed[0].text();
    EXPECT_EQ(tracker_.Position(), 41);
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
  std::promise<Outcome> got;
  auto b = NewOSBulkRequest(proc_.Fn(), 30s, 30, [&](const Outcome& r) { got.set_value(r); });
  os_.FailNextRequests(1, 400, R"({"error":"bad"})", "/_bulk");
  b->Add(Upsert("x"), tracker_.Begin(1));
  ASSERT_TRUE(b->StoreLoop().WaitForSleeping(1));
  clock.Advance(30s);
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const Outcome r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.refused()) << "a 400 will never succeed";
  EXPECT_EQ(r.status(), 400);
  b.reset();
  EXPECT_EQ(tracker_.Position(), 1) << "refused for good: the message is done";
  EXPECT_EQ(logs_.Count("error", "***Varnix***: Error reading response from open search : " +
                                     r.text() + " "),
            1);
  EXPECT_EQ(logs_.Count("error", "***Varnix***: Error sending bulk request to open search : " +
                                     r.text() + " "),
            1);
}

TEST_F(BulkTest, QueueKeptWhileNoAddressAnswers) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"), tracker_.Begin(1));
  ASSERT_TRUE(FlushOnce(b).ok());
  b.Add(Upsert("c"), tracker_.Begin(2));
  b.Add(Upsert("d"), tracker_.Begin(3));
  os_.StopListener();
  clock.Advance(61s);  // the last success is stale: the flush probes, and the probe fails
  logs_.Clear();
  Outcome r = FlushOnce(b);
  // No address answered: no status, and worth trying again.
  ASSERT_TRUE(r.transient()) << r.text();
  EXPECT_EQ(r.status(), 0);
  EXPECT_FALSE(r.text().empty());
  EXPECT_EQ(b.Len(), 2u);
  // The request is made only once a host answered: the pairs never left the queue.
  EXPECT_EQ(logs_.CountContaining("error", "queued again"), 0);
  EXPECT_EQ(tracker_.Position(), 1);
  ASSERT_EQ(os_.RestartListener(), nullptr);
  b.Add(Upsert("e"), tracker_.Begin(4));
  r = FlushOnce(b);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(tracker_.Position(), 4);
  EXPECT_EQ(BulkIds(), Ids_({{"a"}, {"c", "d", "e"}}));
}

TEST_F(BulkTest, NoAnswerPutsPairsBackAheadOfNewOnes) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  ASSERT_EQ(OSConn.SetOSURIHost(), nullptr);  // fresh: the next flush does not probe
  b.Add(Upsert("a"), tracker_.Begin(1));
  b.Add(Upsert("b"), tracker_.Begin(2));
  os_.StopListener();
  Outcome r = FlushOnce(b);
  // The transport failed: no status, and worth trying again.
  ASSERT_TRUE(r.transient()) << r.text();
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(b.Len(), 2u);
  EXPECT_EQ(tracker_.Pending(), 2u);
  b.Add(Upsert("c"), tracker_.Begin(3));
  ASSERT_EQ(os_.RestartListener(), nullptr);
  r = FlushOnce(b);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(tracker_.Position(), 3);
  EXPECT_EQ(BulkIds(), Ids_({{"a", "b", "c"}}));
  EXPECT_EQ(proc_.Calls(), 1u);
}

TEST_F(BulkTest, StatusesForTheWholeRequestKeepThePairs) {
  struct Case {
    int status;
    bool operatorMustAct;  // not a passing state of the cluster: told as such and counted
  } cases[] = {{503, false}, {500, false}, {429, false}, {401, true}, {403, true},
               {404, true},  {408, true},  {409, true},  {413, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    os_.ClearRequestLog();
    logs_.Clear();
    offsets::Tracker t;
    OSBulkRequest b(proc_.Fn(), 30s, 30);
    auto counted = std::make_shared<Counted>();
    b.SetCounters(counted);
    b.Add(Upsert("p"), t.Begin(10));
    b.Add(Upsert("q"), t.Begin(11));
    os_.FailNextRequests(1, c.status, R"({"error":"injected"})", "/_bulk");
    Outcome r = FlushOnce(b);
    EXPECT_EQ(r.status(), c.status) << r.text();
    EXPECT_TRUE(r.transient()) << r.text();
    EXPECT_EQ(b.Len(), 2u);
    // Nothing may be committed past pairs that are still to be delivered.
    EXPECT_EQ(t.Position(), std::nullopt);
    EXPECT_EQ(
        logs_.CountContaining(
            "error", "***Varnix***: Open search refused a bulk request of 2 requests with status " +
                         std::to_string(c.status) +
                         ", the requests are kept and sent again: an operator must check"),
        c.operatorMustAct ? 1 : 0);
    EXPECT_EQ(counted->HeldStatuses(),
              c.operatorMustAct ? std::vector<int64_t>{c.status} : std::vector<int64_t>{});
    r = FlushOnce(b);
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(t.Position(), 11);
    EXPECT_EQ(BulkIds(), Ids_({{"p", "q"}, {"p", "q"}}));
  }
  EXPECT_EQ(proc_.Calls(), std::size(cases));  // only the answers that decoded
}

// An upsert whose action names no index: the stand-in, like the cluster, refuses the whole bulk
// request with 400 when it carries one.
OSUpsertRequest Unindexed(const std::string& id) {
  return OSUpsertRequest{"", id, R"({"fileid":")" + id + R"("})", R"(["fileid"])"};
}

TEST_F(BulkTest, ARequestRefusedWith400IsSplitUntilTheRefusedPairsStandAlone) {
  struct Case {
    std::string name;
    std::set<std::string> refused;  // of a..e
    bool injected400;               // one 400 the stand-in gives whatever the pairs
    Ids_ requests;                  // when the sequence matters to the case
  } cases[] = {
      {"one in the middle",
       {"c"},
       false,
       {{"a", "b", "c", "d", "e"}, {"a", "b"}, {"c", "d", "e"}, {"c"}, {"d", "e"}}},
      {"the first and the last",
       {"a", "e"},
       false,
       {{"a", "b", "c", "d", "e"},
        {"a", "b"},
        {"a"},
        {"b"},
        {"c", "d", "e"},
        {"c"},
        {"d", "e"},
        {"d"},
        {"e"}}},
      {"all", {"a", "b", "c", "d", "e"}, false, {}},
      {"none: a 400 that passes",
       {},
       true,
       {{"a", "b", "c", "d", "e"}, {"a", "b"}, {"c", "d", "e"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.ClearRequestLog();
    os_.ResetStore();
    logs_.Clear();
    offsets::Tracker t;
    OSBulkRequest b(proc_.Fn(), 30s, 30);
    int64_t offset = 0;
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      b.Add(c.refused.count(id) ? Unindexed(id) : Upsert(id), t.Begin(++offset));
    }
    if (c.injected400) os_.FailNextRequests(1, 400, R"({"error":"injected"})", "/_bulk");
    const Outcome r = FlushOnce(b);
    EXPECT_FALSE(r.transient()) << r.text();
    EXPECT_EQ(b.Len(), 0u);
    // Every pair was delivered or refused for good: the messages are all done.
    EXPECT_EQ(t.Position(), 5);
    EXPECT_EQ(t.Lost(), 0u);
    if (c.refused.empty()) {
      EXPECT_TRUE(r.ok()) << r.text();
    } else {
      EXPECT_TRUE(r.refused()) << r.text();
      EXPECT_EQ(r.status(), 400);
    }
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      EXPECT_EQ(os_.GetDocument("reporting_fileinfo", id).has_value(), !c.refused.count(id)) << id;
    }
    EXPECT_EQ(logs_.CountContaining(
                  "error",
                  "***Varnix***: Open search refused a bulk request with status 400, dropped : "),
              static_cast<int>(c.refused.size()));
    EXPECT_EQ(logs_.CountContaining("error", "queued again"), 0);
    if (!c.requests.empty()) {
      EXPECT_EQ(BulkIds(), c.requests);
    }
    // Each pair travels in at most one request per halving.
    EXPECT_LE(Bulks().size(), 9u);
  }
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
    offsets::Tracker t;
    OSBulkRequest b(proc_.Fn(), 30s, 30);
    b.Add(Upsert("p"), t.Begin(1));
    os_.FailNextRequests(1, 200, c.body, "/_bulk");
    Outcome r = FlushOnce(b);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.transient()) << r.text();
    EXPECT_EQ(t.Position(), 1) << "refused for good: logged and let go";
    EXPECT_TRUE(r.text().starts_with(c.errorPrefix)) << r.text();
    EXPECT_EQ(logs_.CountContaining("error", c.line), 1);
    EXPECT_EQ(b.Len(), 0u);
  }
  EXPECT_EQ(proc_.Calls(), 0u);  // the processor never saw these answers
}

TEST_F(BulkTest, OnlyItemsRejectedUnderLoadGoBack) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"), tracker_.Begin(1));
  b.Add(Upsert("b"), tracker_.Begin(2));
  b.Add(Upsert("c"), tracker_.Begin(3));
  os_.FailNextBulkItems(1, 429, "es_rejected_execution_exception");
  Outcome r = FlushOnce(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.transient()) << r.text();
  EXPECT_EQ(tracker_.Position(), std::nullopt) << "a's item is to be sent again";
  EXPECT_EQ(r.text(), "item failed with 429");  // the processor's report
  EXPECT_EQ(logs_.Count("error",
                        "***Varnix***: Error processing bulk response : item failed "
                        "with 429 "),
            1);
  ASSERT_EQ(proc_.Calls(), 1u);
  EXPECT_TRUE(proc_.seen[0].Errors);
  EXPECT_EQ(ItemStatus(proc_.seen[0].Items[0]), 429);
  ASSERT_EQ(b.Len(), 1u);
  r = FlushOnce(b);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(tracker_.Position(), 3);
  EXPECT_EQ(BulkIds(), Ids_({{"a", "b", "c"}, {"a"}}));
  EXPECT_EQ(os_.DocumentCount("reporting_fileinfo"), 3u);

  // Items refused for good (a mapping error) are not sent again.
  os_.ClearRequestLog();
  b.Add(Upsert("d"), tracker_.Begin(4));
  b.Add(Upsert("e"), tracker_.Begin(5));
  os_.FailNextBulkItems(1, 400, "mapper_parsing_exception");
  r = FlushOnce(b);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.transient()) << r.text();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(tracker_.Position(), 5);

  // A processor that lets a rejected item pass does not make the flush a success.
  proc_.result = [](const OSBulkResponse&) { return Outcome::Done(); };
  b.Add(Upsert("f"), tracker_.Begin(6));
  os_.FailNextBulkItems(1, 503, "unavailable_shards_exception");
  r = FlushOnce(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.transient()) << r.text();
  EXPECT_EQ(tracker_.Position(), 5);
  EXPECT_EQ(r.text(), "***Varnix***: 1 bulk items were rejected and queued again");
  EXPECT_EQ(b.Len(), 1u);
}

// An item rejected under load goes back with the later items of its document from the same
// request, delivered or not, so that the older state is not the one that lands last.
TEST_F(BulkTest, ARejectedItemGoesBackWithTheLaterUpdatesOfItsDocument) {
  const auto version = [](const std::string& id, int v) {
    return OSUpsertRequest{"reporting_fileinfo", id,
                           R"({"fileid":")" + id + R"(","v":)" + std::to_string(v) + "}",
                           R"(["fileid"])"};
  };
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(version("a", 1), tracker_.Begin(1));
  b.Add(version("b", 1), tracker_.Begin(2));
  b.Add(version("a", 2), tracker_.Begin(3));
  b.Add(version("c", 1), tracker_.Begin(4));
  os_.FailNextBulkItems(1, 429, "es_rejected_execution_exception");
  Outcome r = FlushOnce(b);
  EXPECT_TRUE(r.transient()) << r.text();
  EXPECT_EQ(b.Len(), 2u);
  // b's message is done, but a's first update and everything after it wait.
  EXPECT_EQ(tracker_.Position(), std::nullopt);
  r = FlushOnce(b);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(BulkIds(), Ids_({{"a", "b", "a", "c"}, {"a", "a"}}));
  EXPECT_EQ(tracker_.Position(), 4);
  const auto doc = os_.GetDocument("reporting_fileinfo", "a");
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->find(R"("v":2)"), std::string::npos) << *doc;
}

// Updates of one document made on different conditions name the same document: a rejected
// one goes back with the later ones, which only apply after it.
TEST_F(BulkTest, ConditionalUpdatesOfADocumentGoBackTogether) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"));
  ASSERT_TRUE(FlushOnce(b).ok());
  const auto at = [](int64_t seqNo, const std::string& doc) {
    return OSConditionalUpdateRequest{"reporting_fileinfo", "a", doc, SeqNoTerm{seqNo, 1},
                                      R"(["fileid"])"};
  };
  os_.ClearRequestLog();
  b.Add(at(0, R"({"v":1})"), tracker_.Begin(1));
  b.Add(Upsert("b"), tracker_.Begin(2));
  // Sequence numbers count the writes of the whole shard: b's upsert takes 1, a's first
  // update 2.
  b.Add(at(2, R"({"v":2})"), tracker_.Begin(3));
  os_.FailNextBulkItems(1, 429, "es_rejected_execution_exception");
  EXPECT_TRUE(FlushOnce(b).transient());
  ASSERT_TRUE(FlushOnce(b).ok());
  EXPECT_EQ(BulkIds(), Ids_({{"a", "b", "a"}, {"a", "a"}}));
  EXPECT_EQ(tracker_.Position(), 3);
  EXPECT_EQ(os_.GetDocument("reporting_fileinfo", "a"), R"({"fileid":"a","v":2})");
}

// A failed item the processor settles itself is not refused for good by the batcher: its
// message waits for the processor's copy of the hold. Other failed items are refused.
TEST_F(BulkTest, AFailedItemTheProcessorTakesOverIsNotRefused) {
  std::vector<int64_t> refused;
  tracker_.SetRefusalHook([&refused](int64_t offset) { refused.push_back(offset); });
  std::vector<offsets::Hold> kept;
  OSBulkRequest b(
      [&kept](const OSBulkResponse& resp, const BulkFlight& flight) {
        EXPECT_EQ(ItemStatus(resp.Items[0]), 409);
        kept.push_back(flight.holds[0]);
        flight.takeOver(0);
        return Outcome::Done();
      },
      30s, 30);
  b.Add(Upsert("a"), tracker_.Begin(1));
  b.Add(Upsert("b"), tracker_.Begin(2));
  b.Add(Upsert("c"), tracker_.Begin(3));
  os_.FailNextBulkItems(2, 409, "version_conflict_engine_exception");
  const Outcome r = FlushOnce(b);
  EXPECT_TRUE(r.ok()) << r.text();
  EXPECT_FALSE(r.transient()) << r.text();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(tracker_.Position(), std::nullopt) << "a's message waits for the processor";
  EXPECT_EQ(refused, std::vector<int64_t>{2});
  kept.clear();
  EXPECT_EQ(tracker_.Position(), 3);
  EXPECT_EQ(refused, std::vector<int64_t>{2}) << "a was delivered by the processor, not refused";
}

TEST_F(BulkTest, ProcessorOutcomes) {
  struct Case {
    std::string name;
    Outcome result;
    bool ok;
  } cases[] = {
      {"no error", Outcome::Done(), true},
      {"an error with empty text counts as success", Outcome::Refused(""), true},
      {"an error", Outcome::Refused("ES File x not found"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    int calls = 0;
    offsets::Tracker t;
    OSBulkRequest b(
        [&](const OSBulkResponse&, const BulkFlight& flight) {
          ++calls;
          EXPECT_EQ(flight.holds.size(), 1u);
          EXPECT_EQ(flight.holds[0].Offset(), 8);
          return c.result;
        },
        30s, 30);
    b.Add(Upsert("p"), t.Begin(8));
    Outcome r = FlushOnce(b);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(b.Len(), 0u);  // never sent again: the cluster accepted it
    EXPECT_FALSE(r.transient()) << r.text();
    EXPECT_EQ(t.Position(), 8);
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.text();
    } else {
      EXPECT_TRUE(r.refused());
      EXPECT_EQ(r.text(), c.result.text());
      EXPECT_TRUE(logs_.Has(
          "error", "***Varnix***: Error processing bulk response : " + c.result.text() + " "));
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
        if (b.Add(Upsert("t" + std::to_string(t) + "-" + std::to_string(i))) >= b.MaxSize) {
          (void)FlushOnce(b);  // the count of pairs delivered is checked at the end
        }
      }
      (void)FlushOnce(b);  // the count of pairs delivered is checked at the end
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
      [&](const OSBulkResponse&, const BulkFlight&) {
        if (++calls == 1) {
          entered.set_value();
          releasedFuture.wait();
        }
        return Outcome::Done();
      },
      30s, 30);
  Outcomes outcomes;
  b.Add(Upsert("a"));
  b.Flush({}, outcomes.Hook());
  entered.get_future().wait();  // the first flush is inside its processor
  b.Add(Upsert("b"));
  // Asked while the first one runs: nothing of it reaches the cluster before the first ended.
  b.Flush({}, outcomes.Hook());
  EXPECT_EQ(Bulks().size(), 1u);
  EXPECT_EQ(b.Len(), 1u);
  release.set_value();
  ASSERT_TRUE(outcomes.WaitFor(2));
  for (const auto& r : outcomes.Seen()) EXPECT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(BulkIds(), Ids_({{"a"}, {"b"}}));
}

TEST_F(BulkTest, QueueIsBounded) {
  OSBulkRequest b(proc_.Fn(), 30s, 30, /*maxQueued=*/3);
  std::vector<int> counts;
  int64_t offset = 0;
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    counts.push_back(b.Add(Upsert(id), tracker_.Begin(++offset)));
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 3, 3}));
  // The dropped pairs never reach the cluster: their messages are never committed past.
  EXPECT_EQ(tracker_.Lost(), 2u);
  EXPECT_EQ(Ids(b.Body()), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(tracker_.Position(), std::nullopt);
  EXPECT_EQ(logs_.Count("error",
                        "***Varnix***: Bulk queue exceeded 3 requests, dropped the 1 "
                        "oldest"),
            2);

  // Pairs put back after a failure count too: the oldest go first.
  for (const char* id : {"a", "b", "c"}) b.Add(Upsert(id));
  logs_.Clear();
  os_.SetDelay(300ms);
  os_.FailNextRequests(1, 503, "{}", "/_bulk");
  std::thread flush([&] { EXPECT_EQ(FlushOnce(b).status(), 503); });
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

TEST_F(BulkTest, AnswerThatDoesNotAccountForEveryItemSendsThemAgain) {
  const std::string oneItem =
      R"({"took":1,"errors":false,"items":[{"update":{"_index":"reporting_fileinfo","_id":"p",)"
      R"("result":"updated","status":200,"get":{"found":true,"_source":{"fileid":"p"}}}}]})";
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"no items", R"({"took":1,"errors":false})"},
      {"empty items", R"({"took":1,"errors":false,"items":[]})"},
      {"fewer items than requests", oneItem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    os_.ClearRequestLog();
    offsets::Tracker t;
    OSBulkRequest b(proc_.Fn(), 30s, 30);
    b.Add(Upsert("p"), t.Begin(1));
    b.Add(Upsert("q"), t.Begin(2));
    os_.FailNextRequests(1, 200, c.body, "/_bulk");
    Outcome r = FlushOnce(b);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.transient()) << r.text();
    EXPECT_EQ(b.Len(), 2u);
    EXPECT_EQ(t.Position(), std::nullopt) << "nothing may be committed past unanswered items";
    EXPECT_EQ(logs_.CountContaining("error", "requests, sending them again"), 1);
    r = FlushOnce(b);
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(t.Position(), 2);
    EXPECT_EQ(BulkIds(), Ids_({{"p", "q"}, {"p", "q"}}));
  }
}

TEST_F(BulkTest, LongQueueGoesOutAsSeveralRequestsInOrder) {
  OSBulkRequest b(proc_.Fn(), 30s, /*maxSize=*/0);
  constexpr int kPairs = 2500;
  for (int i = 0; i < kPairs; ++i) b.Add(Upsert("f" + std::to_string(i)), tracker_.Begin(i));
  Outcome r = FlushOnce(b);
  ASSERT_TRUE(r.ok()) << r.text();
  const auto bulks = BulkIds();
  ASSERT_EQ(bulks.size(), 3u);
  EXPECT_EQ(bulks[0].size(), kMaxBulkPairs);
  EXPECT_EQ(bulks[1].size(), kMaxBulkPairs);
  EXPECT_EQ(bulks[2].size(), 500u);
  EXPECT_EQ(bulks[0].front(), "f0");
  EXPECT_EQ(bulks[1].front(), "f1000");
  EXPECT_EQ(bulks[2].back(), "f2499");
  EXPECT_EQ(tracker_.Position(), kPairs - 1);

  // The byte bound: documents of 1 MiB go out ten at most to a request.
  os_.ClearRequestLog();
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 12; ++i) {
    b.Add(OSUpsertRequest{"reporting_fileinfo", "big" + std::to_string(i),
                          R"({"fullpath":")" + big + R"("})", ""});
  }
  ASSERT_TRUE(FlushOnce(b).ok());
  size_t pairs = 0;
  for (const auto& req : Bulks()) {
    EXPECT_LE(req.body.size(), kMaxBulkBytes);
    pairs += Ids(req.body).size();
  }
  EXPECT_EQ(pairs, 12u);
  EXPECT_GE(Bulks().size(), 2u);
}

TEST_F(BulkTest, LaterRequestsWaitWhileAnEarlierOneIsSentAgain) {
  OSBulkRequest b(proc_.Fn(), 30s, /*maxSize=*/0);
  for (int i = 0; i < 1500; ++i) b.Add(Upsert("f" + std::to_string(i)), tracker_.Begin(i));
  os_.FailNextRequests(1, 503, "{}", "/_bulk");
  Outcome r = FlushOnce(b);
  EXPECT_TRUE(r.transient()) << r.text();
  // The first request failed: the second was not sent ahead of it.
  EXPECT_EQ(Bulks().size(), 1u);
  EXPECT_EQ(b.Len(), 1500u);
  ASSERT_TRUE(FlushOnce(b).ok());
  const auto bulks = BulkIds();
  ASSERT_EQ(bulks.size(), 3u);
  EXPECT_EQ(bulks[1].front(), "f0");
  EXPECT_EQ(bulks[2].front(), "f1000");
}

// An attempt of 1,500 pairs goes out as two requests. Its failure line names the latest failure
// of its requests, except that items sent again under load keep an earlier failure's text.
TEST_F(BulkTest, AnAttemptOfSeveralRequestsTellsTheFailureThatCounts) {
  constexpr std::string_view kFormat = "caller: flush failed : %s ";
  struct Case {
    std::string name;
    bool firstRefused;   // the processor refuses the first answer
    int rejected;        // items of the second request (of 500) rejected under load
    bool secondRefused;  // the processor refuses the second answer
    std::string told;
  } cases[] = {
      {"items sent again alone", false, 500, false,
       "***Varnix***: 500 bulk items were rejected and queued again"},
      {"all items sent again after a refusal", true, 500, false, "first refused"},
      {"some items sent again after a refusal", true, 250, false, "first refused"},
      {"a refusal with some items sent again", true, 250, true, "second refused"},
      {"a refusal with all items sent again", true, 500, true, "second refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    os_.ClearRequestLog();
    int calls = 0;  // on the loop only
    OSBulkRequest b(
        [&](const OSBulkResponse&, const BulkFlight&) {
          const bool refuse = ++calls == 1 ? c.firstRefused : c.secondRefused;
          return refuse ? Outcome::Refused(calls == 1 ? "first refused" : "second refused")
                        : Outcome::Done();
        },
        30s, /*maxSize=*/0);
    for (int i = 0; i < 1000; ++i) b.Add(Upsert("f" + std::to_string(i)));
    for (int i = 0; i < 500; ++i) {
      b.Add(OSUpsertRequest{"later", "l" + std::to_string(i), R"({"n":1})", R"(["n"])"});
    }
    os_.FailNextBulkItems(c.rejected, 429, "es_rejected_execution_exception", "later");
    FlushControl control;
    control.failureFormat = kFormat;
    const Outcome r = FlushOnce(b, control);
    EXPECT_EQ(Bulks().size(), 2u);
    EXPECT_TRUE(r.transient()) << r.text();
    EXPECT_EQ(r.text(), c.told);
    EXPECT_EQ(logs_.CountContaining("error", "caller: flush failed : "), 1);
    EXPECT_EQ(logs_.Count("error", "caller: flush failed : " + c.told + " "), 1);
    EXPECT_EQ(b.Len(), static_cast<size_t>(c.rejected));
  }
}

TEST_F(BulkTest, FlushAndWaitWaitsLongerAfterEachFailure) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"), tracker_.Begin(1));
  os_.FailNextRequests(3, 503, "{}", "/_bulk");
  std::promise<Outcome> done;
  std::jthread flusher([&] { done.set_value(FlushAndWait(b)); });
  auto fut = done.get_future();
  size_t attempts = 0;
  for (int pause : {1, 2, 4}) {
    // The attempt has been answered and its pause has begun.
    ++attempts;
    ASSERT_TRUE(os_.WaitForRequests(attempts + 1, 10s));  // the probe, then the attempts
    ASSERT_TRUE(b.StoreLoop().WaitForSleeping(1));
    ASSERT_EQ(Bulks().size(), attempts);
    EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);
    clock.Advance(std::chrono::seconds(pause));
  }
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const Outcome r = fut.get();
  EXPECT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(tracker_.Position(), 1);
  EXPECT_EQ(Bulks().size(), 4u);
  for (const char* pause : {"1s", "2s", "4s"}) {
    EXPECT_EQ(logs_.CountContaining(
                  "error", std::string("***Varnix***: Bulk requests not taken by open search, "
                                       "sending them again in ") +
                               pause + " : "),
              1);
  }
}

TEST_F(BulkTest, FlushAndWaitGivesUpWhenStoppedAndKeepsThePairs) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"), tracker_.Begin(1));
  os_.FailNextBulkItems(1000, 429, "es_rejected_execution_exception");
  std::stop_source stop;
  std::promise<Outcome> done;
  std::jthread flusher([&] { done.set_value(FlushAndWait(b, {stop.get_token(), {}, {}})); });
  ASSERT_TRUE(b.StoreLoop().WaitForSleeping(1));
  stop.request_stop();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const Outcome r = fut.get();
  EXPECT_TRUE(r.cancelled());
  ASSERT_TRUE(b.WaitHanded());
  EXPECT_EQ(b.Len(), 1u);
  EXPECT_EQ(tracker_.Position(), std::nullopt);
  os_.ClearFaults();

  // A deadline already passed sends nothing at all.
  os_.ClearRequestLog();
  const Outcome late = FlushOnce(b, {{}, clock.MonoNow(), {}});
  EXPECT_TRUE(late.cancelled());
  ASSERT_TRUE(b.WaitHanded());
  EXPECT_TRUE(os_.RequestLog().empty());
  EXPECT_EQ(b.Len(), 1u);
}

// A processor that holds each answer until the test lets it go, so that a flush stays in flight
// for as long as a test needs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int allowed = 0;
  ResponseProcessorFn Fn() {
    return [this](const OSBulkResponse&, const BulkFlight&) {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return allowed >= entered; });
      return Outcome::Done();
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  void Allow(int n) {
    std::lock_guard lock(mu);
    allowed = n;
    cv.notify_all();
  }
};

// Group commit: hand-offs made while a flush travels return at once, and everything they
// queued goes out in one request as soon as that flush has been answered.
TEST_F(BulkTest, HandOffsWhileAFlushTravelsGoOutTogetherInTheNextRequest) {
  Gate gate;
  Outcomes outcomes;
  OSBulkRequest b(gate.Fn(), 30s, /*maxSize=*/0);  // the flights are the hand-offs
  int64_t offset = 0;
  std::vector<std::string> first;
  std::vector<std::string> later;
  const auto queue = [&](std::vector<std::string>& ids, const std::string& prefix) {
    for (int i = 1; i <= 30; ++i) {
      ids.push_back(prefix + std::to_string(i));
      b.Add(Upsert(ids.back()), tracker_.Begin(++offset));
    }
  };
  queue(first, "a");
  EXPECT_EQ(b.Unhanded(), 30u);
  // The first batch is handed at once; its answer is held in the processor.
  ASSERT_TRUE(Hand(b, {}, outcomes.Hook()));
  EXPECT_EQ(b.Unhanded(), 0u);
  ASSERT_TRUE(gate.WaitEntered(1));

  // Two more batches are handed while it travels; neither waits.
  for (const char* prefix : {"b", "c"}) {
    queue(later, prefix);
    EXPECT_EQ(b.Unhanded(), 30u);
    ASSERT_TRUE(Hand(b, {}, outcomes.Hook()));
    EXPECT_EQ(b.Unhanded(), 0u);
  }
  EXPECT_EQ(b.Len(), 60u);
  EXPECT_EQ(Bulks().size(), 1u);
  EXPECT_EQ(tracker_.Position(), std::nullopt);

  gate.Allow(2);
  ASSERT_TRUE(b.WaitHanded());
  EXPECT_EQ(BulkIds(), (Ids_{first, later}));
  // One request for the first hand-off, one for the two that joined; every hand-off is told.
  const auto seen = outcomes.Seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(tracker_.Position(), 90);
  EXPECT_EQ(b.Len(), 0u);
}

// With nothing in flight a hand-off carries the pairs queued when it was made, so a quiet
// stream sends the batches it filled, one request each.
TEST_F(BulkTest, AHandOffWithNothingInFlightCarriesItsOwnBatch) {
  Gate gate;
  Outcomes outcomes;
  OSBulkRequest b(gate.Fn(), 30s, 30);
  for (int i = 1; i <= 3; ++i) b.Add(Upsert("a" + std::to_string(i)), tracker_.Begin(i));
  ASSERT_TRUE(Hand(b, {}, outcomes.Hook()));
  // Queued after the hand-off, before the sender took it: not part of it.
  b.Add(Upsert("late"), tracker_.Begin(4));
  gate.Allow(1);
  ASSERT_TRUE(b.WaitHanded());
  EXPECT_EQ(BulkIds(), (Ids_{{"a1", "a2", "a3"}}));
  EXPECT_EQ(b.Len(), 1u);
  EXPECT_EQ(tracker_.Position(), 3);
}

// A slot kept for an update whose content comes later holds its place: nothing behind it goes
// out before it, a flush on the loop waits for it, and one given up lets the rest go on.
TEST_F(BulkTest, AKeptSlotHoldsItsPlaceUntilFilledOrGivenUp) {
  const auto named = [](const std::string& id, const std::string& name) {
    return OSUpsertRequest{"reporting_fileinfo", id, R"({"name":")" + name + R"("})", ""};
  };
  struct Case {
    const char* what;
    bool fill;
    Ids_ want;         // the bulk requests, in order
    const char* name;  // the document "s" as it ends
    int64_t position;  // where the tracker stands
  };
  const Case cases[] = {
      {"filled", true, {{"a"}, {"s", "s"}}, "later", 3},
      {"given up", false, {{"a"}, {"s"}}, "later", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os_.ClearRequestLog();
    offsets::Tracker tracker;
    OSBulkRequest b(proc_.Fn(), 30s, 30);
    b.Add(named("a", "a"), tracker.Begin(1));
    offsets::Hold kept = tracker.Begin(2);
    const OSBulkRequest::SlotID slot = b.Reserve(kept);
    ASSERT_NE(slot, 0u);
    b.Add(named("s", "later"), tracker.Begin(3));
    EXPECT_EQ(b.Len(), 3u);
    EXPECT_EQ(b.Unhanded(), 3u) << "the slot counts towards a full batch";

    // A flight sends what lies before the slot, and leaves the rest queued while it waits for
    // the slot.
    const size_t answered = proc_.Calls();
    ASSERT_TRUE(Hand(b));
    ASSERT_TRUE(proc_.WaitCalls(answered + 1));
    b.StoreLoop().Settle();  // the answer's handling has ended
    EXPECT_EQ(BulkIds(), (Ids_{{"a"}}));
    EXPECT_EQ(b.Len(), 2u);
    EXPECT_EQ(tracker.Position(), 1);

    // Filled (or given up) on another task, the queue goes out in its order.
    std::jthread lookUp([&] {
      if (c.fill) {
        EXPECT_TRUE(b.Fill(slot, named("s", "first")));
      } else {
        kept.Refuse({});
        b.Unreserve(slot);
      }
      kept.Reset();
    });
    lookUp.join();
    ASSERT_TRUE(b.WaitHanded());
    EXPECT_EQ(BulkIds(), c.want);
    EXPECT_EQ(os_.GetDocument("reporting_fileinfo", "s"),
              R"({"name":")" + std::string(c.name) + R"("})");
    EXPECT_EQ(tracker.Position(), c.position);
    EXPECT_EQ(b.Len(), 0u);
    EXPECT_FALSE(b.Fill(slot, named("s", "again"))) << "a slot is filled once";
    os_.ResetStore();
  }
}

// A flush waiting for a slot ends when its owner stops, leaving the queue as it was.
TEST_F(BulkTest, AFlushWaitingForASlotEndsOnStop) {
  offsets::Tracker tracker;
  Outcomes outcomes;
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  offsets::Hold kept = tracker.Begin(1);
  const OSBulkRequest::SlotID slot = b.Reserve(kept);
  b.Add(Upsert("b"), tracker.Begin(2));
  std::stop_source closing;
  ASSERT_TRUE(Hand(b, {closing.get_token(), {}, {}}, outcomes.Hook()));
  closing.request_stop();
  ASSERT_TRUE(b.WaitHanded());
  ASSERT_EQ(outcomes.Seen().size(), 1u);
  EXPECT_TRUE(outcomes.Seen()[0].cancelled());
  EXPECT_TRUE(Bulks().empty());
  EXPECT_EQ(b.Len(), 2u);
  // Filled afterwards, it goes out with the next flush, ahead of what was queued behind it.
  EXPECT_TRUE(b.Fill(slot, Upsert("a")));
  kept.Reset();
  ASSERT_TRUE(FlushOnce(b).ok());
  EXPECT_EQ(BulkIds(), (Ids_{{"a", "b"}}));
  EXPECT_EQ(tracker.Position(), 2);
}

TEST_F(BulkTest, AHandedFlushSentAgainCarriesOnlyItsOwnPairs) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  Outcomes outcomes;
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  int64_t offset = 0;
  for (const char* id : {"a", "b", "c"}) b.Add(Upsert(id), tracker_.Begin(++offset));
  os_.FailNextRequests(1, 503, "{}", "/_bulk");
  ASSERT_TRUE(Hand(b, {}, outcomes.Hook()));
  ASSERT_TRUE(b.StoreLoop().WaitForSleeping(1));
  // Queued while the flush waits to send its pairs again: not part of it.
  b.Add(Upsert("d"), tracker_.Begin(4));
  clock.Advance(1s);
  ASSERT_TRUE(b.WaitHanded());
  EXPECT_EQ(BulkIds(), (Ids_{{"a", "b", "c"}, {"a", "b", "c"}}));
  EXPECT_EQ(b.Len(), 1u);
  EXPECT_EQ(tracker_.Position(), 3);
  ASSERT_EQ(outcomes.Seen().size(), 1u);
  EXPECT_TRUE(outcomes.Seen()[0].ok()) << outcomes.Seen()[0].text();
}

// Back-pressure: while a failing flush keeps its pairs queued, hand-offs go on until the queue
// reaches its bound; from there the caller waits, and nothing is dropped.
TEST_F(BulkTest, AFailingHandedFlushHoldsTheCallerOnceTheQueueReachesItsBound) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  Outcomes outcomes;
  OSBulkRequest b(proc_.Fn(), 30s, 30, kMaxQueuedRequests, /*maxWaiting=*/5);
  for (int i = 1; i <= 3; ++i) b.Add(Upsert("a" + std::to_string(i)), tracker_.Begin(i));
  os_.FailNextBulkItems(1000, 429, "es_rejected_execution_exception");
  std::stop_source closing;
  ASSERT_TRUE(Hand(b, {closing.get_token(), {}, {}}, outcomes.Hook()));
  ASSERT_TRUE(b.StoreLoop().WaitForSleeping(1));
  // Below the bound a hand-off returns at once and joins the next flush.
  b.Add(Upsert("a4"), tracker_.Begin(4));
  ASSERT_TRUE(Hand(b, {closing.get_token(), {}, {}}, outcomes.Hook()));
  for (int i = 5; i <= 6; ++i) b.Add(Upsert("a" + std::to_string(i)), tracker_.Begin(i));
  std::promise<bool> handed;
  std::jthread caller([&] {
    handed.set_value(Hand(b, {closing.get_token(), {}, {}}, outcomes.Hook()));
  });
  auto fut = handed.get_future();
  // However long the store keeps refusing, the caller is held.
  for (int pause : {1, 2, 4}) {
    // The pause ends, the pairs go out again and are refused again, and the next pause begins.
    const size_t seen = os_.RequestLog().size();
    clock.Advance(std::chrono::seconds(pause));
    ASSERT_TRUE(os_.WaitForRequests(seen + 1, 10s));
    ASSERT_TRUE(b.StoreLoop().WaitForSleeping(1));
  }
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(tracker_.Position(), std::nullopt);

  closing.request_stop();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  ASSERT_TRUE(b.WaitHanded());
  // The failing flush ends cut short; the one that was to follow never began.
  const auto seen = outcomes.Seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_TRUE(seen[0].cancelled());
  // Nothing was let go: every pair is still queued and nothing may be committed.
  EXPECT_EQ(b.Len(), 6u);
  EXPECT_EQ(tracker_.Position(), std::nullopt);
}

TEST_F(BulkTest, StopEndsAHandedFlushAndLeavesItsPairsQueued) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  Outcomes outcomes;
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  b.Add(Upsert("a"), tracker_.Begin(1));
  os_.FailNextRequests(1000, 503, "{}", "/_bulk");
  ASSERT_TRUE(Hand(b, {}, outcomes.Hook()));
  ASSERT_TRUE(b.StoreLoop().WaitForSleeping(1));
  b.Stop();
  EXPECT_TRUE(b.WaitHanded(std::stop_token{}));
  ASSERT_EQ(outcomes.Seen().size(), 1u);
  EXPECT_TRUE(outcomes.Seen()[0].cancelled());
  EXPECT_EQ(b.Len(), 1u);
  EXPECT_EQ(tracker_.Position(), std::nullopt);
  // The batcher still works: a later hand-off starts the sender again.
  os_.ClearFaults();
  ASSERT_TRUE(Hand(b, {}, outcomes.Hook()));
  ASSERT_TRUE(b.WaitHanded());
  EXPECT_EQ(tracker_.Position(), 1);
}

TEST_F(BulkTest, ADeliveredLineIsLoggedOnceItsItemSucceeded) {
  OSBulkRequest b(proc_.Fn(), 30s, 30);
  // Formatting verbs in a line are written as they are.
  EXPECT_EQ(b.Add(Upsert("a"), tracker_.Begin(1), "a delivered 100%d %s"), 1);
  EXPECT_EQ(b.Add(Upsert("b"), tracker_.Begin(2), "b delivered"), 2);
  EXPECT_EQ(b.Add(Upsert("c"), tracker_.Begin(3), "c delivered"), 3);
  b.Add(Upsert("d"), tracker_.Begin(4));  // no line
  // a is rejected under load and goes back; b and c are delivered.
  os_.FailNextBulkItems(1, 429, "es_rejected_execution_exception");
  auto Infos = [&] {
    std::vector<std::string> out;
    for (const char* id : {"a", "b", "c"}) {
      const std::string line =
          std::string(id) + (id[0] == 'a' ? " delivered 100%d %s" : " delivered");
      for (int i = logs_.Count("info", line); i > 0; --i) out.push_back(line);
    }
    return out;
  };
  Outcome r = FlushOnce(b);
  EXPECT_TRUE(r.transient()) << r.text();
  EXPECT_EQ(Infos(), (std::vector<std::string>{"b delivered", "c delivered"}));
  EXPECT_EQ(logs_.CountContaining("info", ""), 2) << "the pair without a line logs nothing";

  os_.FailNextBulkItems(1, 400, "mapper_parsing_exception");
  b.Add(Upsert("e"), tracker_.Begin(5), "e delivered");
  logs_.Clear();
  // a goes again and is refused for good this time; e goes through.
  r = FlushOnce(b);
  EXPECT_FALSE(r.transient()) << r.text();
  EXPECT_EQ(logs_.Count("info", "a delivered 100%d %s"), 0);
  EXPECT_EQ(logs_.Count("info", "e delivered"), 1);
  EXPECT_EQ(tracker_.Position(), 5);

  // Delivered after being sent again: logged then, once.
  logs_.Clear();
  b.Add(Upsert("f"), tracker_.Begin(6), "f delivered");
  os_.FailNextRequests(1, 503, "{}", "/_bulk");
  EXPECT_TRUE(FlushOnce(b).transient());
  EXPECT_EQ(logs_.Count("info", "f delivered"), 0);
  ASSERT_TRUE(FlushOnce(b).ok());
  EXPECT_EQ(logs_.Count("info", "f delivered"), 1);
}

TEST_F(BulkTest, EveryFailedAttemptIsToldBeforeItsRetryNotice) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  constexpr std::string_view kFormat = "caller: flush failed : %s ";
  struct Case {
    std::string name;
    bool handed;  // a flight asked for, else a caller waiting for its outcome
  } cases[] = {{"flush and wait", false}, {"handed flush", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    OSBulkRequest b(proc_.Fn(), 30s, 30);
    b.Add(Upsert("a"), tracker_.Begin(c.handed ? 2 : 1));
    os_.FailNextRequests(2, 503, "{}", "/_bulk");
    const FlushControl control{{}, {}, {}, kFormat};
    std::promise<Outcome> done;
    std::jthread flusher;
    if (c.handed) {
      ASSERT_TRUE(Hand(b, control, [&](const Outcome& r) { done.set_value(r); }));
    } else {
      flusher = std::jthread([&] { done.set_value(FlushAndWait(b, control)); });
    }
    auto fut = done.get_future();
    testing::RunWithClock(
        clock, 30s, [&] { fut.wait(); }, nullptr, &b.StoreLoop());
    const Outcome r = fut.get();
    EXPECT_TRUE(r.ok()) << r.text();

    // One line per failed attempt, each before the notice of the attempt that follows it.
    std::vector<char> order;
    for (const auto& l : logs_.Lines()) {
      if (l.find("caller: flush failed : ") != std::string::npos) order.push_back('F');
      if (l.find("sending them again in") != std::string::npos) order.push_back('R');
    }
    EXPECT_EQ(order, (std::vector<char>{'F', 'R', 'F', 'R'}));
    EXPECT_EQ(logs_.Count("error", "caller: flush failed : " +
                                       UnsuccessfulStatusCodeError(503).Error() + " "),
              2);
  }
}

TEST_F(BulkTest, TheTimerTellsEveryFailedAttemptOnce) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  std::promise<Outcome> got;
  auto b = NewOSBulkRequest(proc_.Fn(), 30s, 30, [&](const Outcome& r) { got.set_value(r); });
  os_.FailNextRequests(2, 503, "{}", "/_bulk");
  b->Add(Upsert("x"), tracker_.Begin(1));
  auto fut = got.get_future();
  testing::RunWithClock(
      clock, 1s, [&] { fut.wait(); }, nullptr, &b->StoreLoop());
  const Outcome r = fut.get();
  EXPECT_TRUE(r.ok()) << r.text();
  b.reset();
  EXPECT_EQ(logs_.Count("error", "***Varnix***: Error sending bulk request to open search : " +
                                     UnsuccessfulStatusCodeError(503).Error() + " "),
            2);
  EXPECT_EQ(tracker_.Position(), 1);
}

TEST_F(BulkTest, StopCutsAnExchangeInFlightAndKeepsItsPairs) {
  struct Case {
    std::string name;
    bool handed;  // a handed flush, else one of the timer
  } cases[] = {{"timer flush", false}, {"handed flush", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::OpenSearchStandin slow;
    ASSERT_EQ(slow.Start(), nullptr);
    ASSERT_EQ(testing::UsePlainStore(slow.HostPort()), nullptr);
    ASSERT_EQ(OSConn.SetOSURIHost(), nullptr);  // fresh: the flush does not probe
    logs_.Clear();
    offsets::Tracker t;
    OSBulkRequest b(proc_.Fn(), 100ms, 30);
    b.Add(Upsert("a"), t.Begin(1));
    b.Add(Upsert("b"), t.Begin(2));
    // The store holds its answer for a minute.
    slow.SetDelay(60s);
    if (c.handed) {
      ASSERT_TRUE(Hand(b));
    } else {
      b.Start();
    }
    ASSERT_TRUE(slow.WaitForRequests(2, 10s));  // the probe and the bulk request
    const auto began = std::chrono::steady_clock::now();
    b.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(b.Len(), 2u);
    EXPECT_EQ(t.Position(), std::nullopt);
    // One exchange, cut once; no further attempt is announced.
    EXPECT_EQ(logs_.Count("error", "Request to open search failed...  POST \"" + slow.Url() +
                                       "/_bulk\": exchange cut short because its owner is "
                                       "stopping "),
              1);
    EXPECT_EQ(logs_.CountContaining("error", "sending them again in"), 0);
    slow.Stop();
  }
}

}  // namespace
// Answers of one batcher that queue pairs in another (file answers calling for tier
// corrections) are handled on the loop both share, where nothing may wait: a hand-off there
// returns at once, and while the other batcher holds its bound the first one's next request
// waits instead. Nothing is dropped and every message is done in the end.
TEST_F(BulkTest, ABatcherWhoseAnswersFeedAnotherWaitsWhileTheOtherHoldsItsBound) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  Executor loop;
  loop.Start();
  Processor tierProc;
  OSBulkRequest tier(tierProc.Fn(), 30s, 30, kMaxQueuedRequests, /*maxWaiting=*/2, &loop);
  int corrections = 0;  // touched on the loop only
  std::atomic<int> notHanded{0};
  std::atomic<int> offLoop{0};
  OSBulkRequest file(
      [&](const OSBulkResponse& resp, const BulkFlight& flight) {
        if (!loop.OnLoop()) ++offLoop;
        for (size_t i = 0; i < resp.Items.size(); ++i) {
          const std::string id = "t" + std::to_string(++corrections);
          tier.Add(OSUpsertRequest{"tier", id, R"({"n":1})", R"(["n"])"}, flight.holds[i]);
        }
        if (!Hand(tier)) ++notHanded;
        return Outcome::Done();
      },
      30s, 30, kMaxQueuedRequests, kMaxWaitingPairs, &loop);
  file.SetGate([&] { return tier.HasRoom(); });
  tier.SetOnRoom([&] { file.Reopen(); });
  // Each batcher calls into the other from the loop: the loop stops before either goes.
  struct StopsFirst {
    Executor& loop;
    ~StopsFirst() { loop.Stop(); }
  } stopsFirst{loop};

  // The first corrections are turned away under load and wait a second to be sent again.
  os_.FailNextBulkItems(3, 429, "es_rejected_execution_exception", "tier");
  for (int i = 1; i <= 3; ++i) file.Add(Upsert("a" + std::to_string(i)), tracker_.Begin(i));
  ASSERT_TRUE(Hand(file));
  ASSERT_TRUE(loop.WaitForSleeping(1));
  EXPECT_FALSE(tier.HasRoom());
  // A hand-off on the loop while the tier batcher holds its bound returns at once.
  std::promise<bool> onLoop;
  loop.Post([&] { onLoop.set_value(Hand(tier)); });
  auto handedOnLoop = onLoop.get_future();
  ASSERT_EQ(handedOnLoop.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(handedOnLoop.get());

  // The next batch is handed (the file batcher has nothing in flight) but held by the gate.
  for (int i = 4; i <= 6; ++i) file.Add(Upsert("a" + std::to_string(i)), tracker_.Begin(i));
  ASSERT_TRUE(Hand(file));
  loop.Settle();  // the flight was asked for, and the gate held it
  EXPECT_EQ(BulkIds().size(), 2u);
  EXPECT_EQ(file.Len(), 3u);
  EXPECT_EQ(tracker_.Position(), std::nullopt);

  // Once the corrections are delivered the held batch goes out, and its own corrections after it.
  clock.Advance(1s);
  ASSERT_TRUE(file.WaitHanded());
  ASSERT_TRUE(tier.WaitHanded());
  EXPECT_EQ(BulkIds(), (Ids_{{"a1", "a2", "a3"},
                             {"t1", "t2", "t3"},
                             {"t1", "t2", "t3"},
                             {"a4", "a5", "a6"},
                             {"t4", "t5", "t6"}}));
  EXPECT_EQ(tracker_.Position(), 6);
  EXPECT_EQ(notHanded.load(), 0);
  EXPECT_EQ(offLoop.load(), 0);
}

}  // namespace varnix::analytics
