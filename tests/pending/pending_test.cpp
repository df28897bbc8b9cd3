// The pending report names what holds each message the commit waits for: a bulk request the
// store refuses as a whole, a chunk step tried again, a partition being released. It is bounded,
// its JSON form parses, and /readyz gives its reason once the commit has stood for a minute.
#include "reporting/varnix/data/pending.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "reporting/varnix/data/testing/handler_fixture.h"
#include "reporting/varnix/readiness.h"

namespace varnix::data {
namespace {

using namespace std::chrono_literals;

// The details of one holder of a message, by key; "holder" is its name.
std::map<std::string, std::string> HolderOf(const PendingReport& report, int64_t offset,
                                            const std::string& holder, int32_t partition = 0) {
  for (const auto& m : report.messages) {
    if (m.offset != offset || m.partition != partition) continue;
    for (const auto& h : m.holders) {
      if (h.holder != holder) continue;
      std::map<std::string, std::string> out{{"holder", h.holder}};
      for (const auto& d : h.details) out[d.key] = d.value;
      return out;
    }
  }
  return {};
}

class PendingTest : public HandlerTest {
 protected:
  void TearDown() override {
    os.ClearFaults();
    clock.Advance(1min);  // whatever waits to be tried again goes now
    HandlerTest::TearDown();
  }
  // One upsert handed to the file batcher, whose request the store refuses as a whole with
  // `status`; returns once the batch waits to be sent again.
  void HoldUpsert(int status, int64_t offset) {
    ASSERT_TRUE(WaitForRest());
    os.FailBulkRequests(1000000, status, R"({"error":"refused by the proxy"})");
    ASSERT_EQ(h->HandleEvent(Ev::Upload("F"), offset), nullptr);
    h->FileBulkHandler.Flush();
    ASSERT_TRUE(WaitForRest(1)) << "the batch waits to be sent again";
  }
};

TEST_F(PendingTest, AHeldBulkRequestIsNamedWithItsStatusAttemptsAndNextAttempt) {
  ASSERT_NO_FATAL_FAILURE(HoldUpsert(403, 7));
  PendingReport report = h->Pending();
  ASSERT_EQ(report.partitions.size(), 1u);
  EXPECT_EQ(report.partitions[0].lowest, 7);
  EXPECT_EQ(report.partitions[0].committed, std::nullopt);
  auto batcher = HolderOf(report, 7, "batcher");
  EXPECT_EQ(batcher["batcher"], "file");
  EXPECT_EQ(batcher["last_status"], "403");
  EXPECT_EQ(batcher["attempts"], "1");
  EXPECT_EQ(batcher["request_pairs"], "1");
  EXPECT_EQ(batcher["queued"], "1");
  EXPECT_EQ(batcher["next_attempt_in_seconds"], "1");
  EXPECT_NE(batcher["last_error"].find("403"), std::string::npos) << batcher["last_error"];

  // The next attempt is refused as well: the count goes on, the pause doubles.
  const size_t before = os.RequestLog().size();
  clock.Advance(1s);
  ASSERT_TRUE(os.WaitForRequests(before + 1, 20s));
  ASSERT_TRUE(WaitForRest(1));
  batcher = HolderOf(h->Pending(), 7, "batcher");
  EXPECT_EQ(batcher["attempts"], "2");
  EXPECT_EQ(batcher["next_attempt_in_seconds"], "2");

  const std::string text = PendingText(h->Pending());
  EXPECT_NE(text.find("offset 7 of partition 0, pending for 1s: batcher batcher=\"file\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("last_status=403"), std::string::npos) << text;

  // The JSON form parses and says the same.
  const std::string json = PendingJSON(h->Pending());
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_FALSE(parser.parse(json).get(doc)) << json;
  int64_t lowest = 0, status = 0, offset = 0;
  std::string_view holder, name;
  EXPECT_FALSE(doc["partitions"].at(0)["lowest_pending"].get(lowest));
  EXPECT_EQ(lowest, 7);
  auto message = doc["messages"].at(0);
  EXPECT_FALSE(message["offset"].get(offset));
  EXPECT_EQ(offset, 7);
  EXPECT_FALSE(message["holders"].at(0)["holder"].get(holder));
  EXPECT_EQ(holder, "batcher");
  EXPECT_FALSE(message["holders"].at(0)["batcher"].get(name));
  EXPECT_EQ(name, "file");
  EXPECT_FALSE(message["holders"].at(0)["last_status"].get(status));
  EXPECT_EQ(status, 403);

  // Once the store takes it, nothing is pending and the commit moved past it.
  os.ClearFaults();
  clock.Advance(2s);
  ASSERT_TRUE(h->FileBulkHandler.WaitHanded());
  h->CommitTracked();
  report = h->Pending();
  EXPECT_TRUE(report.messages.empty());
  EXPECT_EQ(report.partitions[0].committed, 7);
}

TEST_F(PendingTest, AChunkStepTriedAgainNamesItsChunk) {
  ASSERT_TRUE(WaitForRest());
  os.FailNextRequests(1, 503, "{}", "/reporting_cache");
  ASSERT_EQ(h->HandleEvent(Ev::Chunk("chunk-42", true), 3), nullptr);
  ASSERT_TRUE(WaitForStorePause()) << "the look-up waits to be tried again";
  auto queue = HolderOf(h->Pending(), 3, "chunk queue");
  EXPECT_EQ(queue["chunk"], "chunk-42");
  EXPECT_EQ(queue["state"], "running");
  EXPECT_EQ(queue["jobs_ahead"], "0");
  clock.Advance(1s);
  h->WaitChunks();
  EXPECT_TRUE(h->Pending().messages.empty());
}

TEST_F(PendingTest, TheReportShowsTheHundredOldestMessages) {
  ASSERT_TRUE(WaitForRest());
  os.FailBulkRequests(1000000, 403, "{}");
  for (int64_t offset = 1; offset <= 150; ++offset) {
    // Older first: each message begins a second after the one before.
    ASSERT_EQ(h->HandleEvent(Ev::Upload("F" + std::to_string(offset)), offset), nullptr);
    clock.Advance(1s);
  }
  const PendingReport report = h->Pending();
  EXPECT_EQ(report.pending, 150u);
  ASSERT_EQ(report.messages.size(), kPendingReportLimit);
  EXPECT_EQ(report.messages.front().offset, 1);
  EXPECT_EQ(report.messages.back().offset, 100);
  EXPECT_NE(PendingText(report).find("the 100 oldest of 150 pending messages are shown"),
            std::string::npos);
}

TEST_F(PendingTest, ReadinessTellsACommitStalledForOverAMinute) {
  const shell::WatchdogStatus consuming{true, ""};
  ASSERT_NO_FATAL_FAILURE(HoldUpsert(403, 9));
  // Under a minute the commit may simply be on its way.
  clock.Advance(59s);
  std::string reason = CommitStallReason(h->Pending());
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(shell::ReadinessOf(consuming, "", reason).ready);

  clock.Advance(2s);
  reason = CommitStallReason(h->Pending());
  const shell::Readiness r = shell::ReadinessOf(consuming, "", reason);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.reason.rfind("commit stalled: partition 0 has not committed for 1m1s with 1 "
                           "messages pending; offset 9 waits for: batcher batcher=\"file\"",
                           0),
            0u)
      << r.reason;
  EXPECT_NE(r.reason.find("last_status=403"), std::string::npos) << r.reason;
  // Consumption off or no ZooKeeper session come first.
  EXPECT_EQ(shell::ReadinessOf({false, "search store down: x"}, "", reason).reason,
            "search store down: x");
  EXPECT_EQ(shell::ReadinessOf(consuming, "no session", reason).reason,
            "ZooKeeper unreachable: no session");
}

TEST_F(PendingTest, APartitionBeingReleasedSaysWhenItIsFenced) {
  ASSERT_TRUE(WaitForRest());
  os.FailBulkRequests(1000000, 503, "{}");
  ASSERT_EQ(h->HandleEvent(Ev::Upload("F"), 10, 1), nullptr);
  h->FileBulkHandler.Flush();
  ASSERT_TRUE(WaitForRest(1));
  std::atomic<bool> released{false};
  std::jthread rebalance([&] {
    h->ReleasePartitions({1}, false);
    released = true;
  });
  std::optional<clk::Duration> left;
  while (!left && !released) {
    for (const auto& p : h->Pending().partitions) {
      if (p.partition == 1) left = p.releaseLeft;
    }
    std::this_thread::yield();
  }
  ASSERT_TRUE(left) << "the release was never seen";
  EXPECT_EQ(*left, kDrainLimit) << "the clock has not moved since the release began";
  EXPECT_NE(PendingText(h->Pending()).find("being released: fenced in 30s"), std::string::npos);
  while (!released) {
    clock.Advance(1s);
    std::this_thread::yield();
  }
  rebalance.join();
  for (const auto& p : h->Pending().partitions) EXPECT_NE(p.partition, 1) << "forgotten";
}

}  // namespace
}  // namespace varnix::data
