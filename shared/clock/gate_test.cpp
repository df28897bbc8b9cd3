#include "shared/clock/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace varnix::clk {
namespace {

using namespace std::chrono_literals;

// Each test runs on a manual clock: a deadline passes only when the test moves the clock.
class GateTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  ScopedClock scoped_{clock_};
  Gate gate_;

  // A Wait on its own task, until `limit` from now on the clock.
  std::future<bool> WaitAsync(Duration limit, std::stop_token stop = {}) {
    const MonoTime deadline = clock_.MonoNow() + limit;
    return std::async(std::launch::async,
                      [this, deadline, stop] { return gate_.Wait(deadline, stop); });
  }
};

TEST_F(GateTest, EmptyGateNeedsNoWaiting) {
  EXPECT_TRUE(gate_.Wait(clock_.MonoNow() + 1h));
  // Not even past its deadline.
  EXPECT_TRUE(gate_.Wait(clock_.MonoNow() - 1s));
}

TEST_F(GateTest, WaitEndsWhenTheLastWorkLeaves) {
  ASSERT_TRUE(gate_.Enter());
  ASSERT_TRUE(gate_.Enter());
  EXPECT_EQ(gate_.Count(), 2u);
  auto waited = WaitAsync(1h);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  gate_.Leave();
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout) << "one piece is still inside";
  gate_.Leave();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(gate_.Count(), 0u);
}

TEST_F(GateTest, WaitGivesUpAtItsDeadlineOrItsStop) {
  ASSERT_TRUE(gate_.Enter());
  {
    auto waited = WaitAsync(30s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(29s);
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    clock_.Advance(1s);
    EXPECT_FALSE(waited.get());
  }
  {
    std::stop_source stop;
    auto waited = WaitAsync(1h, stop.get_token());
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    stop.request_stop();
    EXPECT_FALSE(waited.get());
  }
  // A deadline already past answers at once.
  EXPECT_FALSE(gate_.Wait(clock_.MonoNow()));
  gate_.Leave();
  EXPECT_TRUE(gate_.Wait(clock_.MonoNow()));
}

TEST_F(GateTest, ClosingTurnsNewWorkAwayAndLetsTheWorkInsideEnd) {
  ASSERT_TRUE(gate_.Enter());
  gate_.Close();
  EXPECT_TRUE(gate_.Closed());
  EXPECT_FALSE(gate_.Enter());
  {
    GateHolder refused(gate_);
    EXPECT_FALSE(refused.Entered());
  }
  EXPECT_EQ(gate_.Count(), 1u) << "a refused entry leaves nothing behind";
  auto waited = WaitAsync(1h);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  gate_.Leave();
  EXPECT_TRUE(waited.get());
}

TEST_F(GateTest, EveryWaiterIsWokenAndAHolderLeavesOnce) {
  GateHolder held(gate_);
  ASSERT_TRUE(held.Entered());
  GateHolder moved = std::move(held);
  EXPECT_FALSE(held.Entered());
  auto first = WaitAsync(1h);
  auto second = WaitAsync(1h);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  held.Release();  // moved from: changes nothing
  EXPECT_EQ(gate_.Count(), 1u);
  moved.Release();
  moved.Release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(gate_.Count(), 0u);
  gate_.Leave();  // an unmatched leave does not wrap around
  EXPECT_EQ(gate_.Count(), 0u);
}

}  // namespace
}  // namespace varnix::clk
