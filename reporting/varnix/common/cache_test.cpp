// The aggregation cache against the OpenSearch stand-in over HTTP, with time on a manual clock.
#include <gtest/gtest.h>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/executor.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "reporting/varnix/common/types.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix::cache {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh store, client and cache. The request log tells an answer from memory (no
// request) from one out of the store, and the manual clock passes lifetimes without waiting.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(os.Start(), nullptr);
    conn.SetConfig({os.HostPort(), false});
    ASSERT_EQ(conn.initClient(), nullptr);
    // This overload sweeps on a thread of its own. The tests need not know when it runs, because a
    // look-up ignores an expired entry even before it is swept.
    cache = New(conn);
  }

  // The cache's operations, awaited as the store loop's callers see them.
  std::pair<ChunkCacheObj, errors::Error> GetItem(std::string_view kind, const std::string& id) {
    // done may be called at once, as on a memory hit, or later from the loop; Await covers both,
    // so tests read the result in line.
    auto [item, err] = analytics::Await<ChunkCacheObj, errors::Error>(
        loop, [&](auto done) { cache->GetItemAsync(loop, kind, id, {}, std::move(done)); });
    return {std::move(item), std::move(err)};
  }
  errors::Error AddItem(std::string_view kind, const std::string& id, const ChunkCacheObj& c) {
    auto [err] = analytics::Await<errors::Error>(
        loop, [&](auto done) { cache->AddItemAsync(loop, kind, id, c, {}, std::move(done)); });
    return err;
  }
  // Takes the two steps in the order the cache expects. The error is dropped, so an empty string
  // may mean the root, a missing directory or a failure; the tests tell these apart by the log.
  std::string ParentPath(const std::string& id) {
    if (auto known = cache->KnownParentPath(id)) return *known;
    auto [path, err] = analytics::Await<std::string, errors::Error>(
        loop, [&](auto done) { cache->FetchParentPathAsync(loop, id, {}, std::move(done)); });
    return path;
  }

  // Requests that reached the store for documents of "reporting_cache", as "METHOD path".
  std::vector<std::string> CacheRequests() {
    std::vector<std::string> out;
    for (const auto& r : os.RequestLog()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (r.path.rfind("/reporting_cache/", 0) == 0) out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // The "AccessCount" stored for a chunk document.
  static std::string Fields(standin::OpenSearchStandin& os, const std::string& id) {
    const auto doc = os.GetDocument("reporting_cache", id).value_or("");
    const auto at = doc.find("\"AccessCount\":");
    if (at == std::string::npos) return "";
    // 14 is the length of the name with its two quotes and the colon: 11 + 2 + 1.
    const auto from = at + 14;
    // The value runs up to the next comma, so "AccessCount":2, gives "2". The field must not be
    // the document's last, or the closing brace would be part of the result.
    return doc.substr(from, doc.find(',', from) - from);
  }

  // Type follows the direction, as the cache's kinds do. Version keeps its default; a test that
  // wants a versioned write sets it afterwards.
  static ChunkCacheObj Chunk(std::string id, bool up, uint64_t count) {
    ChunkCacheObj c;
    c.ChunkInfo.ChunkID = std::move(id);
    c.ChunkInfo.ObjectID = "obj";
    c.ChunkInfo.Size = 10;
    c.ChunkInfo.IsUpload = up;
    c.AccessCount = count;
    c.Type = std::string(up ? kChunkUp : kChunkDown);
    return c;
  }

  // The order of these members matters. The clock is made current before the cache takes it, and
  // the cache comes last so that it is destroyed first, while its client and clock still exist.
  clk::ManualClock clock;
  clk::ScopedClock scoped{clock};
  analytics::testing::LogCapture logs;
  standin::OpenSearchStandin os;
  analytics::OpenSearch conn;
  analytics::Executor loop{clock};
  std::unique_ptr<Cache> cache;
};

// Both directions of a chunk share its one document: memory never answers for one direction
// with a record older than what the other direction wrote since.
TEST_F(CacheTest, ChunkKindsShareTheDocumentAndMemoryFollowsTheLastWrite) {
  ASSERT_EQ(AddItem(kChunkUp, "c1", Chunk("c1", true, 1)), nullptr);
  EXPECT_EQ(os.GetDocument("reporting_cache", "c1"), EncodeChunkCacheObj(Chunk("c1", true, 1)));
  os.ClearRequestLog();
  auto [up, uerr] = GetItem(kChunkUp, "c1");
  ASSERT_EQ(uerr, nullptr);
  EXPECT_EQ(up.AccessCount, 1u);
  EXPECT_TRUE(CacheRequests().empty()) << "answered from memory";

  // The same id written in the other direction replaces the one stored document and drops the
  // entry that kChunkUp held.
  ASSERT_EQ(AddItem(kChunkDown, "c1", Chunk("c1", false, 4)), nullptr);
  EXPECT_EQ(os.GetDocument("reporting_cache", "c1"), EncodeChunkCacheObj(Chunk("c1", false, 4)));
  os.ClearRequestLog();
  auto [down, derr] = GetItem(kChunkDown, "c1");
  ASSERT_EQ(derr, nullptr);
  EXPECT_EQ(down.AccessCount, 4u);
  EXPECT_EQ(down.Type, "chunkDown");
  EXPECT_TRUE(CacheRequests().empty()) << "answered from memory";
  // The kChunkUp memory no longer holds c1, so this look-up goes to the store and returns the
  // other direction's record, its type included.
  std::tie(up, uerr) = GetItem(kChunkUp, "c1");
  ASSERT_EQ(uerr, nullptr);
  EXPECT_EQ(up.AccessCount, 4u) << "the document as the other direction left it";
  EXPECT_EQ(up.Type, "chunkDown");
  EXPECT_EQ(CacheRequests().size(), 1u) << "read from the store again";

  // Parents have a memory of their own outside the chunk kinds, so the name is refused before a
  // request is made.
  auto [none, kerr] = GetItem("parent", "c1");
  EXPECT_NE(kerr, nullptr) << "only the chunk kinds hold chunk records";
}

TEST_F(CacheTest, ChunkLifetimeAndFallbackToTheStore) {
  ASSERT_EQ(AddItem(kChunkUp, "c2", Chunk("c2", true, 1)), nullptr);
  os.ClearRequestLog();

  // Minute 5 of a 10-minute lifetime. The hit must not extend it: otherwise the entry would last
  // until minute 15 and the look-up at minute 11 would not reach the store.
  clock.Advance(5min);
  auto [a, aerr] = GetItem(kChunkUp, "c2");
  ASSERT_EQ(aerr, nullptr);
  EXPECT_EQ(a.AccessCount, 1u);
  EXPECT_TRUE(CacheRequests().empty());

  // 11 minutes after the store: the memory entry is gone, the store answers and memory is filled
  // again for another 10 minutes.
  clock.Advance(6min);
  auto [b, berr] = GetItem(kChunkUp, "c2");
  ASSERT_EQ(berr, nullptr);
  EXPECT_EQ(b.AccessCount, 1u);
  EXPECT_EQ(b.ChunkInfo.ObjectID, "obj");
  EXPECT_EQ(CacheRequests(), std::vector<std::string>{"GET /reporting_cache/_doc/c2"});
  // Minute 20, which is 9 minutes after the refill at minute 11: still answered from memory, so
  // the count of requests stays at one.
  clock.Advance(9min);
  ASSERT_EQ(GetItem(kChunkUp, "c2").second, nullptr);
  EXPECT_EQ(CacheRequests().size(), 1u);
}

TEST_F(CacheTest, MemoryFollowsOnlyWritesTheStoreTook) {
  ASSERT_EQ(AddItem(kChunkUp, "c3", Chunk("c3", true, 6)), nullptr);
  // Fails just the next request under this path, so the count of 7 does not reach the store and
  // the look-up further down must find 6.
  os.FailNextRequests(1, 500, R"({"error":"boom","status":500})", "/reporting_cache/");
  auto err = AddItem(kChunkUp, "c3", Chunk("c3", true, 7));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(logs.Has("error", "Error while sending to ES : " + err->Error() + " "));

  // The write did not go through: memory still holds what the store holds.
  os.ClearRequestLog();
  auto [c, cerr] = GetItem(kChunkUp, "c3");
  ASSERT_EQ(cerr, nullptr);
  EXPECT_EQ(c.AccessCount, 6u);
  EXPECT_TRUE(CacheRequests().empty()) << "answered from memory";
}

TEST_F(CacheTest, VersionedWrites) {
  // Count and version are set independently, so that a refused write can be recognised: it carries
  // a count of 5 while the store keeps 1.
  auto versioned = [](uint64_t count, uint64_t version) {
    ChunkCacheObj c = Chunk("v1", true, count);
    c.Version = version;
    return c;
  };
  ASSERT_EQ(AddItem(kChunkUp, "v1", versioned(1, 100)), nullptr);
  EXPECT_EQ(CacheRequests(), std::vector<std::string>{"POST /reporting_cache/_doc/v1"});
  // The path in CacheRequests has no query, and the version travels in the query, so the full
  // targets are searched here.
  bool external = false;
  for (const auto& r : os.RequestLog()) {
    external = external || r.target == "/reporting_cache/_doc/v1?version=100&version_type=external";
  }
  EXPECT_TRUE(external) << "the version goes with the write";
  EXPECT_EQ(os.GetDocument("reporting_cache", "v1"), EncodeChunkCacheObj(Chunk("v1", true, 1)))
      << "the document itself carries no version";

  // The store tells the version back; memory keeps it with the record.
  auto [m, merr] = GetItem(kChunkUp, "v1");
  ASSERT_EQ(merr, nullptr);
  EXPECT_EQ(m.Version, 100u);
  // Past the 10-minute lifetime, so the version checked next comes from the store's answer and not
  // from the record that was written.
  clock.Advance(11min);
  auto [s, serr] = GetItem(kChunkUp, "v1");
  ASSERT_EQ(serr, nullptr);
  EXPECT_EQ(s.Version, 100u);
  EXPECT_EQ(s.AccessCount, 1u);

  // A version the store holds already, or an older one: applied before. Memory forgets the
  // chunk, and the next look-up reads the store.
  for (const uint64_t v : {uint64_t{100}, uint64_t{99}}) {
    SCOPED_TRACE(v);
    os.ClearRequestLog();
    EXPECT_EQ(AddItem(kChunkUp, "v1", versioned(5, v)), AlreadyApplied);
    EXPECT_EQ(logs.CountContaining("error", "Error while sending to ES"), 0);
    // This look-up also fills memory again, so the second round starts with an entry to drop, just
    // as the first did.
    auto [again, aerr] = GetItem(kChunkUp, "v1");
    ASSERT_EQ(aerr, nullptr);
    EXPECT_EQ(again.AccessCount, 1u);
    EXPECT_EQ(CacheRequests().size(), 2u) << "the write, then a look-up in the store";
  }
  // 101 is above the stored 100, so the store takes the write and the count goes from 1 to 2.
  ASSERT_EQ(AddItem(kChunkUp, "v1", versioned(2, 101)), nullptr);
  EXPECT_EQ(Fields(os, "v1"), "2");
}

TEST_F(CacheTest, StoreErrorsTellNotStoredFromNoAnswer) {
  auto [a, aerr] = GetItem(kChunkUp, "new");
  EXPECT_TRUE(NotStored(aerr)) << "404";
  os.FailNextRequests(1, 200, R"({"_index":"reporting_cache","_id":"x","found":false})",
                      "/reporting_cache/");
  auto [b, berr] = GetItem(kChunkUp, "x");
  EXPECT_TRUE(NotStored(berr)) << "found false";
  // If one of these passed for "not stored", a caller would take a store that refused or failed
  // for a chunk that never existed.
  for (const int status : {403, 500, 429}) {
    os.FailNextRequests(1, status, "{}", "/reporting_cache/");
    auto [c, cerr] = GetItem(kChunkUp, "y");
    ASSERT_NE(cerr, nullptr);
    EXPECT_FALSE(NotStored(cerr)) << status << " says nothing about the chunk";
  }
}

TEST_F(CacheTest, UnknownChunks) {
  // Never stored: the store answers 404, which is an error, logged.
  auto [a, aerr] = GetItem(kChunkUp, "new");
  ASSERT_NE(aerr, nullptr);
  EXPECT_TRUE(logs.Has("error", "Error Performing ES Query : " + aerr->Error()));
  EXPECT_EQ(a.AccessCount, 0u);

  // A 200 answer with "found" false: the not-found error, nothing logged.
  os.FailNextRequests(1, 200, R"({"_index":"reporting_cache","_id":"x/1","found":false})",
                      "/reporting_cache/");
  // The 404 above has logged an error, which would spoil the check that this case logs none.
  logs.Clear();
  auto [b, berr] = GetItem(kChunkDown, "x/1");
  ASSERT_NE(berr, nullptr);
  EXPECT_EQ(berr->Error(), "Item with id: x/1 Not Found!!");
  EXPECT_EQ(logs.CountContaining("error", ""), 0);

  // An answer that does not decode.
  os.FailNextRequests(1, 200, R"({"found":true,"_source":{"AccessCount":"many"}})",
                      "/reporting_cache/");
  // The body is well-formed JSON, but its count is text where a number belongs, so decoding fails
  // although "found" is true.
  auto [c, cerr] = GetItem(kChunkDown, "y");
  ASSERT_NE(cerr, nullptr);
  EXPECT_TRUE(logs.Has(
      "error", "Unmarshalling error while getting item from ES in cache " + cerr->Error() + " "));
}

TEST_F(CacheTest, ParentPaths) {
  EXPECT_EQ(ParentPath("root"), "");
  EXPECT_TRUE(os.RequestLog().empty()) << "root is never looked up";

  const ParenT p = cache->AddParent("d1", "a/b");
  EXPECT_EQ(p.FullPath, "a/b");
  EXPECT_EQ(p.Type, "parent");
  EXPECT_EQ(ParentPath("d1"), "a/b");
  EXPECT_FALSE(os.GetDocument("reporting_cache", "d1")) << "the caller writes the document";
  // An entry has expired once the time reaches its end, so at exactly 30 minutes memory no longer
  // answers. AddParent sent nothing to the store, so the fetch ends in a 404.
  clock.Advance(30min);
  EXPECT_EQ(ParentPath("d1"), "") << "expired and not in the store";
  EXPECT_TRUE(logs.Has("error", "Error Performing ES Query : " +
                                    analytics::UnsuccessfulStatusCodeError(404).Error() +
                                    "\nd1's parentid not found"));
}

TEST_F(CacheTest, ParentPathFromTheStore) {
  // A directory document written by the event handler earlier, and a chunk document.
  os.Store().Handle({"PUT", "/reporting_cache/_doc/d2", "application/json",
                     R"({"FullPath":"x/y","Type":"parent"})"});
  os.Store().Handle({"PUT", "/reporting_cache/_doc/c9", "application/json",
                     EncodeChunkCacheObj(Chunk("c9", true, 1))});
  os.ClearRequestLog();

  EXPECT_EQ(ParentPath("d2"), "x/y");
  // The hit at minute 29 does not prolong the entry: one minute later, at 30, it has expired and a
  // second request is made.
  clock.Advance(29min);
  EXPECT_EQ(ParentPath("d2"), "x/y");
  EXPECT_EQ(CacheRequests().size(), 1u) << "kept in memory for 30 minutes from the fetch";
  clock.Advance(1min);
  EXPECT_EQ(ParentPath("d2"), "x/y");
  EXPECT_EQ(CacheRequests().size(), 2u);

  // Whatever document holds the id is read as a directory.
  EXPECT_EQ(ParentPath("c9"), "");

  // Drops the earlier lines, so that the message looked for below must come from this look-up.
  logs.Clear();
  EXPECT_EQ(ParentPath("nope"), "");
  EXPECT_TRUE(logs.Has("error", "Error Performing ES Query : " +
                                    analytics::UnsuccessfulStatusCodeError(404).Error() +
                                    "\nnope's parentid not found"));

  os.FailNextRequests(1, 200, R"({"found":false})", "/reporting_cache/");
  // A 200 answer with "found" false gives the same empty path as a 404 but goes through another
  // branch, which has its own message.
  EXPECT_EQ(ParentPath("gone"), "");
  EXPECT_TRUE(logs.Has("error", "couldn't find parent's fullpath with fileid : gone"));

  os.FailNextRequests(1, 200, "[1,2]", "/reporting_cache/");
  // An array is valid JSON but not the object expected, so decoding fails. Unlike a chunk look-up,
  // this ends in an empty path and the error shows only in the log.
  EXPECT_EQ(ParentPath("odd"), "");
  // Position 0 means that the last line begins with this text; the decoder's own message follows
  // and is not compared. The two spaces at the end are those of the cache's format string.
  EXPECT_EQ(logs.Lines().back().find("level=\"error\" msg=\"Unmarshalling error while getting "
                                     "item from ES in cache  "),
            0u);
}

}  // namespace
}  // namespace varnix::cache
