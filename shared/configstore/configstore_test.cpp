/*
 * Checks the configuration store against a real ZooKeeper server and, further down, without one.
 * The server tests share one lazily started server, and each test begins by wiping the fixed tree.
 * They drive the store through its public calls while a second session of the same identity reads
 * and changes the nodes behind its back. The store, the environment variables, the working
 * directory and the logging facade are state of the whole process, so each is put back before the
 * next test. The later tests cover the settings lookup, the connect pauses on a manual clock and
 * the rules for the identity file.
 */
#include "shared/configstore/configstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shared/clock/clock.h"
#include "shared/logging/logging.h"
#include "shared/zookeeper/client.h"
#include "shared/zookeeper/testing/zk_server.h"

namespace varnix::configstore {
namespace {

namespace zk = varnix::zookeeper;
using namespace std::chrono_literals;

constexpr const char* kUser = "zelt-svc";
// The colons show that only the first one in "user:password" separates the two parts. The password
// must reach the server whole, or the store's session and the tests' session would not match the
// same ACL.
constexpr const char* kPassword = "s3cret:with:colons";

// WipeTree deletes these nodes under the config node. A setting that a test creates, directly or
// through GetConfigParam, must be listed here: a child left behind makes ZooKeeper refuse to
// delete the config node, and the next SetUp fails.
const char* const kSettingNames[] = {"loglevel",
                                     "throttleenabled",
                                     "throttleduration",
                                     "throttlefilelimit",
                                     "dbuser",
                                     "dburi",
                                     "dbsecure",
                                     "dbclientca",
                                     "dbclientcert",
                                     "dbclientkey",
                                     "dbconnparam",
                                     "osuri",
                                     "ossecuremode",
                                     "esuri",
                                     "essecuremode",
                                     "zkuri",
                                     "kafkauri",
                                     "kafkasecuremode",
                                     "kafkapartitions",
                                     "clusterenabled",
                                     "cbvprefix",
                                     "zeltkey",
                                     "ldapadmin",
                                     "ldapserverctx",
                                     "ldaphost",
                                     "db_cred",
                                     "domainnames",
                                     "hostaddress",
                                     "rsa",
                                     "nosuch",
                                     "bogus"};

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  // The old value is copied before the variable is changed, because the pointer from getenv may be
  // invalid after setenv. A null `value` unsets the variable, which differs from setting it to "".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Holds nothing when the variable was not set before; the destructor then unsets it instead of
  // leaving an empty value.
  std::optional<std::string> old_;
};

// The store's tests own their server: they create, change and delete the fixed tree.
zk::testing::PrivateServer* g_server = nullptr;
// Keeps the result of the one start attempt. After a failure, later tests fail at once on this
// error instead of starting the server again.
errors::Error g_serverErr;

// Deletes the shared server once, after the last test of the program. Deleting a null pointer is
// harmless, so a run that never started a server needs no special case.
class ServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
  }
};
// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which must not be deleted here.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Gives each server test an empty tree, the environment variables the store reads, and `admin_`, a
// session independent of the store's own. The store is not opened here: each test triggers that
// with its first store call.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest runs TearDown even after a skip or a fatal failure in SetUp, so TearDown has to
    // cope with members that were never filled.
    if (!zk::testing::JavaAvailable()) GTEST_SKIP() << "Java is not installed: no ZooKeeper server";
    if (!g_server && !g_serverErr) {
      g_server = new zk::testing::PrivateServer;
      g_serverErr = g_server->Start();
    }
    ASSERT_EQ(g_serverErr, nullptr) << errors::Text(g_serverErr);
    const auto& info = g_server->Info();
    // Saved before the change, so TearDown can return to it. The working directory belongs to the
    // whole process, and later tests would otherwise run in the certificate directory.
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(info.certsDir);  // the certificate files are looked up here
    uri_.emplace("ZK_URI", info.uri.c_str());
    user_.emplace("ZK_DIGEST_USER", kUser);
    password_.emplace("ZK_DIGEST_PASSWORD", kPassword);
    ASSERT_EQ(zk::testing::ConnectForTest(info.uri, zk::testing::TlsDialer(info.certsDir), admin_),
              nullptr);
    // The store's nodes are open to the digest identity alone, so this session needs the same user
    // and password to read, change and delete them.
    ASSERT_EQ(admin_->AddAuth("digest", std::string(kUser) + ":" + kPassword), nullptr);
    // Wiping at the start rather than the end means that a test that stopped halfway cannot leave
    // nodes that change the result of the next one.
    WipeTree();
  }
  void TearDown() override {
    // The store goes first, while its variables and certificate directory are still in place. The
    // variables are restored later, when the fixture's members are destroyed.
    ShutdownForTest();
    if (admin_) admin_->Close();
    if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_);
  }

  // Deletes every node the store may have made, deepest first.
  void WipeTree() {
    // The list is built with children before parents, because ZooKeeper does not delete a node
    // that still has children. A new node must go in before its parent.
    std::vector<std::string> paths;
    for (const char* n : kSettingNames) paths.push_back(std::string(kConfigNode) + "/" + n);
    // Covers partitions 0 to 7. A test that raises a higher partition must extend this bound, or
    // its node keeps the floor node from being deleted.
    for (int32_t partition = 0; partition < 8; ++partition)
      paths.push_back(PartitionGenerationNode(partition));
    for (auto p : {kVersionGenNode, kMediaVolPathNode, kMediaVolServerNode, kMediaVolumeNode,
                   kRecoveryNode, kLogLevelNode, kConfigNode, kFamilyNode, kRootNode})
      paths.emplace_back(p);
    for (const auto& p : paths) {
      auto err = admin_->Delete(p);
      // A missing node is normal, since each test creates only part of the tree. Any other error
      // is fatal; as this runs inside SetUp, GoogleTest then skips the test body.
      ASSERT_TRUE(!err || zk::IsCode(err, zk::kNoNode)) << p << ": " << errors::Text(err);
    }
  }

  // A failed read is recorded as a test failure, but the test goes on with whatever `data` holds.
  // Pass `st` to get the node's transaction ids as well.
  std::string Read(const std::string& path, zk::jute::Stat* st = nullptr) {
    std::string data;
    auto err = admin_->Get(path, data, st);
    EXPECT_EQ(err, nullptr) << path << ": " << errors::Text(err);
    return data;
  }

  // A session of the same user name with the wrong password.
  void ConnectWithWrongPassword(std::shared_ptr<zk::Client>& other) {
    // The session is handed back through a parameter because the ASSERT macros need a function
    // returning void. They end only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(zk::testing::ConnectForTest(g_server->Info().uri,
                                          zk::testing::TlsDialer(g_server->Info().certsDir), other),
              nullptr);
    // Adding the wrong identity succeeds: ZooKeeper's digest scheme accepts any pair and compares
    // it with the ACL only when a node is used. The refusal therefore shows up as kNoAuth on Get
    // or Set.
    ASSERT_EQ(other->AddAuth("digest", std::string(kUser) + ":wrong"), nullptr);
  }

  std::shared_ptr<zk::Client> admin_;  // a session of the same identity, to look and change

 private:
  std::filesystem::path oldCwd_;
  // Optional because they are set only once SetUp has a running server; a skipped test leaves the
  // environment untouched.
  std::optional<ScopedEnv> uri_, user_, password_;
};

TEST_F(StoreTest, FirstStartCreatesTheTreeAndSecondStartChangesNothing) {
  auto err = InitConfigStore();
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  // The order matters further down: index 3 is the log-level node, the only one whose data the
  // test changes between the two starts.
  const std::pair<std::string_view, std::string_view> tree[] = {
      {kRootNode, ""},          {kFamilyNode, ""},         {kConfigNode, ""},
      {kLogLevelNode, "error"}, {kRecoveryNode, ""},       {kMediaVolumeNode, ""},
      {kMediaVolPathNode, ""},  {kMediaVolServerNode, ""},
  };
  std::vector<zk::jute::Stat> before;
  for (const auto& [path, data] : tree) {
    zk::jute::Stat st;
    EXPECT_EQ(Read(std::string(path), &st), data) << path;
    before.push_back(st);
  }

  // Only the digest identity can use the nodes.
  std::shared_ptr<zk::Client> other;
  ASSERT_NO_FATAL_FAILURE(ConnectWithWrongPassword(other));
  std::string data;
  for (const auto& [path, d] : tree) {
    EXPECT_TRUE(zk::IsCode(other->Get(std::string(path), data), zk::kNoAuth)) << path;
  }
  other->Close();

  // A second start against the same ensemble (and a repeated set-up call) change nothing.
  ASSERT_EQ(InitConfigStore(), nullptr);
  // Forgets the session, so the next InitConfigStore goes through the whole set-up. The call
  // before it found a session already open.
  ShutdownForTest();
  ASSERT_EQ(admin_->Set(std::string(kLogLevelNode), "info"), nullptr);
  before[3].mzxid = 0;
  ASSERT_EQ(InitConfigStore(), nullptr);
  for (size_t i = 0; i < std::size(tree); ++i) {
    zk::jute::Stat st;
    const std::string got = Read(std::string(tree[i].first), &st);
    // czxid names the transaction that created the node, so an equal value proves it was not
    // deleted and made again.
    EXPECT_EQ(st.czxid, before[i].czxid) << tree[i].first;
    if (i == 3) {
      EXPECT_EQ(got, "info");  // the existing value is kept, not reset to the default
    } else {
      // mzxid changes with every write, even one of the same data, so comparing it catches a
      // needless rewrite that comparing the contents would miss.
      EXPECT_EQ(st.mzxid, before[i].mzxid) << tree[i].first;
    }
  }
}

TEST_F(StoreTest, SettingsAreReadAndCreatedWithTheirDefaults) {
  // Existing nodes keep their data, even when empty.
  ASSERT_EQ(InitConfigStore(), nullptr);
  // The same permissions and identity the store uses for its nodes, so its session can read those
  // created here by hand.
  const auto acl = zk::DigestACL(zk::kPermAll, kUser, kPassword);
  ASSERT_EQ(admin_->Create(std::string(kConfigNode) + "/ossecuremode", "", 0, acl), nullptr);
  ASSERT_EQ(admin_->Create(std::string(kConfigNode) + "/kafkauri", "b1:9093,b2:9093\n", 0, acl),
            nullptr);
  ASSERT_EQ(admin_->Create(std::string(kConfigNode) + "/nosuch", "x", 0, acl), nullptr);

  struct Case {
    const char* name;
    const char* value;    // expected value
    const char* node;     // node that must exist afterwards (null: none is created)
    const char* errText;  // expected error text, or null
  };
  // Two kinds of setting are mixed. For an absent node the default is written and returned, as
  // "yes" for kafkasecuremode; for a node made above, its data comes back as it is, as "" for
  // ossecuremode. The names are lowered but not trimmed, so " osuri" is unknown.
  const Case cases[] = {
      {"OSURI", "", "osuri", nullptr},  // lowered, created empty
      {"kafkasecuremode", "yes", "kafkasecuremode", nullptr},
      {"KafkaPartitions", "", "kafkapartitions", nullptr},  // created empty
      {"CbvPrefix", "_CBV", "cbvprefix", nullptr},
      {"ossecuremode", "", "ossecuremode", nullptr},           // exists empty: not the default
      {"kafkauri", "b1:9093,b2:9093\n", "kafkauri", nullptr},  // returned untrimmed
      {"loglevel", "error", "loglevel", nullptr},
      {"nosuch", "", nullptr, "Invalid config parameter"},  // even though its node exists
      {"bogus", "", nullptr, "Invalid config parameter"},
      {" osuri", "", nullptr, "Invalid config parameter"},
  };
  for (const auto& c : cases) {
    auto [value, err] = GetConfigParam(c.name);
    if (c.errText) {
      EXPECT_EQ(errors::Text(err), c.errText) << c.name;
    } else {
      EXPECT_EQ(err, nullptr) << c.name << ": " << errors::Text(err);
    }
    EXPECT_EQ(value, c.value) << c.name;
    if (c.node) {
      // Reading the node through the other session shows that the default was really stored, not
      // just returned to the caller.
      EXPECT_EQ(Read(std::string(kConfigNode) + "/" + c.node), c.value) << c.name;
    }
  }
  // Starts as true, so the false expected below must come from the call. An unknown name must not
  // leave a node behind.
  bool exists = true;
  ASSERT_EQ(admin_->Exists(std::string(kConfigNode) + "/bogus", exists), nullptr);
  EXPECT_FALSE(exists);
}

TEST_F(StoreTest, PartitionGenerationsStartAtTheFloorAndAreRaisedOnePartitionAtATime) {
  const std::string node(kVersionGenNode);
  auto [gen, err] = ReadPartitionGeneration(0);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(gen, 1u);
  zk::jute::Stat created;
  EXPECT_EQ(Read(node, &created), "1");
  EXPECT_EQ(ReadVersionGeneration().first, 1u);
  bool exists = true;
  ASSERT_EQ(admin_->Exists(PartitionGenerationNode(0), exists), nullptr);
  EXPECT_FALSE(exists) << "reading makes no partition node";

  // Only the digest identity can use the node.
  std::shared_ptr<zk::Client> other;
  ASSERT_NO_FATAL_FAILURE(ConnectWithWrongPassword(other));
  std::string data;
  EXPECT_TRUE(zk::IsCode(other->Get(node, data), zk::kNoAuth));
  EXPECT_TRUE(zk::IsCode(other->Set(node, "7"), zk::kNoAuth));

  // A raise of partition 2 is its own: the floor and partition 0 stay.
  std::tie(gen, err) = RaisePartitionGeneration(2, 1);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  // No node exists for partition 2 yet, so the floor 1 is in force; it equals `seen`, and the
  // raise writes 1 + 1 = 2.
  EXPECT_EQ(gen, 2u);
  EXPECT_EQ(Read(PartitionGenerationNode(2)), "2");
  EXPECT_EQ(Read(node), "1");
  EXPECT_EQ(ReadPartitionGeneration(2).first, 2u);
  EXPECT_EQ(ReadPartitionGeneration(0).first, 1u);
  EXPECT_TRUE(zk::IsCode(other->Get(PartitionGenerationNode(2), data), zk::kNoAuth));
  other->Close();

  // Reading again changes nothing.
  zk::jute::Stat st;
  Read(node, &st);
  // An unchanged mzxid shows that neither the repeated reads nor the raise of partition 2 wrote to
  // the floor.
  EXPECT_EQ(st.mzxid, created.mzxid);

  // A raise asked for with an older value than the one in force takes that value.
  std::tie(gen, err) = RaisePartitionGeneration(2, 1);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  // `seen` is 1 but 2 is already in force, so 2 is returned and nothing is written. The next raise
  // passes 2, the value in force, and gets 3.
  EXPECT_EQ(gen, 2u);
  EXPECT_EQ(Read(PartitionGenerationNode(2)), "2");
  EXPECT_EQ(RaisePartitionGeneration(2, 2).first, 3u);

  // The floor raised by an operator above a partition's node is in force for it, and a raise
  // goes on from there.
  ASSERT_EQ(admin_->Set(node, "41"), nullptr);
  // The greater value wins: the floor 41 against 3 in the partition's own node. Partition 7 has no
  // node, so it takes the floor too.
  EXPECT_EQ(ReadPartitionGeneration(2).first, 41u);
  EXPECT_EQ(ReadPartitionGeneration(7).first, 41u);
  // The raise counts from the value in force, 41, and not from the 3 in the partition's node, so
  // it stores 42.
  EXPECT_EQ(RaisePartitionGeneration(2, 41).first, 42u);
  EXPECT_EQ(Read(PartitionGenerationNode(2)), "42");
  EXPECT_EQ(Read(node), "41");

  // Raising before the floor exists creates it first.
  ASSERT_EQ(admin_->Delete(PartitionGenerationNode(2)), nullptr);
  ASSERT_EQ(admin_->Delete(node), nullptr);
  std::tie(gen, err) = RaisePartitionGeneration(0, 1);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(gen, 2u);
  EXPECT_EQ(Read(node), "1");
  EXPECT_EQ(Read(PartitionGenerationNode(0)), "2");
}

// Raisers of one partition at the same time, over two sessions, each raising from the value it
// read: a value is raised once, whoever wins, and every raiser ends on the value in force.
TEST_F(StoreTest, RaisesAtTheSameTimeFromOneValueGiveOneGeneration) {
  // Creates the floor node before the threads start, so the rounds test only competing raises and
  // not the creation of the floor.
  ASSERT_EQ(ReadPartitionGeneration(1).second, nullptr);
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Read once and shared by the threads of the round, as if they had all been handed the
    // partition at the same generation. In the first round it is 1 and each thread must get 2; the
    // next round starts from 2.
    const uint64_t seen = ReadPartitionGeneration(1).first;
    std::mutex mu;
    std::vector<uint64_t> got;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto [gen, err] = RaisePartitionGeneration(1, seen);
        // A failure here ends only this thread's function. Its value is then missing from `got`,
        // and the comparison after the join fails as well.
        ASSERT_EQ(err, nullptr) << errors::Text(err);
        std::lock_guard lock(mu);
        got.push_back(gen);
      });
    }
    for (auto& th : threads) th.join();
    // Checks the count and the values together: six results, each exactly one above `seen`. Two
    // raises in a row would show up as seen + 2.
    EXPECT_EQ(got, std::vector<uint64_t>(kThreads, seen + 1)) << "round " << round;
    EXPECT_EQ(Read(PartitionGenerationNode(1)), std::to_string(seen + 1));
  }
  EXPECT_EQ(ReadPartitionGeneration(0).first, 1u);
}

TEST_F(StoreTest, VersionGenerationRefusesWhatIsNotAGeneration) {
  ASSERT_EQ(InitConfigStore(), nullptr);
  const std::string limit = std::to_string(kVersionGenLimit);
  // The text must be plain digits and nothing else: signs, blanks, a trailing newline and letters
  // are refused. So are 0, the limit 8388608 itself, and a number too large for 64 bits.
  const std::string bads[] = {"",   "abc", "0",  "-1",  "+3",
                              " 3", "3\n", "3x", limit, "99999999999999999999999"};
  // The floor and a partition's node are read alike.
  const std::string floorNode(kVersionGenNode);
  const std::string partNode = PartitionGenerationNode(3);
  ASSERT_EQ(admin_->Create(floorNode, "", 0, zk::DigestACL(zk::kPermAll, kUser, kPassword)),
            nullptr);
  // The floor comes first, while partition 3 has no node, so that the floor alone decides the
  // result.
  for (const std::string& node : {floorNode, partNode}) {
    SCOPED_TRACE(node);
    if (node == partNode) {
      // The first pass left the floor at 8388607. It goes back to 1 so that the value in the
      // partition's node decides the result in this pass.
      ASSERT_EQ(admin_->Set(floorNode, "1"), nullptr);
      ASSERT_EQ(admin_->Create(node, "", 0, zk::DigestACL(zk::kPermAll, kUser, kPassword)),
                nullptr);
    }
    for (const std::string& bad : bads) {
      ASSERT_EQ(admin_->Set(node, bad), nullptr);
      auto [gen, err] = ReadPartitionGeneration(3);
      // 0 comes with the error and is never a valid generation, so it cannot be mistaken for one.
      EXPECT_EQ(gen, 0u) << bad;
      EXPECT_EQ(errors::Text(err), "the node " + node + " holds \"" + bad +
                                       "\", not a chunk version generation from 1 to 8388607")
          << bad;
      std::tie(gen, err) = RaisePartitionGeneration(3, 1);
      EXPECT_NE(err, nullptr) << bad;
      // A raise must not replace a value it cannot read; the node stays as it was for someone to
      // look at.
      EXPECT_EQ(Read(node), bad);
    }
    // The highest generation is read but not raised: versions would overflow.
    const std::string highest = std::to_string(kVersionGenLimit - 1);
    ASSERT_EQ(admin_->Set(node, highest), nullptr);
    EXPECT_EQ(ReadPartitionGeneration(3).first, kVersionGenLimit - 1);
    auto [gen, err] = RaisePartitionGeneration(3, kVersionGenLimit - 1);
    EXPECT_EQ(gen, 0u);
    EXPECT_EQ(errors::Text(err),
              "the chunk version generation 8388607 of partition 3 cannot be raised: "
              "chunk-document versions would overflow");
    EXPECT_EQ(Read(node), highest);
  }
  EXPECT_NE(ReadPartitionGeneration(-1).second, nullptr);
}

// Takes the next value from the queue, waiting at most `limit`; nullopt when none came or the
// queue was closed.
std::optional<std::string> TakeWithin(const std::shared_ptr<logging::LevelQueue>& q,
                                      std::chrono::milliseconds limit) {
  // Take blocks without a time limit, so it runs in its own thread and the wait is limited here.
  // The queue is captured by value, so the thread shares ownership of it.
  auto f = std::async(std::launch::async, [q] {
    std::string v;
    return q->Take(v) ? std::optional<std::string>(v) : std::nullopt;
  });
  if (f.wait_for(limit) != std::future_status::ready) {
    q->Close();  // unblocks the taker; the test fails on the missing value
    // The thread must finish before this function can return, since the future of std::async waits
    // for it when destroyed. Closing the queue makes that possible, but it is final: no later
    // value can be taken from it.
    return f.get();
  }
  return f.get();
}

TEST_F(StoreTest, LogLevelChangesAreDeliveredUntilTheNodeIsDeleted) {
  auto [w, err] = GetLogLevelW();
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(w.current, "error");
  ASSERT_TRUE(w.later);

  const std::string node(kLogLevelNode);
  ASSERT_EQ(admin_->Set(node, "debug"), nullptr);
  // Each value is taken before the next is written. A ZooKeeper watch reports that a node changed,
  // not every value it held, so two quick writes could arrive as one.
  EXPECT_EQ(TakeWithin(w.later, 10s), "debug");
  // The same value written again is delivered again.
  ASSERT_EQ(admin_->Set(node, "debug"), nullptr);
  EXPECT_EQ(TakeWithin(w.later, 10s), "debug");
  ASSERT_EQ(admin_->Set(node, "Warn"), nullptr);
  EXPECT_EQ(TakeWithin(w.later, 10s), "Warn");

  // Deleting the node ends the deliveries; recreating it changes nothing.
  ASSERT_EQ(admin_->Delete(node), nullptr);
  EXPECT_EQ(TakeWithin(w.later, 10s), std::nullopt);
  EXPECT_TRUE(w.later->Closed());
  ASSERT_EQ(admin_->Create(node, "info", 0, zk::DigestACL(zk::kPermAll, kUser, kPassword)),
            nullptr);
  EXPECT_EQ(TakeWithin(w.later, 300ms), std::nullopt);
}

TEST_F(StoreTest, LoggingFacadeFollowsTheLogLevelNode) {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::ResetForTest();
  // The callback may run on another thread than the test, so `lines` is used only under the lock.
  logging::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return true;
  });
  AttachLogLevelSource();
  logging::LogFields log;

  // The info line is dropped at level error, but it makes the facade ask its level source for the
  // first time.
  log.Infof("before %d", 1);  // initialises: the node holds error
  EXPECT_EQ(logging::CurrentLevel(), logging::ErrorLevel);
  ASSERT_EQ(admin_->Set(std::string(kLogLevelNode), "debug"), nullptr);
  // The new level arrives through the watch on another thread, so the test polls, for at most 200
  // x 50 ms = 10 s.
  for (int i = 0; i < 200 && logging::CurrentLevel() != logging::DebugLevel; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logging::CurrentLevel(), logging::DebugLevel);
  log.Debugf("after %d", 2);
  {
    std::lock_guard lock(mu);
    // Exactly one line: "before 1" was below the level in force then, and "after 2" came once
    // debug was in force.
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix. The text after source= is left out because it
    // depends on where the call stands in the code.
    EXPECT_EQ(lines[0].rfind("level=\"debug\" msg=\"after 2\" source=", 0), 0u) << lines[0];
  }
  logging::ResetForTest();
  logging::SetLevelSource(nullptr);
  logging::SetOutput(nullptr);
}

// A TLS file missing: every connection attempt fails in the dialer, so set-up fails once no
// server could be reached, and the next call starts over.
TEST_F(StoreTest, MissingCertificateFilesFailSetUp) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("no-certs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cwd = std::filesystem::current_path();
  // SetUp had moved to the certificate directory; from this empty one the dialer finds none of its
  // files.
  std::filesystem::current_path(dir);
  auto err = InitConfigStore();
  EXPECT_TRUE(zk::IsCode(err, zk::kNoServer)) << errors::Text(err);
  // Back in the certificate directory. Nothing else changes, so the success that follows shows
  // that the failed set-up left nothing in the way.
  std::filesystem::current_path(cwd);
  err = InitConfigStore();
  EXPECT_EQ(err, nullptr) << errors::Text(err);
  std::filesystem::remove_all(dir);
}

// ---- Without a server ----

TEST(StoreSettingsTest, EmptyZkUriFailsAtOnce) {
  // An unset and an empty variable must behave alike. The cast gives both list entries the same
  // type, which the braces need.
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv uri("ZK_URI", v);
    auto err = InitConfigStore();
    EXPECT_EQ(errors::Text(err), "ErrConfigReadFailed: Invalid ZK details");
    const auto* e = errors::As<errors::ErrorT>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), errors::ErrConfigReadFailed);
    // No underlying error is attached, because the set-up stopped before it tried anything that
    // could fail.
    EXPECT_TRUE(e->OrigErrs().empty());
    // The getters open the session on first use, so they hand on the same set-up error, with an
    // empty value or no queue.
    auto [value, err2] = GetConfigParam("osuri");
    EXPECT_EQ(value, "");
    EXPECT_EQ(errors::Text(err2), "ErrConfigReadFailed: Invalid ZK details");
    auto [w, err3] = GetLogLevelW();
    EXPECT_FALSE(w.later);
    EXPECT_EQ(errors::Text(err3), "ErrConfigReadFailed: Invalid ZK details");
  }
}

// An entry that cannot be resolved fails every connect attempt: three attempts, each followed by
// a 3 s pause (also the last), then the connect error.
TEST(StoreSettingsTest, ConnectIsTriedThreeTimesThreeSecondsApart) {
  ScopedEnv uri("ZK_URI", "127.0.0.1:2181,");  // the trailing comma adds an empty entry
  ScopedEnv user("ZK_DIGEST_USER", kUser);
  ScopedEnv password("ZK_DIGEST_PASSWORD", kPassword);
  // Counts the pauses, so that each one is seen starting before time moves on.
  struct CountingClock final : clk::Clock {
    clk::ManualClock manual;
    std::atomic<int> sleeps{0};
    clk::WallTime Now() override { return manual.Now(); }
    clk::MonoTime MonoNow() override { return manual.MonoNow(); }
    bool SleepUntil(clk::MonoTime deadline, std::stop_token stop) override {
      // Counted before the sleep begins, so the count alone does not prove that the thread is
      // asleep already; WaitForSleepers in the loop below covers that gap.
      ++sleeps;
      return manual.SleepUntil(deadline, stop);
    }
  } clock;
  clk::ScopedClock scoped(clock);
  const auto start = clock.MonoNow();
  // Runs in its own thread because the set-up sleeps on the manual clock, which only this test
  // moves forward.
  auto result = std::async(std::launch::async, [] { return InitConfigStore(); });
  // Declared after `result`, so it is destroyed first. The future's destructor waits for the
  // set-up to end, and would hang if the set-up were still asleep.
  struct EndPauses {  // a failed check must not leave the set-up asleep on the manual clock
    ~EndPauses() { ShutdownForTest(); }
  } endPauses;
  for (int i = 1; i <= 3; ++i) {
    // Waits in real time, at most 2000 x 5 ms = 10 s, for pause number i to start. Moving the
    // clock earlier would let the next pause begin from a later time and break the 9 s total.
    for (int k = 0; k < 2000 && clock.sleeps < i; ++k) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(clock.sleeps, i);
    ASSERT_TRUE(clock.manual.WaitForSleepers(1)) << "pause " << i;
    // The set-up is still running, even in the third pause: the error is returned only after that
    // one too.
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
    clock.manual.Advance(3s);
  }
  auto err = result.get();
  EXPECT_NE(errors::Text(err).find("no such host"), std::string::npos) << errors::Text(err);
  // Three pauses of 3 s make 9 s. Only Advance moves this clock, so the sum is exact.
  EXPECT_EQ(clock.MonoNow() - start, 9s);
  EXPECT_EQ(clock.sleeps, 3);
}

// Owner, group and mode of an identity file against the user the service runs as (uid 997, its
// group 997, a supplementary group 44) and against root.
TEST(StoreSettingsTest, IdentityFileOwnerGroupAndMode) {
  const FileReader service{997, {997, 44}};
  const FileReader root{0, {0}};
  struct Case {
    const char* name;
    // A reference, so the two readers above must outlive the table.
    const FileReader& reader;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* refusal;  // empty: accepted; else the whole reason
  };
  const char* const tooOpen =
      " are too open: others must have no access and the group may only read (chmod 600, or chmod "
      "640 with the service's group)";
  // The texts are kept in named strings because the table stores only their c_str() pointers;
  // temporaries would leave those dangling.
  const std::string open0660 = std::string("its permissions 0660") + tooOpen;
  const std::string open0644 = std::string("its permissions 0644") + tooOpen;
  const std::string open0601 = std::string("its permissions 0601") + tooOpen;
  const std::string open0620 = std::string("its permissions 0620") + tooOpen;
  // The group matters only when it has access: mode 0600 in group 100 passes, 0640 in group 100
  // does not. Root's file with group 44 and mode 0640 passes because 44 is in the service's list
  // {997, 44}. The refusal names the first entry, 997, as the service's group.
  const Case cases[] = {
      {"the service's own, 600", service, 997, 997, S_IFREG | 0600, ""},
      {"the service's own, 400", service, 997, 997, S_IFREG | 0400, ""},
      {"the service's own, in a foreign group without access", service, 997, 100, S_IFREG | 0600,
       ""},
      {"the service's own, readable by its own group", service, 997, 997, S_IFREG | 0640, ""},
      {"root's with the service's group, 640", service, 0, 997, S_IFREG | 0640, ""},
      {"root's with the service's group, 440", service, 0, 997, S_IFREG | 0440, ""},
      {"root's with a supplementary group of the service", service, 0, 44, S_IFREG | 0640, ""},
      {"root's closed to the group", service, 0, 0, S_IFREG | 0600, ""},
      {"root's readable by root's group", service, 0, 0, S_IFREG | 0640,
       "it is readable by the group gid 0, which is not the service's group (gid 997)"},
      {"the service's own, readable by a foreign group", service, 997, 100, S_IFREG | 0640,
       "it is readable by the group gid 100, which is not the service's group (gid 997)"},
      {"another user's", service, 1000, 997, S_IFREG | 0600,
       "it is owned by uid 1000, not by root or the service's user (uid 997)"},
      {"another user's, group-readable", service, 1000, 997, S_IFREG | 0640,
       "it is owned by uid 1000, not by root or the service's user (uid 997)"},
      {"group-writable", service, 0, 997, S_IFREG | 0660, open0660.c_str()},
      {"group-writable only", service, 997, 997, S_IFREG | 0620, open0620.c_str()},
      {"readable by others", service, 0, 997, S_IFREG | 0644, open0644.c_str()},
      {"executable by others", service, 997, 997, S_IFREG | 0601, open0601.c_str()},
      {"a directory", service, 997, 997, S_IFDIR | 0700, "it is not a regular file"},
      {"a pipe", service, 997, 997, S_IFIFO | 0600, "it is not a regular file"},
      {"root reading its own", root, 0, 0, S_IFREG | 0600, ""},
      {"root reading a file of the service's group", root, 0, 997, S_IFREG | 0640,
       "it is readable by the group gid 997, which is not the service's group (gid 0)"},
      {"root reading the service's own", root, 997, 997, S_IFREG | 0600,
       "it is owned by uid 997, not by root or the service's user (uid 0)"},
  };
  for (const auto& c : cases) {
    // Only the three fields the rule needs are filled in by hand. No file is created, so foreign
    // owners and groups can be tested without root rights.
    struct stat st {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    st.st_mode = c.mode;
    EXPECT_EQ(IdentityFileRefusal(st, c.reader), c.refusal) << c.name;
  }
}

TEST(StoreSettingsTest, DigestIdentityComesFromTheEnvironmentOrAFile) {
  const auto file =
      std::filesystem::temp_directory_path() / ("zk-id-" + std::to_string(::getpid()));
  // chown takes -1 as "leave unchanged", so the marker for the creator's own id can be passed on
  // as it is.
  constexpr uid_t kSelf = static_cast<uid_t>(-1);
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* fileContent;  // null: ZK_DIGEST_FILE unset; "-": names a missing file
    bool ok;
    const char* wantUser;
    const char* wantPassword;
    mode_t mode = 0600;
    uid_t owner = kSelf;
    // An empty reason is found in any text, so cases without one check only the prefix and the
    // absence of passwords.
    const char* reason = "";               // part of the error text
    gid_t group = static_cast<gid_t>(-1);  // -1: the creator's
  };
  // Setting either variable rules the file out: "user without password" fails although its file
  // holds a complete identity. From a file, the line ending is dropped and the first colon splits
  // the line, so "svc:pw:with:colons" gives the password "pw:with:colons".
  const Case cases[] = {
      {"environment", "svc", "pw1", nullptr, true, "svc", "pw1"},
      {"environment wins over the file", "svc", "pw1", "other:pw2", true, "svc", "pw1"},
      {"password without user", nullptr, "pw1", nullptr, false, "", ""},
      {"user without password", "svc", nullptr, "other:pw2", false, "", ""},
      {"file", nullptr, nullptr, "svc:pw:with:colons\n", true, "svc", "pw:with:colons"},
      {"file readable by its owner only", nullptr, nullptr, "svc:pw6\n", true, "svc", "pw6", 0400},
      {"file with CRLF", nullptr, nullptr, "svc:pw3\r\n", true, "svc", "pw3"},
      {"file without colon", nullptr, nullptr, "svcpw4\n", false, "", ""},
      {"file with empty password", nullptr, nullptr, "svc:\n", false, "", ""},
      {"file with two lines", nullptr, nullptr, "svc:pw5\nmore\n", false, "", ""},
      {"file readable by its own group", nullptr, nullptr, "svc:pw7\n", true, "svc", "pw7", 0640},
      {"file readable by a group of others", nullptr, nullptr, "svc:pw1\n", false, "", "", 0640,
       kSelf, "it is readable by the group gid 65534, which is not the service's group", 65534},
      {"file readable by others", nullptr, nullptr, "svc:pw1\n", false, "", "", 0604, kSelf,
       "its permissions 0604 are too open: others must have no access and the group may only read "
       "(chmod 600, or chmod 640 with the service's group)"},
      {"file writable by the group", nullptr, nullptr, "svc:pw1\n", false, "", "", 0620, kSelf,
       "its permissions 0620 are too open"},
      {"file of another user", nullptr, nullptr, "svc:pw1\n", false, "", "", 0600, 65534,
       "it is owned by uid 65534, not by root or the service's user"},
      {"missing file", nullptr, nullptr, "-", false, "", ""},
      {"nothing", nullptr, nullptr, nullptr, false, "", ""},
  };
  for (const auto& c : cases) {
    // Only root can give a file away, or to a group it is not in.
    if ((c.owner != kSelf || c.group != static_cast<gid_t>(-1)) && ::geteuid() != 0) continue;
    if (c.fileContent && std::string(c.fileContent) != "-") {
      // Removed first because truncating keeps the old owner and mode. The file left by the 0400
      // case, for one, could not be opened for writing again without root rights.
      std::filesystem::remove(file);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << c.fileContent;
      // Set explicitly, since the mode of a newly created file depends on the process's umask.
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      if (c.owner != kSelf || c.group != static_cast<gid_t>(-1)) {
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
      }
    } else {
      // For "-" the variable below still names this path, so the store is pointed at a file that
      // does not exist.
      std::filesystem::remove(file);
    }
    ScopedEnv user("ZK_DIGEST_USER", c.user);
    ScopedEnv password("ZK_DIGEST_PASSWORD", c.password);
    ScopedEnv fileEnv("ZK_DIGEST_FILE", c.fileContent ? file.c_str() : nullptr);
    std::string u, p;
    auto err = ReadDigestIdentity(u, p);
    EXPECT_EQ(err == nullptr, c.ok) << c.name << ": " << errors::Text(err);
    if (c.ok) {
      EXPECT_EQ(u, c.wantUser) << c.name;
      EXPECT_EQ(p, c.wantPassword) << c.name;
      continue;
    }
    // The error names what to set or why the file is refused, never a password.
    const std::string text = errors::Text(err);
    EXPECT_EQ(text.rfind("ErrConfigReadFailed: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    // Passwords used by the refused cases. "svcpw4" is the whole line without a colon, which must
    // not be quoted either, since it may contain the password.
    for (const char* secret : {"pw1", "pw4", "pw5", "svcpw4"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << text;
    }
    // Set-up stops there, before connecting.
    ScopedEnv uri("ZK_URI", "127.0.0.1:1");
    // With ZK_URI set, the set-up gets past its first check. The same text as from
    // ReadDigestIdentity shows that it ended at the identity and not with a connect error.
    EXPECT_EQ(errors::Text(InitConfigStore()), text) << c.name;
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace varnix::configstore
