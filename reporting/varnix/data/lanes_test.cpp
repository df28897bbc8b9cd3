#include "reporting/varnix/data/lanes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace varnix::data {
namespace {

using namespace std::chrono_literals;

// Two keys that fall in different lanes of `lanes`, and a second key of the first one's lane.
struct Keys {
  std::string a, a2, b;
};
Keys PickKeys(size_t lanes) {
  Keys k;
  k.a = "k0";
  for (int i = 1; k.b.empty() || k.a2.empty(); ++i) {
    const std::string key = "k" + std::to_string(i);
    if (LaneOf(key, lanes) == LaneOf(k.a, lanes)) {
      if (k.a2.empty()) k.a2 = key;
    } else if (k.b.empty()) {
      k.b = key;
    }
  }
  return k;
}

// A job that waits until the test opens its gate (or its stop is requested).
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  std::promise<void> entered;
  Lanes::Work Work(bool* sawStop = nullptr) {
    return [this, sawStop](std::stop_token stop, std::optional<clk::MonoTime>) {
      entered.set_value();
      while (open.wait_for(1ms) != std::future_status::ready) {
        if (stop.stop_requested()) {
          if (sawStop) *sawStop = true;
          return Lanes::Outcome::kGivenUp;
        }
      }
      return Lanes::Outcome::kDone;
    };
  }
};

TEST(LanesTest, KeysOfOtherLanesOverlapWhileOneKeyKeepsItsOrder) {
  Lanes lanes(4, 8);
  const Keys k = PickKeys(4);
  offsets::Tracker tracker;
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name](std::stop_token, std::optional<clk::MonoTime>) {
      std::lock_guard lock(mu);
      order.push_back(name);
      return Lanes::Outcome::kDone;
    };
  };
  Gate slow;
  ASSERT_TRUE(lanes.Post(k.a, slow.Work(), tracker.Begin(1), {}));
  slow.entered.get_future().wait();
  ASSERT_TRUE(lanes.Post(k.a2, record("same lane, later"), tracker.Begin(2), {}));
  std::promise<void> otherRan;
  ASSERT_TRUE(lanes.Post(k.b,
                         [&](std::stop_token, std::optional<clk::MonoTime>) {
                           otherRan.set_value();
                           return Lanes::Outcome::kDone;
                         },
                         tracker.Begin(3), {}));
  // Another lane's job runs while the first lane is busy.
  ASSERT_EQ(otherRan.get_future().wait_for(20s), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty()) << "a job of the busy lane ran out of turn";
  }
  EXPECT_EQ(tracker.Position(), std::nullopt) << "message 1 is still being handled";

  slow.opened.set_value();
  lanes.WaitIdle();
  EXPECT_EQ(order, std::vector<std::string>{"same lane, later"});
  EXPECT_EQ(tracker.Position(), 3);
}

TEST(LanesTest, AFullLaneHoldsThePosterUntilItsStop) {
  Lanes lanes(1, 1);
  offsets::Tracker tracker;
  Gate busy;
  ASSERT_TRUE(lanes.Post("x", busy.Work(), tracker.Begin(1), {}));
  busy.entered.get_future().wait();
  ASSERT_TRUE(lanes.Post(
      "x", [](std::stop_token, std::optional<clk::MonoTime>) { return Lanes::Outcome::kDone; },
      tracker.Begin(2), {}));
  std::stop_source stop;
  std::promise<bool> posted;
  std::jthread poster([&] {
    posted.set_value(lanes.Post(
        "x", [](std::stop_token, std::optional<clk::MonoTime>) { return Lanes::Outcome::kDone; },
        tracker.Begin(3), stop.get_token()));
  });
  auto fut = posted.get_future();
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout) << "the lane is full";
  stop.request_stop();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  // The hold handed to Post goes with the poster's whole statement, after the answer was set.
  poster.join();
  busy.opened.set_value();
  lanes.WaitIdle();
  // Message 3 was never queued: it stays pending, and nothing at or past it is committable.
  EXPECT_EQ(tracker.Position(), 2);
  EXPECT_EQ(tracker.Lost(), 1u);
}

TEST(LanesTest, WorkGivenUpOrNeverRunLeavesItsMessagePending) {
  offsets::Tracker tracker;
  {
    Lanes lanes(1, 8);
    ASSERT_TRUE(lanes.Post(
        "x", [](std::stop_token, std::optional<clk::MonoTime>) { return Lanes::Outcome::kDone; },
        tracker.Begin(1), {}));
    ASSERT_TRUE(lanes.Post(
        "x", [](std::stop_token, std::optional<clk::MonoTime>) { return Lanes::Outcome::kGivenUp; },
        tracker.Begin(2), {}));
    lanes.WaitIdle();
    EXPECT_EQ(tracker.Position(), 1);
    EXPECT_EQ(tracker.Lost(), 1u);

    // At stop, the running job is asked to stop and the waiting one never runs.
    Gate running;
    bool sawStop = false;
    ASSERT_TRUE(lanes.Post("x", running.Work(&sawStop), tracker.Begin(3), {}));
    bool ran = false;
    ASSERT_TRUE(lanes.Post("x",
                           [&](std::stop_token, std::optional<clk::MonoTime>) {
                             ran = true;
                             return Lanes::Outcome::kDone;
                           },
                           tracker.Begin(4), {}));
    running.entered.get_future().wait();
    lanes.Stop();
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(tracker.Lost(), 3u);
  EXPECT_EQ(tracker.Position(), 1);
}

TEST(LanesTest, RefusedWorkEndsItsMessageAsNotHandled) {
  offsets::Tracker tracker;
  std::vector<int64_t> refused;
  tracker.SetRefusalHook([&](int64_t offset) { refused.push_back(offset); });
  Lanes lanes(1, 8);
  ASSERT_TRUE(lanes.Post(
      "x", [](std::stop_token, std::optional<clk::MonoTime>) { return Lanes::Outcome::kRefused; },
      tracker.Begin(1), {}));
  lanes.WaitIdle();
  // Idle means the job and every copy of its hold are gone: the position is there already.
  EXPECT_EQ(tracker.Position(), 1);
  EXPECT_EQ(refused, std::vector<int64_t>{1});
}

TEST(LanesTest, JobsOfAStoppedPosterNeverRunUnlessDraining) {
  offsets::Tracker tracker;
  Lanes lanes(1, 8);
  Gate first;
  ASSERT_TRUE(lanes.Post("x", first.Work(), tracker.Begin(1), {}));
  first.entered.get_future().wait();
  // Two jobs of a poster that stops while they wait: the consumer that read them has closed.
  std::stop_source poster;
  bool ran = false;
  auto job = [&](std::stop_token, std::optional<clk::MonoTime>) {
    ran = true;
    return Lanes::Outcome::kDone;
  };
  ASSERT_TRUE(lanes.Post("x", job, tracker.Begin(2), poster.get_token()));
  poster.request_stop();
  first.opened.set_value();
  lanes.WaitIdle();
  EXPECT_FALSE(ran) << "a job ran after its consumer closed";
  EXPECT_EQ(tracker.Position(), 1);
  EXPECT_EQ(tracker.Lost(), 1u);

  // While draining they run, with the drain's deadline and without the poster's stop.
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  const clk::MonoTime deadline = clock.MonoNow() + 30s;
  std::optional<clk::MonoTime> got;
  bool stopped = true;
  // A job of a poster still running holds the lane until the drain has begun.
  Gate held;
  ASSERT_TRUE(lanes.Post("x", held.Work(), tracker.Begin(3), {}));
  held.entered.get_future().wait();
  ASSERT_TRUE(lanes.Post(
      "x",
      [&](std::stop_token stop, std::optional<clk::MonoTime> d) {
        got = d;
        stopped = stop.stop_requested();
        return Lanes::Outcome::kDone;
      },
      tracker.Begin(4), poster.get_token()));
  lanes.BeginDrain(deadline);
  held.opened.set_value();
  EXPECT_TRUE(lanes.Drain(deadline));
  EXPECT_EQ(got, deadline);
  EXPECT_FALSE(stopped);
}

TEST(LanesTest, DrainEndsAtItsDeadlineAndCutsTheRunningJob) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  offsets::Tracker tracker;
  Lanes lanes(1, 8);
  Gate stuck;  // never opened: a store that does not answer
  bool sawStop = false;
  ASSERT_TRUE(lanes.Post("x", stuck.Work(&sawStop), tracker.Begin(1), {}));
  bool ran = false;
  ASSERT_TRUE(lanes.Post("x",
                         [&](std::stop_token, std::optional<clk::MonoTime>) {
                           ran = true;
                           return Lanes::Outcome::kDone;
                         },
                         tracker.Begin(2), {}));
  stuck.entered.get_future().wait();
  const clk::MonoTime deadline = clock.MonoNow() + 30s;
  std::jthread late([&] { clock.Advance(31s); });
  EXPECT_FALSE(lanes.Drain(deadline));
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(ran);
  EXPECT_EQ(tracker.Lost(), 2u);
  EXPECT_EQ(tracker.Position(), std::nullopt);
}

}  // namespace
}  // namespace varnix::data
