// The stand-in's test controls over real HTTP: request log, injected bulk item failures,
// injected answers, delays, dropped connections, listener restart, the program's control port
// and the TLS mode.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tools/opensearch-standin/control.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix::standin {
namespace {

using namespace std::chrono_literals;

// A partial document with doc_as_upsert, so the same body creates a missing document and updates
// an existing one. Tests can send it repeatedly without first seeding the store.
const std::string kUpsert = "{\"doc\":{\"a\":1},\"doc_as_upsert\":true}";

// One bulk item as two NDJSON lines: the action, then its source, each ended by a newline as the
// bulk format requires. Items can therefore be joined by plain concatenation. The index and id go
// in without JSON escaping, so callers must pass values without quotes or backslashes.
std::string UpdateLine(const std::string& index, const std::string& id) {
  return "{\"update\":{\"_index\":\"" + index + "\",\"_id\":\"" + id + "\"}}\n" + kUpsert + "\n";
}

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns null on success and an error otherwise. It has to come before Port(), whose
    // value the client needs.
    ASSERT_EQ(os_.Start(), nullptr);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", os_.Port());
    // Bounds how long a test waits for an answer that doesn't come. Tests that expect a long hold
    // create a client with a longer limit.
    client_->set_read_timeout(5, 0);
  }
  OpenSearchStandin os_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ControlsTest, RequestLogRecordsAndClears) {
  ASSERT_TRUE(client_->Head("/"));
  // The id holds an encoded slash. The log must keep the target as sent, query and %2F included,
  // while path is decoded and has no query.
  auto res = client_->Post("/idx/_update/a%2Fb?refresh=true", kUpsert, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  // A copy taken now, so the checks below don't depend on the later clearing of the log.
  auto log = os_.RequestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "HEAD");
  EXPECT_EQ(log[0].target, "/");
  EXPECT_FALSE(log[0].contentType.has_value());
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, "/idx/_update/a%2Fb?refresh=true");
  EXPECT_EQ(log[1].path, "/idx/_update/a/b");
  EXPECT_EQ(log[1].contentType, "application/json");
  EXPECT_EQ(log[1].body, kUpsert);
  EXPECT_EQ(os_.GetDocument("idx", "a/b"), R"({"a":1})");  // one path segment, decoded
  os_.ClearRequestLog();
  EXPECT_TRUE(os_.RequestLog().empty());
  // After clearing, the count starts again from zero, so the wait runs out and returns false. One
  // millisecond keeps this negative check short.
  EXPECT_FALSE(os_.WaitForRequests(1, 1ms));
}

TEST_F(ControlsTest, FailNextBulkItemsHonoursIndexAndCount) {
  // Only items of index "b" use up the count of 2. In request order: a/1 passes, b/1 fails (1
  // left), a/2 passes, b/2 fails (0 left), b/3 passes.
  os_.FailNextBulkItems(2, 429, "es_rejected_execution_exception", "b");
  const std::string body = UpdateLine("a", "1") + UpdateLine("b", "1") + UpdateLine("a", "2") +
                           UpdateLine("b", "2") + UpdateLine("b", "3");
  auto res = client_->Post("/_bulk", body, "application/x-ndjson");
  ASSERT_TRUE(res);
  // A bulk request answers 200 even when items in it fail. The failures show in the errors flag
  // and in the status of each item.
  ASSERT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(R"("errors":true)"), std::string::npos);
  EXPECT_NE(
      res->body.find(
          R"({"update":{"_index":"b","_id":"1","status":429,"error":{"type":"es_rejected_execution_exception","reason":"rejected execution of coordinating operation)"),
      std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find(R"({"update":{"_index":"b","_id":"2","status":429,)"),
            std::string::npos);
  // Failed items are not applied; the others are, and the third "b" item is past the count.
  EXPECT_EQ(os_.DocumentCount("a"), 2u);
  EXPECT_FALSE(os_.GetDocument("b", "1").has_value());
  EXPECT_FALSE(os_.GetDocument("b", "2").has_value());
  EXPECT_TRUE(os_.GetDocument("b", "3").has_value());

  // A reason passed here replaces the default text checked above. The count of 1 is used up by
  // a/1, the first item of the next request.
  os_.FailNextBulkItems(1, 409, "version_conflict_engine_exception", "", "custom reason");
  res =
      client_->Post("/_bulk", UpdateLine("a", "1") + UpdateLine("a", "3"), "application/x-ndjson");
  ASSERT_TRUE(res);
  // The expected text stops at the opening quote of index_uuid, so the test requires the field to
  // be there without fixing its value.
  EXPECT_NE(
      res->body.find(
          R"("status":409,"error":{"type":"version_conflict_engine_exception","reason":"custom reason","index":"a","shard":"0","index_uuid":")"),
      std::string::npos)
      << res->body;
  // The same document that was refused a moment ago now goes through, which shows that the count
  // ended with the previous request.
  res = client_->Post("/_bulk", UpdateLine("a", "1"), "application/x-ndjson");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find(R"("errors":false)"), std::string::npos) << res->body;
}

TEST_F(ControlsTest, FailNextRequestsByPathPrefix) {
  // The probe of "/" doesn't match the prefix, so it is served and leaves the count at 2 for the
  // two bulk requests in the loop.
  os_.FailNextRequests(2, 503, R"({"error":"down"})", "/_bulk");
  auto probe = client_->Head("/");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  for (int i = 0; i < 2; ++i) {
    auto res = client_->Post("/_bulk", UpdateLine("a", "1"), "application/x-ndjson");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, R"({"error":"down"})");
    // No content type was given to FailNextRequests, so the injected body goes out with the JSON
    // type.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  }
  EXPECT_EQ(os_.DocumentCount("a"), 0u);
  auto res = client_->Post("/_bulk", UpdateLine("a", "1"), "application/x-ndjson");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // One probe, two refused bulk requests and one served make 4.
  EXPECT_EQ(os_.RequestLog().size(), 4u);  // failed requests are logged too
}

TEST_F(ControlsTest, DelayHoldsTheAnswer) {
  os_.SetDelay(2000ms);
  // The second argument is in microseconds: 200'000 is 0.2 s, a tenth of the delay. The client
  // therefore gives up first and reports a read error.
  client_->set_read_timeout(0, 200'000);
  auto slow = client_->Head("/");
  EXPECT_FALSE(slow);
  EXPECT_EQ(slow.error(), httplib::Error::Read);
  os_.SetDelay(0ms);
  // A new client, because client_ still has the 0.2 s limit and a connection attempt that ended in
  // a timeout.
  httplib::Client fresh("127.0.0.1", os_.Port());
  auto res = fresh.Head("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ControlsTest, FailBulkRequestsAnswersBulkPathsOnly) {
  const std::string page = "<html><body>403 Forbidden</body></html>";
  os_.FailBulkRequests(3, 403, page, "text/html");
  struct Case {
    std::string method, path;
    int status;
  };
  // The rows run in order against one count of 3. The bulk paths in rows 2, 4 and 6 use it up,
  // with or without an index or a trailing slash, and the last row passes. The other paths in
  // between are served and don't count. Row 3 must stay ahead of row 5, which reads the document
  // it creates.
  const Case cases[] = {
      {"HEAD", "/", 200},        {"POST", "/_bulk", 403},   {"PUT", "/a/_doc/1", 201},
      {"POST", "/a/_bulk", 403}, {"GET", "/a/_doc/1", 200}, {"POST", "/a/_bulk/", 403},
      {"POST", "/_bulk", 200},  // past the count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Result res = c.method == "HEAD"  ? client_->Head(c.path)
                          : c.method == "GET" ? client_->Get(c.path)
                          : c.method == "PUT"
                              ? client_->Put(c.path, R"({"a":1})", "application/json")
                              : client_->Post(c.path, UpdateLine("b", "1"), "application/x-ndjson");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 403) {
      EXPECT_EQ(res->body, page);
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
    } else {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    }
  }
  EXPECT_EQ(os_.DocumentCount("b"), 1u);  // only the bulk request past the count reached it

  // Until cleared.
  os_.FailBulkRequests(1 << 30, 502, R"({"message":"bad gateway"})");
  // The count is now 1 << 30, over a billion, so the fault can't run out within the test. It is
  // ClearFaults below that lets the next bulk request through.
  auto refused = client_->Post("/_bulk", UpdateLine("b", "2"), "application/x-ndjson");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  os_.ClearFaults();
  auto served = client_->Post("/_bulk", UpdateLine("b", "2"), "application/x-ndjson");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

// An answer held by a long delay (far longer than the test may take) on any path, probes
// included, is released as soon as the delay ends, by either way of ending it.
TEST_F(ControlsTest, HeldAnswersFollowTheDelayInForce) {
  struct Case {
    std::string name;
    std::string method, path;
    // Ends the hold from the test's thread while the request is waiting in another one.
    std::function<void(OpenSearchStandin&)> release;
  };
  const auto zero = [](OpenSearchStandin& os) { os.SetDelay(0ms); };
  const auto clear = [](OpenSearchStandin& os) { os.ClearFaults(); };
  const Case cases[] = {
      {"probe, delay set to 0", "HEAD", "/", zero},
      {"bulk, faults cleared", "POST", "/_bulk", clear},
      {"document read, delay shortened", "GET", "/a/_doc/1",
       [](OpenSearchStandin& os) { os.SetDelay(1ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten minutes is well past the client's 60 s read limit, so an answer can arrive only if the
    // release takes effect on a request already being held.
    os_.SetDelay(10min);
    // WaitForRequests counts logged requests, so entries of the previous round would satisfy it
    // before this round's request arrived.
    os_.ClearRequestLog();
    // Zero means no result yet, -1 a failed request and a positive value the HTTP status. It is
    // atomic because the test reads it while the request thread is still running.
    std::atomic<int> status{0};
    const auto start = std::chrono::steady_clock::now();
    // Declared after status and start, which it captures by reference. If an assertion below
    // returns early, the jthread is joined before they are destroyed.
    std::jthread request([&] {
      httplib::Client client("127.0.0.1", os_.Port());
      client.set_read_timeout(60, 0);
      httplib::Result res = c.method == "HEAD" ? client.Head(c.path)
                            : c.method == "GET"
                                ? client.Get(c.path)
                                : client.Post(c.path, UpdateLine("a", "1"), "application/x-ndjson");
      status = res ? res->status : -1;
    });
    // The request is logged before its answer is released, so this wait proves that it arrived
    // without needing the answer.
    ASSERT_TRUE(os_.WaitForRequests(1, 5s));
    EXPECT_EQ(status.load(), 0);  // held
    c.release(os_);
    request.join();
    // Any HTTP status counts as answered. Only -1, a request that failed, or 0 would fail here.
    EXPECT_GT(status.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

TEST_F(ControlsTest, DropNextConnectionsClosesWithoutAnswer) {
  // The probe doesn't match the prefix, so the single drop is still pending when the first bulk
  // request arrives.
  os_.DropNextConnections(1, "/_bulk");
  ASSERT_TRUE(client_->Head("/"));
  auto dropped = client_->Post("/_bulk", UpdateLine("a", "1"), "application/x-ndjson");
  EXPECT_FALSE(dropped);
  // A dropped request is still logged: the probe and the dropped bulk request make 2. The document
  // count below shows that it was not applied.
  EXPECT_TRUE(os_.WaitForRequests(2, 5s));
  EXPECT_EQ(os_.DocumentCount("a"), 0u);
  auto res = client_->Post("/_bulk", UpdateLine("a", "1"), "application/x-ndjson");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Requests of the isolated process (this one) are held unanswered and, once the isolation ends,
// dropped without reaching the store; another process being isolated leaves ours alone.
TEST_F(ControlsTest, IsolatedProcessIsHeldThenDroppedOthersAreAnswered) {
  os_.Isolate(1);  // init: not a client of the stand-in
  auto res = client_->Post("/idx/_update/free?refresh=true", kUpsert, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);

  // The server and its clients share this process here, so isolating our own pid affects the
  // requests made below.
  os_.Isolate(static_cast<int>(getpid()));
  // Removes the entry of the answered request, so that the wait below is for the held one.
  os_.ClearRequestLog();
  // Written by the caller thread and read only after join, which orders the two accesses, so it
  // needs no atomic.
  std::optional<int> heldStatus;  // the status, if the held request was ever answered
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", os_.Port());
    c.set_read_timeout(60, 0);
    if (auto r = c.Post("/idx/_update/held?refresh=true", kUpsert, "application/json")) {
      heldStatus = r->status;
    }
  });
  ASSERT_TRUE(os_.WaitForRequests(1, 30s));  // it arrived and is being held
  // Zero ends the isolation. It has to come before join, since the caller stays blocked while its
  // request is held.
  os_.Isolate(0);
  caller.join();
  EXPECT_EQ(heldStatus, std::nullopt);
  EXPECT_FALSE(os_.GetDocument("idx", "held").has_value());

  // The isolation is over: the same process is answered again.
  res = client_->Post("/idx/_update/after?refresh=true", kUpsert, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
}

TEST_F(ControlsTest, ListenerGoesDownAndComesBackOnTheSamePort) {
  ASSERT_TRUE(client_->Post("/_bulk", UpdateLine("a", "1"), "application/x-ndjson"));
  // Remembered before the stop, to check that the restart takes the same port instead of picking a
  // new one. client_ relies on this, as it keeps the port it was created with.
  const int port = os_.Port();
  os_.StopListener();
  auto down = client_->Head("/");
  EXPECT_FALSE(down);
  ASSERT_EQ(os_.RestartListener(), nullptr);
  EXPECT_EQ(os_.Port(), port);
  auto up = client_->Get("/a/_doc/1");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);  // the store survived
}

// The program's control port, driven over HTTP as the fault suite drives it: query parameters as
// Python's urlencode writes them, and an empty form body.
class ControlPortTest : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    // Port 0 lets the system pick a free one, so client setup has to wait until Start has
    // returned.
    ASSERT_EQ(control_.Start(0), nullptr);
    port_ = std::make_unique<httplib::Client>("127.0.0.1", control_.Port());
    port_->set_url_encode(false);  // sent as written, "+" included
  }
  // POST /fault?query; the answer's status.
  int Fault(const std::string& query) {
    // Parameters travel in the query, already encoded by the caller. A request without any answer
    // gives -1, which can't be mistaken for an HTTP status.
    auto res = port_->Post("/fault?" + query, "", "application/x-www-form-urlencoded");
    return res ? res->status : -1;
  }
  int Bulk() {
    auto res = client_->Post("/_bulk", UpdateLine("a", "1"), "application/x-ndjson");
    return res ? res->status : -1;
  }
  ControlServer control_{os_};
  std::unique_ptr<httplib::Client> port_;
};

TEST_F(ControlPortTest, BulkStatusUntilClearedOrCounted) {
  struct Case {
    std::string query;
    int status;
    std::string contentType;
    std::string body;  // a substring of the answer
    int count;         // bulk requests refused before the others pass; 0 for until cleared
  };
  // Without a body, the answer is an HTML page that names the code. With a body and no
  // content_type it goes out as JSON, and content_type overrides that. In the second row %7B, %22
  // and %3A decode to a brace, a quote and a colon, and "+" to a space, which gives {"message":
  // "bad gateway"}.
  const Case cases[] = {
      {"kind=bulkstatus&code=403", 403, "text/html", "<title>403</title>", 0},
      {"kind=bulkstatus&code=502&body=%7B%22message%22%3A+%22bad+gateway%22%7D", 502,
       "application/json; charset=UTF-8", R"({"message": "bad gateway"})", 0},
      {"kind=bulkstatus&code=403&body=denied&content_type=text%2Fplain", 403, "text/plain",
       "denied", 0},
      {"kind=bulkstatus&code=429&count=2", 429, "text/html", "<h1>429</h1>", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(Fault(c.query), 200);
    auto probe = client_->Head("/");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
    // A fault without a count is tried three times to show that it doesn't run out by itself. A
    // counted one is tried exactly count times.
    for (int i = 0; i < (c.count == 0 ? 3 : c.count); ++i) {
      auto res = client_->Post("/a/_bulk", UpdateLine("a", "1"), "application/x-ndjson");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType);
      EXPECT_NE(res->body.find(c.body), std::string::npos) << res->body;
    }
    // A counted fault has ended by itself at this point, so it is not cleared. The bulk request
    // below must pass in both cases.
    if (c.count == 0) {
      ASSERT_EQ(Fault("kind=clear"), 200);
    }
    EXPECT_EQ(Bulk(), 200);
  }
  EXPECT_EQ(Fault("kind=bulkstatus&count=x"), 400);
  EXPECT_EQ(Fault("kind=bulkstatus&code=-1"), 400);
  EXPECT_EQ(Bulk(), 200);  // refused fault requests set nothing
}

TEST_F(ControlPortTest, DelayHoldsProbesUntilSetToZero) {
  // 600000 ms is ten minutes, far beyond the probe's 60 s limit, so the probe is answered only if
  // the second fault request shortens the hold.
  ASSERT_EQ(Fault("kind=delay&ms=600000"), 200);
  std::atomic<int> status{0};
  std::jthread probe([&] {
    httplib::Client client("127.0.0.1", os_.Port());
    client.set_read_timeout(60, 0);
    auto res = client.Head("/");
    status = res ? res->status : -1;
  });
  ASSERT_TRUE(os_.WaitForRequests(1, 5s));
  EXPECT_EQ(status.load(), 0);  // held
  ASSERT_EQ(Fault("kind=delay&ms=0"), 200);
  probe.join();
  EXPECT_EQ(status.load(), 200);
}

// GET /writes counts every document write an index answered without an error, through any API,
// several on one document included; refused writes and other indices leave it alone.
TEST_F(ControlPortTest, WritesCountAnsweredDocumentWrites) {
  // Returns the body as sent, a decimal count and a newline. "failed" matches no expected count,
  // so a broken request shows up in the comparison.
  auto writes = [this](const std::string& index) {
    auto res = port_->Get("/writes?index=" + index);
    return res && res->status == 200 ? res->body : "failed";
  };
  struct Step {
    std::string name;
    std::function<void()> run;
    std::string after;  // the count of index "a" afterwards
  };
  // Returns void because gtest's fatal assertions need that. A failure ends this lambda only, not
  // the test.
  auto bulk = [this](const std::string& body) {
    ASSERT_TRUE(client_->Post("/_bulk", body, "application/x-ndjson"));
  };
  // The counts add up over the steps, so their order matters: 0, then +2, +1, +2, +2 and +0 give
  // 7. Upserts of index "b" in the second step are counted for "b" alone.
  const Step steps[] = {
      {"nothing written yet", [] {}, "0\n"},
      {"bulk upserts, twice the same document",
       [&] { bulk(UpdateLine("a", "1") + UpdateLine("a", "1") + UpdateLine("b", "1")); }, "2\n"},
      {"the same values again (noop)", [&] { bulk(UpdateLine("a", "1")); }, "3\n"},
      {"bulk index and delete",
       [&] {
         // The index action has a source line and the delete action has none. Both are writes to
         // a/2, so the count rises by 2 although no document is left.
         bulk(
             "{\"index\":{\"_index\":\"a\",\"_id\":\"2\"}}\n{\"x\":1}\n"
             "{\"delete\":{\"_index\":\"a\",\"_id\":\"2\"}}\n");
       },
       "5\n"},
      {"document and update APIs",
       [&] {
         ASSERT_TRUE(client_->Put("/a/_doc/3", R"({"x":1})", "application/json"));
         ASSERT_TRUE(client_->Post("/a/_update/3", R"({"doc":{"x":2}})", "application/json"));
       },
       "7\n"},
      {"a failed item, an empty document, a missing document's update",
       [&] {
         // Three ways to be refused: the injected failure hits a/4, a/5 has a blank body, and a/6
         // doesn't exist and its update has no doc_as_upsert.
         os_.FailNextBulkItems(1, 429, "es_rejected_execution_exception");
         bulk(UpdateLine("a", "4"));
         ASSERT_TRUE(client_->Put("/a/_doc/5", " ", "application/json"));
         ASSERT_TRUE(client_->Post("/a/_update/6", R"({"doc":{"x":1}})", "application/json"));
       },
       "7\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(writes("a"), step.after);
  }
  // Documents 1 and 3 are left: 2 was deleted, and 4 to 6 were refused. The number of writes, 7,
  // is separate from the number of documents.
  EXPECT_EQ(os_.DocumentCount("a"), 2u);
  EXPECT_EQ(writes("b"), "1\n");
  EXPECT_EQ(writes("absent"), "0\n");
  // Leaving out the index is an error, unlike naming an index that has no writes, which gives 0.
  auto missing = port_->Get("/writes");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
}

// kind=items400 refuses the items of a fixed share of ids (FNV-1a of the id, 0 modulo the share)
// with 400 mapper_parsing_exception, whatever the index, applies the others, and lists what it
// refused on GET /refused until it is set again; clearing ends the refusals, not the list.
TEST_F(ControlPortTest, Items400RefusesAShareOfIdsAndListsThem) {
  struct Case {
    std::string index;
    std::string id;
    bool refused;  // with share=4
  };
  // With share 4, 3097766856 leaves 0 when divided by 4, so file-2 is refused, while 3148099713
  // leaves 1, so file-1 is applied. The table's order is also the order of the items in the
  // request and of the lines expected on /refused.
  const Case cases[] = {
      {"a", "file-2", true},    // FNV-1a 3097766856
      {"a", "file-1", false},   // 3148099713
      {"b", "chunk-1", true},   // 3067215844
      {"b", "chunk-2", false},  // 3117548701
      {"a", "10", true},        // 468396612
      {"a", "11", false},       // 485174231
      {"b", "file-2", true},    // the same id in another index
  };
  auto refused = [this] {
    auto res = port_->Get("/refused");
    return res && res->status == 200 ? res->body : "failed";
  };
  auto bulkAll = [&] {
    std::string body;
    for (const Case& c : cases) body += UpdateLine(c.index, c.id);
    auto res = client_->Post("/_bulk", body, "application/x-ndjson");
    return res && res->status == 200 ? res->body : "failed";
  };
  // The share is required and can't be 0, as an id is chosen by its hash modulo the share.
  EXPECT_EQ(Fault("kind=items400"), 400);
  EXPECT_EQ(Fault("kind=items400&share=0"), 400);
  ASSERT_EQ(Fault("kind=items400&share=4"), 200);
  const std::string answer = bulkAll();
  std::string listed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index + "/" + c.id);
    const std::string item = R"({"update":{"_index":")" + c.index + R"(","_id":")" + c.id + "\",";
    // Finds this item's answer by index and id together, since file-2 occurs in two indices. The
    // text includes the quote and comma after the id, so "1" couldn't match "11".
    const size_t at = answer.find(item);
    ASSERT_NE(at, std::string::npos) << answer;
    // The window keeps the search for "error" near this item. Searching the rest of the whole
    // answer would find the errors of refused items further on.
    const std::string rest = answer.substr(at + item.size(), 120);
    if (c.refused) {
      // rfind from position 0 tests for a prefix, so the status and error must directly follow the
      // id.
      EXPECT_EQ(rest.rfind(R"("status":400,"error":{"type":"mapper_parsing_exception",)", 0), 0u)
          << rest;
      EXPECT_FALSE(os_.GetDocument(c.index, c.id).has_value());
      // Builds the expected list: index, tab, id and newline for each refused item, in request
      // order.
      listed += c.index + "\t" + c.id + "\n";
    } else {
      EXPECT_EQ(rest.find(R"("error")"), std::string::npos) << rest;
      EXPECT_TRUE(os_.GetDocument(c.index, c.id).has_value());
    }
  }
  EXPECT_EQ(refused(), listed);
  bulkAll();  // refused again: listed again
  // The list is a log of refusals, not a set of ids. Four items are refused per request, so it now
  // holds eight lines with repeats.
  EXPECT_EQ(refused(), listed + listed);

  ASSERT_EQ(Fault("kind=clear"), 200);
  EXPECT_EQ(bulkAll().find(R"("errors":true)"), std::string::npos);
  for (const Case& c : cases) EXPECT_TRUE(os_.GetDocument(c.index, c.id).has_value()) << c.id;
  EXPECT_EQ(refused(), listed + listed);           // kept after the fault ends
  ASSERT_EQ(Fault("kind=items400&share=1"), 200);  // every id
  // Setting the fault again empties the list. With share 1 each hash leaves 0, so the next item,
  // a/1, is refused, while its bulk request still answers 200.
  EXPECT_EQ(refused(), "");
  EXPECT_EQ(Bulk(), 200);
  EXPECT_EQ(refused(), "a\t1\n");
}

// The latency of the options holds every answer on top of the delay in force, and stays when
// the faults are cleared.
TEST(StandinLatencyTest, LatencyAddsToTheDelayAndOutlivesClearedFaults) {
  constexpr auto kLatency = 300ms;
  StandinOptions options;
  options.latency = kLatency;
  OpenSearchStandin os(options);
  ASSERT_EQ(os.Start(), nullptr);
  // Adds ten minutes to the 300 ms latency, so the probe is surely still held when ClearFaults
  // runs.
  os.SetDelay(10min);
  std::atomic<bool> answered{false};
  std::chrono::steady_clock::duration took{};
  std::jthread probe([&] {
    httplib::Client client("127.0.0.1", os.Port());
    client.set_read_timeout(60, 0);
    // Taken before the request goes out, so the measured time covers the whole hold and the lower
    // bound below is reliable.
    const auto start = std::chrono::steady_clock::now();
    answered = static_cast<bool>(client.Head("/"));
    took = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(os.WaitForRequests(1, 5s));
  os.ClearFaults();
  // Also makes took readable here: it is not atomic, and the thread writes it after answered.
  probe.join();
  EXPECT_TRUE(answered.load());
  // The fault's delay is gone, but at least the latency must have passed. The upper bound shows
  // that the ten minutes were cut short.
  EXPECT_GE(took, kLatency);
  EXPECT_LT(took, 30s);
}

// Certificates made for this run only: a CA, a server certificate for 127.0.0.1 and client
// certificates from that CA and from an unrelated one.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one set of keys and certificates instead of
  // generating RSA keys for each.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("standin-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // set -e ends the script at the first failed command, which the exit status check below then
    // sees. The server certificate needs the IP as a subjectAltName for clients to verify
    // 127.0.0.1. In the last loop, "stranger:other" splits into the name "stranger" and the
    // issuing CA "other".
    const std::string script =
        "set -e; cd '" + d +
        "';"
        "for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=$ca "
        "-keyout $ca.key -out $ca.pem 2>/dev/null; done;"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext;"
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out "
        "server.csr 2>/dev/null;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile san.ext -out server.pem 2>/dev/null;"
        "for c in client:ca stranger:other; do n=${c%%:*}; ca=${c##*:};"
        "openssl req -newkey rsa:2048 -nodes -subj /CN=$n -keyout $n.key -out $n.csr 2>/dev/null;"
        "openssl x509 -req -in $n.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial -days 1 -out "
        "$n.pem 2>/dev/null; done";
    const std::string scriptFile = d + "/make-certs.sh";
    {
      // The inner scope closes the stream, which flushes the script to disk before bash reads it.
      std::ofstream out(scriptFile);
      out << script << "\n";
    }
    ASSERT_EQ(std::system(("bash '" + scriptFile + "'").c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string File(const char* name) { return (dir_ / name).string(); }
  // Static because SetUpTestSuite runs before any fixture object exists.
  static std::filesystem::path dir_;
};
std::filesystem::path TlsTest::dir_;

TEST_F(TlsTest, RequiresAClientCertificateFromTheCa) {
  OpenSearchStandin os(
      StandinOptions{"127.0.0.1", 0, File("server.pem"), File("server.key"), File("ca.pem")});
  ASSERT_EQ(os.Start(), nullptr);
  EXPECT_EQ(os.Url(), "https://127.0.0.1:" + std::to_string(os.Port()));

  struct Case {
    const char* name;
    std::string cert, key;
    bool accepted;
  };
  // The second row presents a valid certificate and key from an unrelated CA, so it shows that the
  // issuer is checked and not just the presence of a certificate.
  const Case cases[] = {
      {"no client certificate", "", "", false},
      {"certificate from another CA", File("stranger.pem"), File("stranger.key"), false},
      {"certificate from the CA", File("client.pem"), File("client.key"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::SSLClient client("127.0.0.1", os.Port(), c.cert, c.key);
    // The client verifies the server against the same CA. The accepted row shows that this side
    // works, so the refusals come from the client certificate.
    client.set_ca_cert_path(File("ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    // The check is on a full request because in TLS 1.3 a client can finish its handshake before
    // the server rejects its certificate.
    auto res = client.Head("/");
    EXPECT_EQ(static_cast<bool>(res), c.accepted) << httplib::to_string(res.error());
    if (res) {
      EXPECT_EQ(res->status, 200);
    }
  }
}

// Clients such as libcurl resume TLS sessions; a resumed handshake with a client certificate
// must succeed as it does against OpenSearch.
TEST_F(TlsTest, ResumedSessionsAreAccepted) {
  OpenSearchStandin os(
      StandinOptions{"127.0.0.1", 0, File("server.pem"), File("server.key"), File("ca.pem")});
  ASSERT_EQ(os.Start(), nullptr);
  // Both versions are tried because they resume differently: TLS 1.3 delivers its tickets after
  // the handshake.
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::string base = "openssl s_client -connect 127.0.0.1:" + std::to_string(os.Port()) +
                             " " + version + " -cert " + File("client.pem") + " -key " +
                             File("client.key") + " -CAfile " + File("ca.pem") + " -sess_out " +
                             File("session.pem");
    // A request keeps the connection up until the session (or TLS 1.3 ticket) has arrived.
    const std::string request = "printf 'HEAD / HTTP/1.0\\r\\n\\r\\n' | ";
    // With -ign_eof, s_client goes on reading after printf has closed its input, until the server
    // closes the connection. The session file is written again for each version.
    ASSERT_EQ(std::system((request + base + " -ign_eof >/dev/null 2>&1").c_str()), 0);
    // Offers the saved session on a new connection. s_client prints a line starting with "Reused,
    // " when it was resumed and "New, " when not. The exit status of the pipeline is that of grep,
    // so a full handshake fails the check.
    const std::string again = "openssl s_client -connect 127.0.0.1:" + std::to_string(os.Port()) +
                              " " + version + " -cert " + File("client.pem") + " -key " +
                              File("client.key") + " -CAfile " + File("ca.pem") + " -sess_in " +
                              File("session.pem") + " -ign_eof 2>&1 | grep -q '^Reused, '";
    EXPECT_EQ(std::system((request + again).c_str()), 0);
  }
}

TEST_F(TlsTest, BadCertificateFilesFailStart) {
  // Only the certificate file is missing. The key and the CA exist, so the error from Start is due
  // to that one file.
  OpenSearchStandin os(
      StandinOptions{"127.0.0.1", 0, File("missing.pem"), File("server.key"), File("ca.pem")});
  EXPECT_NE(os.Start(), nullptr);
}

}  // namespace
}  // namespace varnix::standin
