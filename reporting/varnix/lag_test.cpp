// The lag sampler against a Kafka broker (librdkafka's mock cluster over loopback): watermark,
// next offset and lag of the consumer the handler holds, and its own once-a-second task.
#include "reporting/varnix/lag.h"

#include <gtest/gtest.h>

#include <atomic>

#include "reporting/varnix/common/service_metrics.h"
#include "shared/metrics/testing/metrics_testing.h"
#include "shared/mq/init.h"
#include "shared/mq/testing/mq_testing.h"

namespace varnix::shell {
namespace {

using namespace std::chrono_literals;
using mq::testutil::Eventually;

// A consumer gauge of partition 0.
double Metric(const std::string& name) {
  return metrics::testing::Value(name + R"({partition="0"})");
}

class LagSamplerTest : public ::testing::Test {
 protected:
  LagSamplerTest() : store_({{"kafkauri", kafka_.Bootstrap()}, {"kafkasecuremode", "no"}}) {}

  std::shared_ptr<mq::Consumer> Build() {
    auto [c, err] =
        mq::NewConsumer(mq::testutil::kTopic, {mq::ManageOffset(mq::testutil::kGroup), mq::Manual});
    EXPECT_FALSE(err) << errors::Text(err);
    return c;
  }

  mq::testutil::LogCapture logs_;
  mq::testutil::MockKafka kafka_;
  mq::testutil::StoreValues store_;
  data::EventHandler handler_;
};

TEST_F(LagSamplerTest, LagIsWatermarkMinusTheOffsetReadNext) {
  kafka_.ProduceN("m", 10);
  kafka_.Commit(2, "Next Offset to consume");
  auto c = Build();
  ASSERT_TRUE(c);
  handler_.SetMQConsumer(c);

  // Nothing fetched yet: no watermark, nothing is reported.
  metrics::ConsumerPosition(0, 0, 0);
  LagSampler sampler(handler_);
  sampler.Sample();
  EXPECT_EQ(Metric("varnix_consumer_high_watermark"), 0);

  // The handler holds on to offset 5: offsets 6 to 9 wait.
  std::atomic<bool> release{false};
  ASSERT_FALSE(c->Handle([&](const mq::Message& m) {
    while (m.Offset == 5 && !release) std::this_thread::sleep_for(1ms);
    return errors::Error{};
  }));
  EXPECT_TRUE(Eventually([&] {
    sampler.Sample();
    return Metric("varnix_consumer_next_offset") == 6 &&
           Metric("varnix_consumer_high_watermark") == 10;
  })) << Metric("varnix_consumer_next_offset")
      << " " << Metric("varnix_consumer_high_watermark");
  EXPECT_EQ(Metric("varnix_consumer_lag_messages"), 4);

  // New messages raise the watermark and the lag.
  kafka_.ProduceN("n", 5);
  EXPECT_TRUE(Eventually([&] {
    sampler.Sample();
    return Metric("varnix_consumer_lag_messages") == 9;
  })) << Metric("varnix_consumer_lag_messages");

  // Caught up: no lag.
  release = true;
  EXPECT_TRUE(Eventually([&] {
    sampler.Sample();
    return Metric("varnix_consumer_lag_messages") == 0 &&
           Metric("varnix_consumer_next_offset") == 15;
  }));

  // A closed consumer reports nothing further.
  ASSERT_FALSE(c->Close());
  metrics::ConsumerPosition(0, 1, 1);
  sampler.Sample();
  EXPECT_EQ(Metric("varnix_consumer_high_watermark"), 1);
}

TEST_F(LagSamplerTest, TaskSamplesEverySecondOfTheClockAndStopsWithTheSampler) {
  clk::ManualClock clock;
  clk::ScopedClock use(clock);
  kafka_.ProduceN("m", 3);
  kafka_.Commit(0, "Next Offset to consume");
  auto c = Build();
  ASSERT_TRUE(c);
  handler_.SetMQConsumer(c);
  ASSERT_FALSE(c->Handle([](const mq::Message&) { return errors::Error{}; }));
  // Let the consumer read everything, so that the client knows the watermark.
  ASSERT_TRUE(Eventually([&] {
    int64_t hw = -1, next = -1;
    c->Client->Position(c->topic, mq::kPartition, hw, next);
    return hw == 3 && next == 3;
  }));

  metrics::ConsumerPosition(0, 0, 0);
  {
    // A handler made under the manual clock: its store loop's timers go by it.
    data::EventHandler handler;
    handler.SetMQConsumer(c);
    auto& loop = handler.StoreLoop();
    loop.Settle();  // the handler's own timers are set
    const size_t sleeping = loop.Sleeping();
    {
      LagSampler sampler(handler);
      ASSERT_TRUE(loop.WaitForSleeping(sleeping + 1));
      EXPECT_EQ(Metric("varnix_consumer_high_watermark"), 0);  // no sample before the first tick
      clock.Advance(kLagPeriod);
      EXPECT_TRUE(Eventually([] { return Metric("varnix_consumer_high_watermark") == 3; }));
      // The next sample is set again.
      metrics::ConsumerPosition(0, 0, 0);
      ASSERT_TRUE(loop.WaitForSleeping(sleeping + 1));
      clock.Advance(kLagPeriod);
      EXPECT_TRUE(Eventually([] { return Metric("varnix_consumer_high_watermark") == 3; }));
    }
    // The sampler's timer went with it.
    EXPECT_TRUE(Eventually([&] { return loop.Sleeping() == sleeping; }));
    handler.SetMQConsumer(nullptr);
  }
  ASSERT_FALSE(c->Close());
}

// What holds the commit shows as the age of the partition's lowest message not yet delivered,
// on the process clock; none pending shows 0.
TEST_F(LagSamplerTest, OldestPendingAgeFollowsTheLowestMessageNotDelivered) {
  clk::ManualClock clock;
  clk::ScopedClock use(clock);
  kafka_.ProduceN("m", 1);
  kafka_.Commit(0, "Next Offset to consume");
  auto c = Build();
  ASSERT_TRUE(c);
  handler_.SetMQConsumer(c);
  ASSERT_FALSE(c->Handle([](const mq::Message&) { return errors::Error{}; }));
  LagSampler sampler(handler_);

  offsets::Hold first = handler_.Tracker(0)->Begin(100);
  clock.Advance(30s);
  offsets::Hold second = handler_.Tracker(0)->Begin(101);
  clock.Advance(60s);
  sampler.Sample();
  EXPECT_EQ(Metric("varnix_oldest_pending_message_age_seconds"), 90);
  first.Reset();
  sampler.Sample();
  EXPECT_EQ(Metric("varnix_oldest_pending_message_age_seconds"), 60);
  second.Reset();
  sampler.Sample();
  EXPECT_EQ(Metric("varnix_oldest_pending_message_age_seconds"), 0);
  ASSERT_FALSE(c->Close());
}

}  // namespace
}  // namespace varnix::shell
