#include "shared/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnix::clk {
namespace {

using namespace std::chrono_literals;

TEST(DurationString, GoNotation) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},       {3s, "3s"},       {30s, "30s"},      {60s, "1m0s"},     {90s, "1m30s"},
      {10min, "10m0s"}, {1500ms, "1.5s"}, {300ms, "300ms"},  {2h, "2h0m0s"},    {1us, "1\xC2\xB5s"},
      {5ns, "5ns"},     {-3s, "-3s"},     {3601s, "1h0m1s"}, {1100us, "1.1ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesDeadline) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.SleepFor(30s);
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(ManualClock, StopTokenEndsSleep) {
  ManualClock clock;
  std::stop_source src;
  bool result = true;
  std::thread t([&] { result = clock.SleepFor(1h, src.get_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  src.request_stop();
  t.join();
  EXPECT_FALSE(result);
}

TEST(Ticker, MissedTicksDoNotAccumulate) {
  ManualClock clock;
  Ticker ticker(clock, 30s);
  // The receiver was busy for 100 seconds: three ticks were due, one is pending.
  clock.Advance(100s);
  EXPECT_TRUE(ticker.Wait());  // the one pending tick, at once
  int extra = 0;
  std::thread t([&] {
    if (ticker.Wait()) ++extra;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the next tick is not due yet
  EXPECT_EQ(extra, 0);
  clock.Advance(20s);  // now at 120s: the tick of 120s is due
  t.join();
  EXPECT_EQ(extra, 1);
}

TEST(RealClock, StopEndsSleepEarly) {
  RealClock clock;
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(clock.SleepFor(1h, src.get_token()));
  EXPECT_TRUE(clock.SleepFor(1ms));
}

}  // namespace
TEST(ManualClock, AdvanceCallsItsSubscribersUntilTheyLetGo) {
  ManualClock clock;
  int moves = 0;
  auto sub = clock.OnMove([&] { ++moves; });
  clock.Advance(1s);
  clock.Advance(0s);
  EXPECT_EQ(moves, 2);
  sub.reset();
  clock.Advance(1s);
  EXPECT_EQ(moves, 2);
}

TEST(Clock, RealTimeUntilADeadline) {
  ManualClock manual;
  const MonoTime now = manual.MonoNow();
  // Only Advance reaches a deadline ahead of a manual clock; one passed needs no wait.
  EXPECT_EQ(manual.RealTimeUntil(now + 1s), std::nullopt);
  EXPECT_EQ(manual.RealTimeUntil(now), Duration::zero());
  RealClock real;
  EXPECT_EQ(real.OnMove([] {}), nullptr);
  const auto left = real.RealTimeUntil(real.MonoNow() + 10s);
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, 5s);
  EXPECT_LE(*left, 10s);
  EXPECT_EQ(real.RealTimeUntil(real.MonoNow() - 1s), Duration::zero());
}

}  // namespace varnix::clk
