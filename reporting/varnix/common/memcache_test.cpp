#include "reporting/varnix/common/memcache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace varnix::cache {
namespace {

using namespace std::chrono_literals;

// Waits in real time until the sweep task has emptied the cache.
bool WaitForCount(MemCache<int>& c, size_t want) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (c.ItemCount() == want) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(MemCache, LifetimeRules) {
  clk::ManualClock clock;
  MemCache<int> c(10min, 10min, clock);

  c.Set("a", 1);
  clock.Advance(5min);
  ASSERT_EQ(c.Get("a"), 1);  // a lookup does not extend the lifetime
  clock.Advance(4min + 59s);
  EXPECT_EQ(c.Get("a"), 1);
  clock.Advance(1s);
  EXPECT_EQ(c.Get("a"), std::nullopt) << "expired entry returned before the sweep";

  c.Set("b", 1);
  clock.Advance(9min);
  c.Set("b", 2);  // replaces and restarts the lifetime
  clock.Advance(9min);
  EXPECT_EQ(c.Get("b"), 2);
  clock.Advance(1min);
  EXPECT_EQ(c.Get("b"), std::nullopt);
  EXPECT_EQ(c.Get("never"), std::nullopt);
}

TEST(MemCache, ReturnsCopies) {
  clk::ManualClock clock;
  MemCache<std::string> c(1min, 1min, clock);
  c.Set("k", "v");
  auto got = c.Get("k");
  ASSERT_TRUE(got);
  *got = "changed";
  EXPECT_EQ(c.Get("k"), "v");
}

TEST(MemCache, SweepTaskRemovesOnlyExpiredEntries) {
  clk::ManualClock clock;
  MemCache<int> c(10min, 10min, clock);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the sweep task waits for its first tick
  c.Set("old", 1);
  clock.Advance(6min);
  c.Set("young", 2);
  EXPECT_EQ(c.ItemCount(), 2u);
  clock.Advance(4min);  // first sweep: "old" has lived 10 minutes, "young" 4
  ASSERT_TRUE(WaitForCount(c, 1));
  EXPECT_EQ(c.Get("young"), 2);
  clock.Advance(10min);
  ASSERT_TRUE(WaitForCount(c, 0));
}

TEST(MemCache, BoundEvictsTheLeastRecentlyUsed) {
  clk::ManualClock clock;
  MemCache<int> c(10min, 10min, clock, 3);
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);
  ASSERT_EQ(c.Get("a"), 1);  // a is used again: b is now the oldest use
  c.Set("d", 4);
  EXPECT_EQ(c.Get("b"), std::nullopt);
  c.Set("c", 30);  // replacing counts as a use
  c.Set("e", 5);
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Get("c"), 30);
  EXPECT_EQ(c.Get("d"), 4);
  EXPECT_EQ(c.Get("e"), 5);
  EXPECT_EQ(c.ItemCount(), 3u);
  EXPECT_EQ(c.Evicted(), 2u);

  // Deleted and swept entries leave the recency order as well: nothing dangles.
  c.Delete("d");
  c.Delete("never");
  clock.Advance(10min);
  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), 0u);
  for (int i = 0; i < 10; ++i) c.Set("k" + std::to_string(i), i);
  EXPECT_EQ(c.ItemCount(), 3u);
  EXPECT_EQ(c.Get("k9"), 9);
  EXPECT_EQ(c.Get("k6"), std::nullopt);
}

TEST(MemCache, DestroyingStopsTheSweepTask) {
  clk::ManualClock clock;
  {
    MemCache<int> c(30min, 30min, clock);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  EXPECT_EQ(clock.Sleepers(), 0);
}

// One task sweeps several caches, each at its own interval, and none has a task of its own; the
// task is a thread of its own, or timers of an event loop.
TEST(MemCache, OneSweepTaskServesSeveralCachesAtTheirOwnIntervals) {
  for (const bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "timers of a loop" : "a thread");
    clk::ManualClock clock;
    analytics::Executor loop(clock);
    loop.Start();
    MemCache<int> often(10min, MemCache<int>::kSweptByOwner, clock);
    MemCache<int> seldom(10min, MemCache<int>::kSweptByOwner, clock);
    EXPECT_EQ(clock.Sleepers(), 0) << "a cache swept by its owner sleeps on nothing";
    // Waits until the task sleeps again, having served what fell due.
    const auto resting = [&] {
      return onLoop ? loop.WaitForSleeping(2) : clock.WaitForSleepers(1);
    };
    {
      std::vector<SweepTask::Sweep> sweeps{{[&] { often.DeleteExpired(); }, 10min},
                                           {[&] { seldom.DeleteExpired(); }, 30min}};
      auto task = onLoop ? std::make_unique<SweepTask>(std::move(sweeps), loop)
                         : std::make_unique<SweepTask>(std::move(sweeps), clock);
      ASSERT_TRUE(resting());
      often.Set("a", 1);
      seldom.Set("a", 1);
      clock.Advance(10min);
      ASSERT_TRUE(WaitForCount(often, 0));
      ASSERT_TRUE(resting());
      EXPECT_EQ(seldom.ItemCount(), 1u) << "swept before its interval";
      clock.Advance(20min);
      ASSERT_TRUE(WaitForCount(seldom, 0));
      // Intervals missed while nobody looked collapse into one sweep each.
      often.Set("b", 1);
      ASSERT_TRUE(resting());
      clock.Advance(2h);
      ASSERT_TRUE(WaitForCount(often, 0));
      ASSERT_TRUE(resting());
      EXPECT_EQ(loop.Sleeping(), onLoop ? 2u : 0u) << "one timer per sweep, never more";
    }
    EXPECT_EQ(clock.Sleepers(), 0) << "the task is stopped and joined when it goes";
    EXPECT_EQ(loop.Sleeping(), 0u) << "its timers end with it";
  }
}

TEST(MemCache, UsesTheProcessClockByDefault) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  MemCache<int> c(10min, 10min);
  c.Set("a", 1);
  clock.Advance(10min);
  EXPECT_EQ(c.Get("a"), std::nullopt);
}

}  // namespace
}  // namespace varnix::cache
