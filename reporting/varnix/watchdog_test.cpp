// The watchdog against the stand-in store (up, down, back) and the in-process Kafka cluster,
// with time driven by a manual clock.
#include "reporting/varnix/watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/init.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "reporting/varnix/service.h"
#include "shared/mq/init.h"
#include "shared/mq/testing/mq_testing.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix::shell {
namespace {

using namespace std::chrono_literals;
using analytics::testing::LogCapture;
using analytics::testing::StoreValues;

const std::string kChunkA = R"({"chunkid":"chunk-a","objectid":"o","targetid":1,"isupload":true})";
const std::string kChunkB = R"({"chunkid":"chunk-b","objectid":"o","targetid":1,"isupload":true})";

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store_.Start());
    values_.Set("osuri", store_.HostPort());
    values_.Set("ossecuremode", "no");
    values_.Set("kafkauri", kafka_.Bootstrap());
    values_.Set("kafkasecuremode", "no");
    analytics::OSConn.ResetForTest();
    ASSERT_FALSE(analytics::Init());
    handler_ = data::NewEventHandler();
    store_.ClearRequestLog();
  }
  void TearDown() override {
    if (watchdog_.joinable()) {
      stop_.Notify();
      watchdog_.join();
    }
    if (auto c = Consumer()) (void)c->Close();  // cleaning up; the tests looked at what they need
    handler_.reset();
    analytics::OSConn.ResetForTest();
  }

  // Starts the watchdog and waits until its ticker exists.
  void StartWatchdog() {
    std::this_thread::sleep_for(50ms);  // the batcher tasks settle on the clock
    const int before = clock_.Sleepers();
    watchdog_ = std::thread([this] {
      result_ = startOrStopKafka(*handler_, stop_, [this](const WatchdogState& st) {
        std::lock_guard lock(mu_);
        states_.push_back(st);
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      returned_ = true;
      cv_.notify_all();
    });
    // The ticker exists once the watchdog sleeps on the clock (or it returned at once).
    for (int i = 0; i < 2000 && clock_.Sleepers() <= before; ++i) {
      std::lock_guard lock(mu_);
      if (returned_) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Moves time to the next tick and waits until the watchdog has handled it (or returned).
  WatchdogState Tick() {
    std::unique_lock lock(mu_);
    const size_t n = states_.size();
    lock.unlock();
    clock_.Advance(kProbePeriod);
    lock.lock();
    EXPECT_TRUE(cv_.wait_for(lock, 60s, [&] { return states_.size() > n || returned_; }));
    return states_.empty() ? WatchdogState{} : states_.back();
  }

  errors::Error StopAndJoin() {
    stop_.Notify();
    watchdog_.join();
    return result_;
  }

  bool Returned() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return returned_; });
  }

  std::shared_ptr<mq::Consumer> Consumer() {
    return handler_ ? std::dynamic_pointer_cast<mq::Consumer>(handler_->GetMQConsumer()) : nullptr;
  }

  int Probes() {
    int n = 0;
    for (const auto& r : store_.RequestLog()) n += (r.method == "HEAD" && r.path == "/");
    return n;
  }

  LogCapture logs_;
  StoreValues values_;
  mq::testutil::MockKafka kafka_;
  standin::OpenSearchStandin store_;
  clk::ManualClock clock_;
  clk::ScopedClock scoped_{clock_};
  std::shared_ptr<data::EventHandler> handler_;
  StopSignals stop_;
  std::thread watchdog_;
  errors::Error result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchdogState> states_;
  bool returned_ = false;
};

TEST_F(WatchdogTest, UpDownBackAndStop) {
  StartWatchdog();
  EXPECT_EQ(Probes(), 0) << "no probe before the first tick";

  // Starting -> Consuming: indices ensured and a consumer started in the same tick.
  WatchdogState st = Tick();
  EXPECT_TRUE(st.indicesEnsured);
  EXPECT_FALSE(st.consumerOff);
  EXPECT_TRUE(store_.HasIndex("reporting_cache"));
  EXPECT_TRUE(store_.HasIndex("reporting_fileinfo"));
  EXPECT_TRUE(store_.HasIndex("reporting_jobinfo"));
  EXPECT_EQ(logs_.Count("debug", "Open search is up, Turning on kafka"), 1);
  auto first = Consumer();
  ASSERT_TRUE(first);
  kafka_.Produce({kChunkA});
  EXPECT_TRUE(
      Eventually([&] { return store_.GetDocument("reporting_cache", "chunk-a").has_value(); }));

  // Consuming, store still fresh: nothing happens.
  store_.StopListener();
  st = Tick();
  EXPECT_FALSE(st.consumerOff);
  EXPECT_EQ(logs_.CountContaining("error", "Open search is down! : "), 0);

  // Consuming -> Paused at the first tick that probes.
  st = Tick();
  EXPECT_TRUE(st.consumerOff);
  EXPECT_EQ(logs_.CountContaining("error", "Open search is down! : ErrOSInitFailed: "), 1);
  EXPECT_EQ(logs_.Count("debug", "Turning off kafka"), 1);
  EXPECT_TRUE(first->LoopEnded());

  // Paused, still down: one line per tick, nothing else.
  st = Tick();
  EXPECT_EQ(logs_.CountContaining("error", "Open search is down! : "), 2);
  EXPECT_EQ(logs_.Count("debug", "Turning off kafka"), 1);

  // Paused -> Consuming with a completely new consumer; indices are not ensured again.
  ASSERT_FALSE(store_.RestartListener());
  store_.ClearRequestLog();
  st = Tick();
  EXPECT_FALSE(st.consumerOff);
  auto second = Consumer();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  for (const auto& r : store_.RequestLog()) EXPECT_NE(r.method, "PUT") << r.path;
  kafka_.Produce({kChunkB});
  EXPECT_TRUE(
      Eventually([&] { return store_.GetDocument("reporting_cache", "chunk-b").has_value(); }));

  // Stop while consuming: the consumer is closed before the watchdog returns.
  EXPECT_EQ(StopAndJoin(), nullptr);
  EXPECT_TRUE(second->LoopEnded());
  EXPECT_EQ(logs_.Count("debug", "Turning off kafka"), 2);
  EXPECT_EQ(logs_.Count("debug", "Exiting from kafka routine"), 1);
}

TEST_F(WatchdogTest, StopBeforeFirstTickReturnsWithoutProbing) {
  stop_.Notify();
  StartWatchdog();
  ASSERT_TRUE(Returned());
  watchdog_.join();
  EXPECT_EQ(result_, nullptr);
  EXPECT_EQ(Probes(), 0);
  EXPECT_EQ(logs_.Count("debug", "Exiting from kafka routine"), 1);
  EXPECT_EQ(logs_.Count("debug", "Turning off kafka"), 0);
  EXPECT_FALSE(Consumer());
}

TEST_F(WatchdogTest, DownFromTheStartTouchesNoIndex) {
  store_.StopListener();
  StartWatchdog();
  for (int i = 1; i <= 2; ++i) {
    WatchdogState st = Tick();
    EXPECT_FALSE(st.indicesEnsured);
    EXPECT_TRUE(st.consumerOff);
    EXPECT_EQ(logs_.CountContaining("error", "Open search is down! : "), i);
  }
  EXPECT_FALSE(store_.HasIndex("reporting_cache"));
  EXPECT_EQ(StopAndJoin(), nullptr);
  EXPECT_EQ(logs_.Count("debug", "Turning off kafka"), 0);
  EXPECT_FALSE(Consumer());
}

TEST_F(WatchdogTest, CreateIndicesFailureIsFatal) {
  store_.FailNextRequests(1, 500, R"({"error":"boom","status":500})", "/reporting_cache");
  StartWatchdog();
  clock_.Advance(kProbePeriod);
  ASSERT_TRUE(Returned());
  watchdog_.join();
  ASSERT_NE(result_, nullptr);
  EXPECT_EQ(result_->Error().rfind("ErrOSInitFailed: Failed to create reporting_cache index, ", 0),
            0u)
      << result_->Error();
  EXPECT_EQ(logs_.Count("error", "Error while creating Open search indices " + result_->Error()),
            1);
  EXPECT_FALSE(Consumer());
}

TEST_F(WatchdogTest, ManageOffsetFailureLeavesTheHalfBuiltConsumer) {
  rd_kafka_mock_push_request_errors(kafka_.Cluster(), 9 /* OffsetFetch */, 1,
                                    RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  StartWatchdog();
  clock_.Advance(kProbePeriod);
  ASSERT_TRUE(Returned());
  watchdog_.join();
  ASSERT_NE(result_, nullptr);
  EXPECT_EQ(logs_.Count("error", "ZELT-Varnix:Error while consuming the Message Queue data: " +
                                     result_->Error() + "\nVarnix: Going down"),
            1);
  auto c = Consumer();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Client);
  EXPECT_FALSE(c->partoffmanager);
}

// A consumer whose loop ended by itself is replaced at the next tick that finds the store up.
TEST_F(WatchdogTest, LoopEndedOnItsOwnIsReplaced) {
  StartWatchdog();
  Tick();
  auto first = Consumer();
  ASSERT_TRUE(first);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, "ReportingEvents", 0)->offset = 1000;
  ASSERT_EQ(rd_kafka_assign(first->Client->Handle(), list), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(list);
  ASSERT_TRUE(Eventually([&] { return first->LoopEnded(); }));

  WatchdogState st = Tick();
  EXPECT_FALSE(st.consumerOff);
  EXPECT_EQ(logs_.CountContaining("error", "ended on its own"), 1);
  auto second = Consumer();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->Client->Closed());
  kafka_.Produce({kChunkA});
  EXPECT_TRUE(
      Eventually([&] { return store_.GetDocument("reporting_cache", "chunk-a").has_value(); }));
}

// The whole run in-process: Init failing three times takes the service down with status 1.
TEST(RunService, InitFailingThreeTimesGoesDown) {
  LogCapture logs;
  StoreValues values;
  values.Unreachable();
  analytics::testing::EnvGuard osUri("OS_URI", std::nullopt);
  analytics::OSConn.ResetForTest();
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  StopSignals stop;
  int status = -1;
  analytics::testing::RunWithClock(clock, 30s, [&] {
    status = RunService(stop, ServiceOptions{.livenessPort = 0, .profilingPort = 0});
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(logs.Count("error",
                       "Varnix: Error while initializing OpenSearch: ErrOSInitFailed: Invalid "
                       "Opensearch details, " +
                           std::string(analytics::testing::kStoreDown) + "\nVarnix: Going down"),
            1);
  EXPECT_EQ(logs.Count("error", "Invalid Opensearch details\n"), 3);
  analytics::OSConn.ResetForTest();
}

TEST(RunService, StopSignalGivesStatusZero) {
  LogCapture logs;
  StoreValues values;
  standin::OpenSearchStandin store;
  ASSERT_FALSE(store.Start());
  values.Set("osuri", store.HostPort());
  values.Set("ossecuremode", "no");
  analytics::OSConn.ResetForTest();
  StopSignals stop;
  stop.Notify();  // a signal that arrived during start-up waits for the watchdog
  EXPECT_EQ(RunService(stop, ServiceOptions{.livenessPort = 0, .profilingPort = 0}), 0);
  EXPECT_EQ(logs.Count("debug", "Exiting from kafka routine"), 1);
  analytics::OSConn.ResetForTest();
}

}  // namespace
}  // namespace varnix::shell
