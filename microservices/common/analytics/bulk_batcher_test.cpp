// The batcher's policy against a scripted transport: what goes out together, in what order, and
// when, without HTTP.
#include <gtest/gtest.h>

#include "microservices/common/analytics/bulkRequests.h"
#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "microservices/common/analytics/testing/scripted_transport.h"

namespace varnix::analytics {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedTransport;
using testing::Upsert;

// The ids a body names, in order.
std::vector<std::string> Ids(const std::string& body) {
  std::vector<std::string> out;
  for (size_t at = body.find(R"("_id":")"); at != std::string::npos;
       at = body.find(R"("_id":")", at + 1)) {
    // The 7 skips the marker itself, "_id":" being seven characters, and the id runs to the next
    // quote, so ids used in these tests must hold no quote.
    const size_t from = at + 7;
    out.push_back(body.substr(from, body.find('"', from) - from));
  }
  return out;
}

// One inner list per request, in the order sent, so a comparison checks both the grouping and the
// sequence.
std::vector<std::vector<std::string>> AllIds(ScriptedTransport& t) {
  std::vector<std::vector<std::string>> out;
  for (const auto& b : t.Bodies()) out.push_back(Ids(b));
  return out;
}

// The fixture builds no batcher itself: each test calls Make first with the batch size its case
// needs.
class BatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { loop_.Start(); }
  void TearDown() override {
    // The batcher goes while its loop still runs and before tracker_, which is declared after it
    // and would otherwise be destroyed first.
    batcher_.reset();
    loop_.Stop();
  }
  void Make(int maxSize, size_t maxWaiting = kMaxWaitingPairs) {
    batcher_ = std::make_unique<OSBulkRequest>(nullptr, 30s, maxSize, kMaxQueuedRequests,
                                               maxWaiting, &loop_, transport_);
  }

  // Pauses between attempts are sleeps of the loop on this clock.
  clk::ManualClock clock_;
  clk::ScopedClock scoped_{clock_};
  // Members are built in declaration order: the loop needs clock_, and the transport below needs
  // the loop.
  Executor loop_{clock_};
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>(loop_);
  std::unique_ptr<OSBulkRequest> batcher_;
  offsets::Tracker tracker_;
  testing::LogCapture logs_;
};

TEST_F(BatcherTest, ABatchGoesAtSizeAndTheNextTakesEverythingQueuedMeanwhile) {
  Make(2);
  transport_->Script({ScriptedTransport::Held()});
  batcher_->Add(Upsert("a"), tracker_.Begin(1));
  batcher_->Add(Upsert("b"), tracker_.Begin(2));
  // The first flight must be under way before more is added; a flight still only wanted could lose
  // its limit and take "c" as well.
  ASSERT_TRUE(transport_->WaitForBodies(1));
  // While it travels: a whole batch and one more pair wait for the next flight.
  for (const char* id : {"c", "d", "e"}) batcher_->Add(Upsert(id), tracker_.Begin(id[0]));
  transport_->Release();
  ASSERT_TRUE(batcher_->WaitHanded());
  EXPECT_EQ(AllIds(*transport_),
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d", "e"}}));
  EXPECT_EQ(tracker_.Pending(), 0u);
}

// BulkAttempt keeps the halves as a stack: 4 refused leaves {2,2}, the next 2 refused leave
// {2,1,1}, then "a", "b" and finally "c","d" use them up. The fifth request is past the script and
// is taken.
TEST_F(BatcherTest, ARequestRefusedWholeIsSentInHalvesUntilTheRefusedPairStandsAlone) {
  Make(0);
  // 4 pairs refused; halves of 2: the first refused again, "a" taken alone, "b" refused alone.
  transport_->Script({ScriptedTransport::Status(400), ScriptedTransport::Status(400),
                      ScriptedTransport::Taken(), ScriptedTransport::Status(400)});
  for (int i = 0; i < 4; ++i) batcher_->Add(Upsert(std::string(1, 'a' + i)), tracker_.Begin(i));
  const Outcome o = FlushAndWait(*batcher_);
  // The last request succeeds, yet Merge keeps the earlier refusal of "b" as the flight's outcome.
  EXPECT_TRUE(o.refused()) << o.text();
  EXPECT_EQ(AllIds(*transport_), (std::vector<std::vector<std::string>>{
                                     {"a", "b", "c", "d"}, {"a", "b"}, {"a"}, {"b"}, {"c", "d"}}));
  EXPECT_EQ(tracker_.Pending(), 0u) << "refused for good or delivered: every message is done";
  EXPECT_EQ(batcher_->Len(), 0u);
  // Only the requests of 4 and 2 pairs can be halved; the third refusal is of "b" alone, which
  // ends there.
  EXPECT_EQ(logs_.CountContaining("error", "sending it again in halves"), 2);
}

// Take stops at a reserved pair, so "a" leaves alone and the flight parks in AwaitSlot. Once
// filled, the slot no longer splits the queue, and "b" and "c" share a request.
TEST_F(BatcherTest, AFlightWaitsForAKeptSlotAndSendsItInItsPlace) {
  Make(0);
  batcher_->Add(Upsert("a"), tracker_.Begin(1));
  const auto slot = batcher_->Reserve(tracker_.Begin(2));
  batcher_->Add(Upsert("c"), tracker_.Begin(3));
  batcher_->Flush();
  ASSERT_TRUE(transport_->WaitForBodies(1));
  EXPECT_EQ(AllIds(*transport_), (std::vector<std::vector<std::string>>{{"a"}}));
  ASSERT_TRUE(batcher_->Fill(slot, Upsert("b")));
  ASSERT_TRUE(batcher_->WaitHanded());
  EXPECT_EQ(AllIds(*transport_), (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}));
  // Fill moves the slot's hold into the pair, so offset 2 counts as done only once "b" is
  // delivered.
  EXPECT_EQ(tracker_.Position(), 3);
}

TEST_F(BatcherTest, AFailedFlightPausesOneSecondDoublingAndSendsOnlyItsOwnPairs) {
  clk::ManualClock& clock = clock_;
  Make(0);
  transport_->Script({ScriptedTransport::Status(503), ScriptedTransport::Status(503)});
  batcher_->Add(Upsert("a"), tracker_.Begin(1));
  batcher_->Flush();
  // The clock may move only once the pause has begun; advanced earlier, the pause would be
  // measured from the later time and not end.
  ASSERT_TRUE(loop_.WaitForSleeping(1));
  EXPECT_EQ(logs_.CountContaining("error", "sending them again in 1s"), 1);
  batcher_->Add(Upsert("late"), tracker_.Begin(2));
  clock.Advance(1s);
  // A second body proves the first pause is over, so the sleep awaited next is the second one.
  ASSERT_TRUE(transport_->WaitForBodies(2));
  ASSERT_TRUE(loop_.WaitForSleeping(1));
  EXPECT_EQ(logs_.CountContaining("error", "sending them again in 2s"), 1);
  clock.Advance(2s);
  ASSERT_TRUE(batcher_->WaitHanded());
  EXPECT_EQ(AllIds(*transport_), (std::vector<std::vector<std::string>>{{"a"}, {"a"}, {"a"}}));
  // The retry is limited to the one pair left over, and "a" went back to the head, ahead of
  // "late".
  EXPECT_EQ(batcher_->Len(), 1u) << "queued after the flight began: waits for its own";
}

TEST_F(BatcherTest, TheGateHoldsTheNextFlightUntilReopened) {
  Make(0);
  // Atomic because the loop reads it through the gate while the test writes it.
  std::atomic<bool> open{false};
  batcher_->SetGate([&] { return open.load(); });
  batcher_->Add(Upsert("a"), tracker_.Begin(1));
  batcher_->Flush();
  // The flight is wanted and held: nothing goes while the gate is shut.
  loop_.Settle();
  EXPECT_TRUE(transport_->Bodies().empty());
  open = true;
  // Decide keeps the want when the gate is shut but does not poll, so setting the flag alone would
  // send nothing.
  batcher_->Reopen();
  ASSERT_TRUE(batcher_->WaitHanded());
  EXPECT_EQ(AllIds(*transport_), (std::vector<std::vector<std::string>>{{"a"}}));
}

}  // namespace
}  // namespace varnix::analytics
