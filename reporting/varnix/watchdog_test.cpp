// The watchdog against the stand-in store (up, down, back) and the in-process Kafka cluster,
// with time driven by a manual clock.
#include "reporting/varnix/watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/init.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "reporting/varnix/service.h"
#include "shared/configstore/configstore.h"
#include "shared/mq/init.h"
#include "shared/mq/testing/mq_testing.h"
#include "shared/zookeeper/client.h"
#include "shared/zookeeper/testing/zk_server.h"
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

namespace zk = varnix::zookeeper;

constexpr const char* kZkUser = "watchdog-test";
constexpr const char* kZkPassword = "watchdog-secret";

// The chunk version generation lives in a ZooKeeper of the tests' own: its node tree belongs to
// the identity above.
zk::testing::PrivateServer* g_zk = nullptr;
errors::Error g_zkErr;

class ZkEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_zk;
    g_zk = nullptr;
  }
};
[[maybe_unused]] const auto* const g_zkEnv = ::testing::AddGlobalTestEnvironment(new ZkEnvironment);

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zk::testing::JavaAvailable()) GTEST_SKIP() << "Java is not installed: no ZooKeeper server";
    if (!g_zk && !g_zkErr) {
      g_zk = new zk::testing::PrivateServer;
      g_zkErr = g_zk->Start();
    }
    ASSERT_EQ(g_zkErr, nullptr) << errors::Text(g_zkErr);
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(g_zk->Info().certsDir);  // the certificate files are here
    ::setenv("ZK_URI", g_zk->Info().uri.c_str(), 1);
    ::setenv("ZK_DIGEST_USER", kZkUser, 1);
    ::setenv("ZK_DIGEST_PASSWORD", kZkPassword, 1);
    ASSERT_EQ(zk::testing::ConnectForTest(g_zk->Info().uri, configstore::ZooKeeperDialer(), zk_),
              nullptr);
    ASSERT_EQ(zk_->AddAuth("digest", std::string(kZkUser) + ":" + kZkPassword), nullptr);
    for (int32_t partition = 0; partition < 4; ++partition) {
      auto derr = zk_->Delete(configstore::PartitionGenerationNode(partition));
      ASSERT_TRUE(!derr || zk::IsCode(derr, zk::kNoNode)) << errors::Text(derr);
    }
    auto derr = zk_->Delete(std::string(configstore::kVersionGenNode));
    ASSERT_TRUE(!derr || zk::IsCode(derr, zk::kNoNode)) << errors::Text(derr);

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
    configstore::ShutdownForTest();
    if (zk_) zk_->Close();
    if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_);
  }

  // The generation node: its data, or sets it first when `value` is given.
  std::string Generation(std::optional<std::string> value = std::nullopt) {
    const std::string node(configstore::kVersionGenNode);
    if (value) {
      bool exists = false;
      EXPECT_EQ(zk_->Exists(node, exists), nullptr);
      auto err =
          exists ? zk_->Set(node, *value)
                 : zk_->Create(node, *value, 0, zk::DigestACL(zk::kPermAll, kZkUser, kZkPassword));
      EXPECT_EQ(err, nullptr) << errors::Text(err);
    }
    std::string data;
    auto err = zk_->Get(node, data);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    return data;
  }

  // A partition's own generation node: its data, or "" when it does not exist.
  std::string PartitionGeneration(int32_t partition) {
    std::string data;
    auto err = zk_->Get(configstore::PartitionGenerationNode(partition), data);
    if (zk::IsCode(err, zk::kNoNode)) return "";
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    return data;
  }

  // Starts the watchdog and waits until its ticker exists.
  void StartWatchdog() {
    std::this_thread::sleep_for(50ms);  // the batcher tasks settle on the clock
    const int before = clock_.Sleepers();
    watchdog_ = std::thread([this] {
      result_ = startOrStopKafka(*handler_, stop_, status_, analytics::OSConn,
                                 [this](const WatchdogState& st) {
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
  WatchdogStatusBoard status_;
  std::thread watchdog_;
  errors::Error result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchdogState> states_;
  bool returned_ = false;
  std::shared_ptr<zk::Client> zk_;  // the store's identity, to look at and change the node
  std::filesystem::path oldCwd_;
};

TEST_F(WatchdogTest, UpDownBackAndStop) {
  StartWatchdog();
  EXPECT_EQ(Probes(), 0) << "no probe before the first tick";

  // Starting -> Consuming: indices ensured and a consumer started in the same tick.
  WatchdogState st = Tick();
  EXPECT_TRUE(st.indicesEnsured);
  EXPECT_FALSE(st.consumerOff);
  EXPECT_TRUE(status_.Get().consuming);
  EXPECT_EQ(status_.Get().reason, "consuming");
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
  EXPECT_FALSE(status_.Get().consuming);
  EXPECT_TRUE(status_.Get().reason.starts_with("search store down: ")) << status_.Get().reason;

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
  EXPECT_FALSE(status_.Get().consuming);
  EXPECT_EQ(status_.Get().reason, "stopping");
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

TEST_F(WatchdogTest, GenerationIsReadBeforeConsuming) {
  kafka_.Commit(0, "Next Offset to consume");
  StartWatchdog();
  WatchdogState st = Tick();
  EXPECT_FALSE(st.consumerOff);
  EXPECT_EQ(Generation(), "1");  // created at the first start
  EXPECT_EQ(handler_->VersionGeneration(0), 1u);
  EXPECT_EQ(PartitionGeneration(0), "") << "started at its committed position: not raised";

  // Paused and back: the value stored meanwhile is what the new consumer works with.
  store_.StopListener();
  Tick();
  st = Tick();
  ASSERT_TRUE(st.consumerOff);
  Generation("7");
  ASSERT_FALSE(store_.RestartListener());
  st = Tick();
  EXPECT_FALSE(st.consumerOff);
  EXPECT_EQ(handler_->VersionGeneration(0), 7u);
  EXPECT_EQ(Generation(), "7");  // read, not raised
  EXPECT_EQ(PartitionGeneration(0), "");
}

// A topic deleted and made again loses its group's committed offsets: nothing is committed, the
// new offsets are low, and chunks counted before hold versions above them. The partition's
// generation is raised before its first event, so that those events count.
TEST_F(WatchdogTest, NothingCommittedRaisesThePartitionsGeneration) {
  // chunk-a was counted once at offset 1000 of the topic before it was made again.
  const uint64_t before = (uint64_t{1} << data::kVersionOffsetBits) | 1001;
  store_.Store().Handle(
      {"PUT",
       "/reporting_cache/_doc/chunk-a?version=" + std::to_string(before) + "&version_type=external",
       "application/json",
       R"({"ChunkInfo":{"chunkid":"chunk-a","objectid":"o","targetid":1,)"
       R"("isupload":true},"AccessCount":1,"Type":"chunkUp"})"});
  StartWatchdog();
  WatchdogState st = Tick();
  EXPECT_FALSE(st.consumerOff);
  EXPECT_EQ(Generation(), "1");
  EXPECT_EQ(PartitionGeneration(0), "2");
  EXPECT_EQ(handler_->VersionGeneration(0), 2u);
  EXPECT_EQ(logs_.Count("info",
                        "Partition 0 of topic ReportingEvents starts at offset 0, not at a "
                        "committed position (-1): its chunk version generation is raised to 2"),
            1)
      << ::testing::PrintToString(logs_.Lines());
  kafka_.Produce({kChunkA});
  EXPECT_TRUE(Eventually([&] {
    auto doc = store_.GetDocument("reporting_cache", "chunk-a");
    return doc && doc->find("\"AccessCount\":2") != std::string::npos;
  })) << store_.GetDocument("reporting_cache", "chunk-a").value_or("");
}

// The group's stored position lies beyond the topic's newest offset (the topic was re-created):
// the generation is raised before anything is consumed, and the position moves back.
TEST_F(WatchdogTest, StoredPositionBeyondNewestRaisesTheGeneration) {
  kafka_.ProduceN("x", 5);
  kafka_.Commit(1000, "Next Offset to consume");
  Generation("3");
  StartWatchdog();
  WatchdogState st = Tick();
  EXPECT_FALSE(st.consumerOff);
  EXPECT_EQ(Generation(), "3");
  EXPECT_EQ(PartitionGeneration(0), "4");
  EXPECT_EQ(handler_->VersionGeneration(0), 4u);
  EXPECT_EQ(logs_.Count("error",
                        "Stored position 1000 of topic ReportingEvents is beyond its newest offset "
                        "5: the chunk version generation is raised to 4"),
            1);
  EXPECT_EQ(kafka_.Committed().first, 5);
  kafka_.Produce({kChunkA});
  EXPECT_TRUE(
      Eventually([&] { return store_.GetDocument("reporting_cache", "chunk-a").has_value(); }));
}

// When the generation cannot be read or raised nothing is consumed: the consumer is closed, the
// watchdog goes on, and the next tick tries again.
struct Unavailable {
  bool beyondNewest;    // the group's stored position lies beyond the newest offset
  std::string stored;   // the node's data at the first tick
  std::string line;     // the error line of that tick
  std::string fixed;    // the node's data before the second tick
  uint64_t generation;  // the handler's generation after it
};

class GenerationUnavailableTest : public WatchdogTest {
 protected:
  void Run(const Unavailable& c) {
    kafka_.ProduceN("x", 2);
    // Started at the committed position unless it lies beyond the newest offset.
    kafka_.Commit(c.beyondNewest ? 1000 : 0, "Next Offset to consume");
    Generation(c.stored);
    StartWatchdog();

    WatchdogState st = Tick();
    EXPECT_TRUE(st.indicesEnsured);
    EXPECT_TRUE(st.consumerOff);
    EXPECT_EQ(logs_.Count("error", c.line), 1) << ::testing::PrintToString(logs_.Lines());
    EXPECT_EQ(logs_.CountContaining("error", "Going down"), 0);
    auto first = Consumer();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Client->Closed());
    EXPECT_EQ(Generation(), c.stored);
    if (c.beyondNewest) {
      EXPECT_EQ(kafka_.Committed().first, 1000);
    }

    Generation(c.fixed);
    st = Tick();
    EXPECT_FALSE(st.consumerOff);
    auto second = Consumer();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(handler_->VersionGeneration(0), c.generation);
    if (c.beyondNewest) {
      EXPECT_EQ(kafka_.Committed().first, 2);
    }
    kafka_.Produce({kChunkB});
    EXPECT_TRUE(
        Eventually([&] { return store_.GetDocument("reporting_cache", "chunk-b").has_value(); }));
  }
};

TEST_F(GenerationUnavailableTest, Unreadable) {
  Run({false, "x1",
       "Cannot read the chunk version generation of partition 0: the node "
       "/qelvane/zelt/config/chunkversiongen holds \"x1\", not a chunk version generation from 1 "
       "to 8388607; Kafka stays off until the next probe",
       "5", 5});
}

TEST_F(GenerationUnavailableTest, NotRaisable) {
  Run({true, "8388607",
       "Stored position 1000 of topic ReportingEvents is beyond its newest offset 2, and the chunk "
       "version generation cannot be raised: the chunk version generation 8388607 of partition 0 "
       "cannot be raised: chunk-document versions would overflow; Kafka stays off until the next "
       "probe",
       "5", 6});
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
