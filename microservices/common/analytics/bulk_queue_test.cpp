// The batcher's bookkeeping on its own: no loop, no HTTP.
#include "microservices/common/analytics/bulk_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/analytics/docRequests.h"

namespace varnix::analytics {
namespace {

// Pairs made with the same id update the same document, which the SentAgain cases rely on; tests
// that don't follow offsets leave the hold empty.
BulkPair Pair(const std::string& id, offsets::Hold hold = {}) {
  BulkPair p = BulkPair::Of(
      OSUpsertRequest{"reporting_fileinfo", id, R"({"fileid":")" + id + R"("})", R"(["fileid"])"});
  p.hold = std::move(hold);
  return p;
}

std::vector<std::string> Ids(const std::vector<BulkPair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.id);
  return out;
}

TEST(BulkQueueTest, PairNamesItsDocumentWithoutTheQuery) {
  const BulkPair p = Pair("f1");
  EXPECT_EQ(p.index, "reporting_fileinfo");
  EXPECT_EQ(p.id, "f1");
  EXPECT_EQ(p.doc.find('?'), std::string::npos);
  // The action line that opens the pair's lines must name the same document as the id field, since
  // the store sees only the lines.
  EXPECT_NE(p.lines.find(R"("_id":"f1")"), std::string::npos);
}

TEST(BulkQueueTest, TakeStopsAtTheCountAndAtAnUnfilledSlot) {
  struct Case {
    const char* name;
    std::vector<std::string> queued;  // "*" is a slot not filled yet
    size_t max;
    std::vector<std::string> taken;
    size_t left;
  } cases[] = {
      {"all", {"a", "b", "c"}, kMaxBulkPairs, {"a", "b", "c"}, 0},
      {"up to the count", {"a", "b", "c"}, 2, {"a", "b"}, 1},
      {"before a slot", {"a", "*", "c"}, kMaxBulkPairs, {"a"}, 2},
      {"a slot at the head", {"*", "b"}, kMaxBulkPairs, {}, 2},
  };
  // A slot blocks itself and all behind it: from a, *, c only a is taken and 2 entries stay, and
  // with the slot at the head nothing is taken although b is ready.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BulkQueue q(100, nullptr);
    size_t dropped = 0;
    for (const auto& id : c.queued) {
      if (id == "*") {
        q.Reserve({}, dropped);
      } else {
        q.Add(Pair(id), dropped);
      }
    }
    const auto taken = q.Take(c.max);
    EXPECT_EQ(Ids(taken), c.taken);
    EXPECT_EQ(q.Len(), c.left);
    EXPECT_EQ(q.Flying(), taken.size());
    // Taken pairs still count in Held until they land, so only after this call does Held fall to
    // what is left in the queue.
    q.Landed(taken.size());
    EXPECT_EQ(q.Held(), c.left);
  }
}

TEST(BulkQueueTest, APairBeyondTheByteBoundGoesAlone) {
  BulkQueue q(100, nullptr);
  size_t dropped = 0;
  BulkPair big = Pair("big");
  // The padding alone fills the byte bound, so the pair's own lines push it past. If such a pair
  // could not go alone it would stay at the head for good and block the queue.
  big.lines.append(kMaxBulkBytes, ' ');
  q.Add(std::move(big), dropped);
  q.Add(Pair("small"), dropped);
  // The count bound of 1000 is far off here, so it is the bytes that keep the small pair for the
  // next take.
  EXPECT_EQ(Ids(q.Take(kMaxBulkPairs)), std::vector<std::string>{"big"});
  EXPECT_EQ(Ids(q.Take(kMaxBulkPairs)), std::vector<std::string>{"small"});
}

TEST(BulkQueueTest, SlotsKeepTheirPlaceUntilFilledOrGivenUp) {
  offsets::Tracker tracker;
  BulkQueue q(100, nullptr);
  size_t dropped = 0;
  q.Add(Pair("a", tracker.Begin(1)), dropped);
  const auto slot = q.Reserve(tracker.Begin(2), dropped);
  const auto gone = q.Reserve(tracker.Begin(3), dropped);
  q.Add(Pair("d", tracker.Begin(4)), dropped);
  // Only a stands before the first open slot, while the length also counts both slots: a, two
  // slots and d make 4.
  EXPECT_EQ(q.Ready(), 1u);
  EXPECT_EQ(q.Len(), 4u);

  // This pair comes without a hold of its own; the slot already keeps the hold of message 2.
  EXPECT_TRUE(q.Fill(slot, Pair("b")));
  EXPECT_FALSE(q.Fill(slot, Pair("b")));  // filled already: no longer a slot
  // Filling the first slot moves the stop to the second one, so a and b are ready and d still
  // waits behind.
  EXPECT_EQ(q.Ready(), 2u);
  EXPECT_TRUE(q.Unreserve(gone));
  EXPECT_FALSE(q.Unreserve(gone));
  // The taken pairs are a temporary that is gone when this statement ends, so their holds are
  // released before the position is read below.
  EXPECT_EQ(Ids(q.Take(kMaxBulkPairs)), (std::vector<std::string>{"a", "b", "d"}));
  // The slot given up took its hold with it; the filled one carried the hold it was kept with,
  // released with the pairs taken.
  EXPECT_EQ(tracker.Position(), 4);
}

TEST(BulkQueueTest, TheBoundDropsTheOldestAndLosesTheirHolds) {
  offsets::Tracker tracker;
  BulkQueue q(2, nullptr);
  size_t dropped = 0;
  q.Add(Pair("a", tracker.Begin(1)), dropped);
  q.Add(Pair("b", tracker.Begin(2)), dropped);
  EXPECT_EQ(dropped, 0u);
  // With a bound of 2 the third pair pushes out a, the oldest, and its hold is marked lost rather
  // than released.
  q.Add(Pair("c", tracker.Begin(3)), dropped);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(tracker.Lost(), 1u);
  // Put back at the head, over the bound: the oldest go again.
  auto taken = q.Take(kMaxBulkPairs);
  // b and c are in flight, so the queue is empty and d fits without a drop.
  q.Add(Pair("d", tracker.Begin(4)), dropped);
  // Both pairs went back, making b, c, d; the bound then drops b. The result counts what was put
  // back before that drop.
  EXPECT_EQ(q.PutBack(std::move(taken), dropped), 2u);
  // The count belongs to this one call: added to the earlier drop of a it would be 2.
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(Ids(q.Take(kMaxBulkPairs)), (std::vector<std::string>{"c", "d"}));
}

TEST(BulkQueueTest, FencedHoldsAreNeitherQueuedNorPutBack) {
  offsets::Tracker fenced;
  offsets::Tracker live;
  BulkQueue q(100, nullptr);
  size_t dropped = 0;
  EXPECT_TRUE(q.Add(Pair("a", fenced.Begin(1)), dropped));
  EXPECT_TRUE(q.Add(Pair("b", live.Begin(1)), dropped));
  auto taken = q.Take(kMaxBulkPairs);
  // The fence falls while a is in flight, so its hold is live when taken and fenced when it comes
  // back.
  fenced.Fence();
  EXPECT_FALSE(q.Add(Pair("c", fenced.Begin(2)), dropped));
  EXPECT_EQ(q.Reserve(fenced.Begin(3), dropped), 0u);
  EXPECT_EQ(q.PutBack(std::move(taken), dropped), 1u);
  EXPECT_EQ(q.Len(), 1u);
  // Three holds are lost: those of the refused pair c, of the refused reservation, and of a, which
  // could not go back.
  EXPECT_EQ(fenced.Lost(), 3u);

  // Queued before the fence: dropped by DropFenced, slots included.
  offsets::Tracker later;
  q.Add(Pair("d", later.Begin(1)), dropped);
  q.Reserve(later.Begin(2), dropped);
  later.Fence();
  EXPECT_EQ(q.DropFenced(), 2u);
  // b belongs to another tracker, so neither fence touches it.
  EXPECT_EQ(Ids(q.Take(kMaxBulkPairs)), std::vector<std::string>{"b"});
}

TEST(BulkQueueTest, UnhandedCountsSinceClearedAndShrinksWithTheQueue) {
  BulkQueue q(100, nullptr);
  size_t dropped = 0;
  for (const char* id : {"a", "b", "c"}) q.Add(Pair(id), dropped);
  EXPECT_EQ(q.Unhanded(), 3u);
  q.ClearUnhanded();
  q.Add(Pair("d"), dropped);
  EXPECT_EQ(q.Unhanded(), 1u);
  // A flight that takes them leaves no batch behind.
  (void)q.Take(kMaxBulkPairs);
  // Four pairs leave while only one was counted since the clear. The count is unsigned and has to
  // stop at zero, where a plain 1 - 4 would wrap to a huge number.
  EXPECT_EQ(q.Unhanded(), 0u);
}

// One update item of an answer with `status`.
OSResponse Item(int64_t status) {
  OSResponse r;
  // Each level has to exist before the one inside it can be reached, so they are made from the
  // outside in.
  r.Upsert.emplace();
  r.Upsert->Maybe.emplace();
  r.Upsert->Maybe->Internal.emplace();
  r.Upsert->Maybe->Internal->Status = status;
  return r;
}

TEST(BulkQueueTest, SentAgainTakesRejectedItemsAndTheLaterUpdatesOfTheirDocuments) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> answered;  // document, item status
    // Positions in the answer, not documents. For a 429, b 200, a 200 they are 0 and 2: resending
    // only the first a would put its older state over the later one.
    std::vector<size_t> again;
  } cases[] = {
      {"all taken", {{"a", 200}, {"b", 201}}, {}},
      {"under load", {{"a", 429}, {"b", 200}, {"c", 503}}, {0, 2}},
      {"later update of a rejected document", {{"a", 429}, {"b", 200}, {"a", 200}}, {0, 2}},
      {"earlier update stays", {{"a", 200}, {"a", 429}}, {1}},
      {"refused for good is not sent again", {{"a", 400}, {"a", 200}}, {}},
  };
  // A 400 is final, so it neither goes again itself nor pulls a later update of its document
  // along.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OSBulkResponse resp;
    std::vector<BulkPair> pairs;
    for (const auto& [doc, status] : c.answered) {
      // Items and pairs are matched by position, so both lists grow together in the same order.
      resp.Items.push_back(Item(status));
      pairs.push_back(Pair(doc));
    }
    EXPECT_EQ(BulkQueue::SentAgain(resp, pairs), c.again);
  }
}

TEST(BulkAttemptTest, SplitsARefusedRequestInHalvesUntilItsPartsAreSent) {
  BulkAttempt a(5);
  EXPECT_EQ(a.Want(), 5u);
  // Refused as a whole: halves of 2 and 3, the smaller first; then 1 and 1.
  EXPECT_TRUE(a.After(Outcome::Done(), true, 5, 0));
  EXPECT_EQ(a.Want(), 2u);
  EXPECT_TRUE(a.After(Outcome::Done(), true, 2, 0));
  EXPECT_EQ(a.Want(), 1u);
  EXPECT_TRUE(a.After(Outcome::Done(), false, 1, 0));
  EXPECT_EQ(a.Want(), 1u);
  EXPECT_TRUE(a.After(Outcome::Refused("400"), false, 1, 0));
  // Both single pairs are settled, so the larger half of the first split is next. The refusal of
  // one lone pair did not end the attempt.
  EXPECT_EQ(a.Want(), 3u);
  // 1 + 1 + 3 uses up the budget of 5, so there is nothing more to send.
  EXPECT_FALSE(a.After(Outcome::Done(), false, 3, 0));
}

TEST(BulkAttemptTest, ATransientFailureLeavesWhatWentBackAndWhatWasNotSent) {
  BulkAttempt a(2500);
  // The budget of 2500 is more than one request may carry, so the request bound of 1000 applies.
  EXPECT_EQ(a.Want(), kMaxBulkPairs);
  EXPECT_TRUE(a.After(Outcome::Done(), false, 1000, 0));
  EXPECT_FALSE(a.After(Outcome::Transient("503"), false, 1000, 1000));
  // The 1000 pairs put back and the 500 never sent are what is left of the 2500.
  EXPECT_EQ(a.Left(), 1500u);
  BulkAttempt cut(3);
  // Cancelled before any pair was taken, the attempt leaves its whole budget of 3.
  EXPECT_FALSE(cut.After(Outcome::Cancelled(), false, 0, 0));
  EXPECT_EQ(cut.Left(), 3u);
}

}  // namespace
}  // namespace varnix::analytics
