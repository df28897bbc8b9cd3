#include "shared/offsets/tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/clock/clock.h"

namespace varnix::offsets {
namespace {

// A scenario: messages begin at the given offsets, then steps release or lose holds; after each
// step the position must be as expected.
struct Step {
  enum Kind { kRelease, kLose, kCopyThenRelease } kind;
  int64_t offset;
  std::optional<int64_t> want;
};

struct Scenario {
  std::string name;
  std::vector<int64_t> begun;
  std::vector<Step> steps;
};

TEST(TrackerTest, PositionFollowsTheLowestPendingMessage) {
  const std::vector<Scenario> scenarios = {
      {"in order",
       {10, 11, 12},
       {{Step::kRelease, 10, 10}, {Step::kRelease, 11, 11}, {Step::kRelease, 12, 12}}},
      {"out of order: a later message done first moves nothing",
       {10, 11, 12},
       {{Step::kRelease, 12, std::nullopt},
        {Step::kRelease, 11, std::nullopt},
        {Step::kRelease, 10, 12}}},
      {"gap in offsets (compacted or skipped messages)",
       {5, 9, 20},
       {{Step::kRelease, 9, std::nullopt}, {Step::kRelease, 5, 19}, {Step::kRelease, 20, 20}}},
      {"a lost effect holds the position below it for good",
       {1, 2, 3, 4},
       {{Step::kRelease, 1, 1},
        {Step::kLose, 2, 1},
        {Step::kRelease, 3, 1},
        {Step::kRelease, 4, 1}}},
      {"a message done while a copy of its hold still travels stays pending",
       {7, 8},
       {{Step::kCopyThenRelease, 7, std::nullopt}, {Step::kRelease, 8, std::nullopt}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Tracker t;
    std::map<int64_t, Hold> holds;
    std::vector<Hold> travelling;
    for (int64_t o : sc.begun) holds[o] = t.Begin(o);
    EXPECT_EQ(t.Position(), std::nullopt);
    for (const auto& s : sc.steps) {
      Hold& h = holds.at(s.offset);
      switch (s.kind) {
        case Step::kRelease:
          h.Reset();
          break;
        case Step::kLose:
          h.Lose();
          h.Reset();
          break;
        case Step::kCopyThenRelease:
          travelling.push_back(h);
          h.Reset();
          break;
      }
      EXPECT_EQ(t.Position(), s.want) << "after step on offset " << s.offset;
    }
  }
}

TEST(TrackerTest, TravellingCopiesDecideWhenAMessageIsDone) {
  Tracker t;
  Hold msg = t.Begin(100);
  Hold upsert = msg;         // queued in the file batcher
  msg.Reset();               // the handler is done with the message
  Hold correction = upsert;  // a tier update made from the upsert's answer
  upsert.Reset();
  EXPECT_EQ(t.Position(), std::nullopt);
  EXPECT_EQ(t.Pending(), 1u);
  correction.Reset();
  EXPECT_EQ(t.Position(), 100);
  EXPECT_EQ(t.Pending(), 0u);
}

TEST(TrackerTest, TakeMovedReportsEachAdvanceOnce) {
  Tracker t;
  EXPECT_EQ(t.TakeMoved(), std::nullopt);
  t.Begin(0);  // released at once: a message with no lasting effect
  EXPECT_EQ(t.TakeMoved(), 0);
  EXPECT_EQ(t.TakeMoved(), std::nullopt);
  Hold h = t.Begin(1);
  t.Begin(2);
  EXPECT_EQ(t.TakeMoved(), std::nullopt) << "1 is pending, 2 done: still at 0";
  h.Reset();
  EXPECT_EQ(t.TakeMoved(), 2);
}

TEST(TrackerTest, OffsetsThatDoNotIncreaseAreNotTracked) {
  Tracker t;
  Hold a = t.Begin(5);
  Hold again = t.Begin(5);
  Hold lower = t.Begin(3);
  EXPECT_TRUE(again.Empty());
  EXPECT_TRUE(lower.Empty());
  EXPECT_EQ(t.Pending(), 1u);
  a.Reset();
  EXPECT_EQ(t.Position(), 5);
}

TEST(TrackerTest, LostIsCountedOnceAndSurvivesOtherCopies) {
  Tracker t;
  Hold a = t.Begin(1);
  Hold copy = a;
  copy.Lose();
  copy.Reset();
  a.Reset();  // the other copy delivered: the message still lost one effect
  EXPECT_EQ(t.Lost(), 1u);
  EXPECT_EQ(t.Position(), std::nullopt);
}

TEST(TrackerTest, RefusedMessagesAreDoneAndReportedOnce) {
  Tracker t;
  std::vector<int64_t> refused;
  t.SetRefusalHook([&](int64_t offset) { refused.push_back(offset); });
  Hold a = t.Begin(1);
  Hold b = t.Begin(2);
  Hold c = t.Begin(3);
  // Two effects of message 1 refused, one delivered: one report, when the last copy goes.
  Hold a2 = a;
  a.Refuse();
  a2.Refuse();
  a.Reset();
  EXPECT_TRUE(refused.empty());
  a2.Reset();
  // Message 2 refused but also lost: it stays pending and is not reported as done.
  b.Refuse();
  b.Lose();
  b.Reset();
  c.Reset();
  EXPECT_EQ(refused, (std::vector<int64_t>{1}));
  EXPECT_EQ(t.Position(), 1);
  EXPECT_EQ(t.Lost(), 1u);
}

// The refusal sink: told at once of a message's first refusal, with the message's bytes, and the
// message stays pending while the sink holds its copy.
TEST(TrackerTest, RefusalSinkHoldsTheMessageUntilItLetsGo) {
  Tracker t;
  std::vector<int64_t> done;
  t.SetRefusalHook([&](int64_t offset) { done.push_back(offset); });
  std::vector<std::pair<Hold, Refusal>> sunk;
  t.SetRefusalSink([&](Hold h, const Refusal& why) { sunk.emplace_back(std::move(h), why); });

  auto bytes = std::make_shared<MessageBytes>(MessageBytes{"{bad", "k", "ReportingEvents", 0});
  Hold a = t.Begin(1, nullptr, bytes);
  Hold a2 = a;  // a second effect of the same message
  Hold b = t.Begin(2);
  a.Refuse({"item_refused", "mapper_parsing_exception", "failed to parse", "idx", "d1"});
  a2.Refuse({"item_refused", "other", "", "idx", "d1"});
  ASSERT_EQ(sunk.size(), 1u) << "a message refused by two effects is reported once";
  EXPECT_EQ(sunk[0].second.errorType, "mapper_parsing_exception");
  EXPECT_EQ(sunk[0].first.Offset(), 1);
  ASSERT_NE(sunk[0].first.Bytes(), nullptr);
  EXPECT_EQ(sunk[0].first.Bytes()->value, "{bad");
  EXPECT_EQ(b.Bytes(), nullptr) << "no bytes kept unless given";
  a.Reset();
  a2.Reset();
  b.Reset();
  EXPECT_EQ(t.Position(), std::nullopt) << "the sink's copy keeps message 1 pending";
  EXPECT_TRUE(done.empty());
  sunk[0].first.Reset();
  EXPECT_EQ(t.Position(), 2);
  EXPECT_EQ(done, (std::vector<int64_t>{1}));

  // Refused without a report: the sink is told, the refusal hook is not.
  Hold c = t.Begin(3);
  c.Refuse({"decode", "", "", "", ""}, /*report=*/false);
  c.Reset();
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(sunk[1].second.reason, "decode");
  sunk[1].first.Reset();
  EXPECT_EQ(t.Position(), 3);
  EXPECT_EQ(done, (std::vector<int64_t>{1}));

  // The sink's copy given up: the message stays pending for good.
  Hold d = t.Begin(4);
  d.Refuse({"decode", "", "", "", ""}, false);
  d.Reset();
  sunk[2].first.Lose();
  sunk[2].first.Reset();
  EXPECT_EQ(t.Position(), 3);
  EXPECT_EQ(t.Lost(), 1u);
}

TEST(TrackerTest, HoldsMayOutliveTheirTracker) {
  Hold h;
  {
    Tracker t;
    h = t.Begin(1);
  }
  EXPECT_EQ(h.Offset(), 1);
  h.Reset();  // must not touch freed memory (the sanitizers tell)
}

// Who holds a message, as Look tells it: the labels of its copies, which follow moves but not
// copies, and go with the copy that carried them.
TEST(TrackerTest, LookNamesTheHoldersOfTheLowestPendingMessages) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  const NamedHolder task("task"), batcher("batcher"), queue("queue");
  Tracker t;
  Hold a = t.Begin(10, &task);
  clock.Advance(std::chrono::seconds(5));
  Hold b = t.Begin(11);
  Hold c = t.Begin(12, &task);

  Hold queued = std::move(a);  // handed over: the label goes along until the new holder relabels
  queued.Label(&batcher);
  Hold unlabelled = queued;  // a copy is nobody's until labelled
  Hold travelling = b;
  travelling.Label(&queue);
  b.Reset();

  auto holders = [](const PendingMessage& m) {
    std::vector<std::string> names;
    for (const Holder* h : m.holders) {
      HolderReport r;
      h->Describe(0, m.offset, r);
      names.push_back(r.holder);
    }
    return names;
  };
  TrackerLook look = t.Look(2);
  EXPECT_EQ(look.pending, 3u);
  EXPECT_EQ(look.committed, std::nullopt);
  ASSERT_EQ(look.lowest.size(), 2u) << "bounded by the limit";
  EXPECT_EQ(look.lowest[0].offset, 10);
  EXPECT_EQ(holders(look.lowest[0]), (std::vector<std::string>{"batcher"}));
  EXPECT_EQ(look.lowest[1].offset, 11);
  EXPECT_EQ(holders(look.lowest[1]), (std::vector<std::string>{"queue"}));
  EXPECT_EQ(look.lowest[1].begun - look.lowest[0].begun, std::chrono::seconds(5));

  // The labelled copy goes: the unlabelled one still holds the message, named by nobody.
  queued.Reset();
  look = t.Look(10);
  ASSERT_EQ(look.lowest.size(), 3u);
  EXPECT_TRUE(look.lowest[0].holders.empty());

  // Assigning over a labelled copy takes its label away with it (and its share: 11 is done).
  travelling = c;
  look = t.Look(10);
  ASSERT_EQ(look.lowest.size(), 2u);
  EXPECT_EQ(look.lowest[1].offset, 12);
  EXPECT_EQ(holders(look.lowest[1]), (std::vector<std::string>{"task"}));
  travelling.Reset();
  c.Reset();
  unlabelled.Reset();
  clock.Advance(std::chrono::seconds(1));
  const clk::MonoTime moved = clock.MonoNow();
  EXPECT_EQ(t.TakeMoved(), 12);
  look = t.Look(10);
  EXPECT_EQ(look.committed, 12);
  EXPECT_EQ(look.committedAt, moved);
  EXPECT_TRUE(look.lowest.empty());
}

TEST(TrackerTest, ACopyFindsNoFreeLabelSlotAndStaysUnlabelled) {
  const NamedHolder holder("h");
  Tracker t;
  Hold first = t.Begin(1, &holder);
  std::vector<Hold> copies(8, first);
  for (auto& c : copies) c.Label(&holder);
  EXPECT_LE(t.Look(1).lowest.at(0).holders.size(), 8u);
  copies.clear();
  EXPECT_EQ(t.Look(1).lowest.at(0).holders.size(), 1u) << "every slot a copy took is free again";
  first.Reset();
  EXPECT_EQ(t.Position(), 1);
}

}  // namespace
}  // namespace varnix::offsets
