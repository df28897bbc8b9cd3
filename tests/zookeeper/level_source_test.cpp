// The logging facade with the configuration store as its level source, against a real ZooKeeper
// server that is down at start-up and comes up later.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "shared/clock/clock.h"
#include "shared/configstore/configstore.h"
#include "shared/logging/logging.h"
#include "shared/zookeeper/client.h"
#include "shared/zookeeper/testing/zk_server.h"

namespace varnix {
namespace {

namespace zk = varnix::zookeeper;
using namespace std::chrono_literals;

TEST(LevelSourceTest, DebugWhileTheStoreIsDownThenTheNodesLevelOnceItAnswers) {
  if (!zk::testing::JavaAvailable()) GTEST_SKIP() << "Java is not installed: no ZooKeeper server";
  zk::testing::PrivateServer server;
  auto err = server.Start();
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  ASSERT_EQ(server.Stop(), nullptr);

  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(server.Info().certsDir);
  ::setenv("ZK_URI", server.Info().uri.c_str(), 1);
  ::setenv("ZK_DIGEST_USER", "zelt-svc", 1);
  ::setenv("ZK_DIGEST_PASSWORD", "level-test", 1);

  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  std::mutex mu;
  std::vector<std::string> lines;
  logging::ResetForTest();
  logging::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return true;
  });
  configstore::AttachLogLevelSource();
  logging::LogFields log;
  auto count = [&] {
    std::lock_guard lock(mu);
    return lines.size();
  };

  // The store cannot be reached: lines are written at debug level.
  log.Debugf("first %d", 1);
  EXPECT_EQ(logging::CurrentLevel(), logging::DebugLevel);
  EXPECT_EQ(count(), 1u);

  // The server comes up; within 30 s of the failed attempt the source is not asked again.
  err = server.Restart();
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  clock.Advance(29s);
  log.Debugf("second %d", 2);
  EXPECT_EQ(logging::CurrentLevel(), logging::DebugLevel);
  EXPECT_EQ(count(), 2u);

  // The first call after that asks again: the tree is created and the level is the node's.
  clock.Advance(1s);
  log.Debugf("third %d", 3);
  EXPECT_EQ(logging::CurrentLevel(), logging::ErrorLevel);
  EXPECT_EQ(count(), 2u);
  log.Errorf("fourth %d", 4);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "level=\"error\" msg=\"fourth 4\"\n");
  }

  // And it follows the node from then on.
  std::shared_ptr<zk::Client> admin;
  ASSERT_EQ(zk::testing::ConnectForTest(server.Info().uri,
                                        zk::testing::TlsDialer(server.Info().certsDir), admin),
            nullptr);
  ASSERT_EQ(admin->AddAuth("digest", "zelt-svc:level-test"), nullptr);
  ASSERT_EQ(admin->Set(std::string(configstore::kLogLevelNode), "INFO"), nullptr);
  for (int i = 0; i < 200 && logging::CurrentLevel() != logging::InfoLevel; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logging::CurrentLevel(), logging::InfoLevel);
  admin->Close();

  logging::ResetForTest();
  logging::SetLevelSource(nullptr);
  logging::SetOutput(nullptr);
  configstore::ShutdownForTest();
  std::filesystem::current_path(cwd);
}

// The process ends while the store's session and log-level watch are running: their tasks are
// stopped and joined on the way out, before the TLS library is cleaned up (no crash, no leak).
TEST(LevelSourceExitTest, ProcessExitsCleanlyWithTheStoreAttached) {
  if (!zk::testing::JavaAvailable()) GTEST_SKIP() << "Java is not installed: no ZooKeeper server";
  zk::testing::ServerInfo info;
  auto err = zk::testing::SharedServer(info);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        std::filesystem::current_path(info.certsDir);
        ::setenv("ZK_URI", info.uri.c_str(), 1);
        ::setenv("ZK_DIGEST_USER", "exit-test", 1);
        ::setenv("ZK_DIGEST_PASSWORD", "exit-test", 1);
        configstore::AttachLogLevelSource();
        logging::SetOutput([](std::string_view) { return true; });
        logging::LogFields{}.Errorf("line %d", 1);
        const bool attached = logging::CurrentLevel() != logging::DebugLevel;
        std::exit(attached ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnix
