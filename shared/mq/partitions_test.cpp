// Which partitions an instance reads: the setting's forms, and where the value in effect comes
// from (the configuration store on a real ZooKeeper first, the environment after it).
#include "shared/mq/partitions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "microservices/common/analytics/testing/analytics_testing.h"
#include "shared/configstore/configstore.h"
#include "shared/zookeeper/client.h"
#include "shared/zookeeper/testing/zk_server.h"

namespace varnix::mq {
namespace {

using namespace std::chrono_literals;
using Mode = PartitionPlan::Mode;
namespace zk = varnix::zookeeper;

// The tail of every refusal, written out again here so that a change of wording in the parser
// shows up as a failure.
const std::string kExpected =
    "; expected empty, \"group\" or partition numbers separated by \",\" such as \"0,1,2\"";

// Covers the three modes with blanks, letter case, leading zeros ("007" is 7) and the largest
// number accepted, 2147483647.
TEST(ParsePartitions, AcceptedForms) {
  struct Case {
    const char* text;
    Mode mode;
    std::vector<int32_t> partitions;
  };
  const Case cases[] = {
      {"", Mode::kDefault, {0}},
      {"  \n", Mode::kDefault, {0}},
      {"group", Mode::kGroup, {}},
      {"GROUP", Mode::kGroup, {}},
      {"Group\n", Mode::kGroup, {}},
      {" \tgRoUp \r\n", Mode::kGroup, {}},
      {"0", Mode::kList, {0}},
      {"7", Mode::kList, {7}},
      {"0,1,2", Mode::kList, {0, 1, 2}},
      {"2,0,1", Mode::kList, {2, 0, 1}},  // the order given
      {" 3 , 1 ,\t2 \n", Mode::kList, {3, 1, 2}},
      {"0,1,2\n", Mode::kList, {0, 1, 2}},  // `echo 0,1,2 | ...`
      {"007", Mode::kList, {7}},
      {"2147483647", Mode::kList, {2147483647}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    auto [plan, err] = ParsePartitions(c.text);
    // A refusal ends the whole test here, since the plan returned with an error means nothing; the
    // checks below let the remaining cases run.
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(plan.partitions, c.partitions);
  }
}

// The complete message is compared, so the order of the parser's checks counts too: "-1" has to
// fail as a non-number, and "1,99999999999999999999" as too large at entry 2.
TEST(ParsePartitions, RefusedFormsNameTheValueAndWhatIsExpected) {
  struct Case {
    const char* text;
    std::string why;
  };
  const Case cases[] = {
      {",", "entry 1 is empty"},
      {"0,", "entry 2 is empty"},
      {"0,,1", "entry 2 is empty"},
      {" , 1", "entry 1 is empty"},
      {"-1", "entry 1 (\"-1\") is not a partition number"},
      {"+1", "entry 1 (\"+1\") is not a partition number"},
      {"0,-0", "entry 2 (\"-0\") is not a partition number"},
      {"1 2", "entry 1 (\"1 2\") is not a partition number"},
      {"0;1", "entry 1 (\"0;1\") is not a partition number"},
      {"1.0", "entry 1 (\"1.0\") is not a partition number"},
      {"0x1", "entry 1 (\"0x1\") is not a partition number"},
      {"groups", "entry 1 (\"groups\") is not a partition number"},
      {"group,1", "entry 1 (\"group\") is not a partition number"},
      {"0,１", "entry 2 (\"１\") is not a partition number"},  // a full-width digit
      {"2147483648", "entry 1 (2147483648) is beyond the highest partition number 2147483647"},
      {"1,99999999999999999999",
       "entry 2 (99999999999999999999) is beyond the highest partition number 2147483647"},
      {"1,2,1", "partition 1 is listed twice"},
      {"3, 03", "partition 3 is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    auto [plan, err] = ParsePartitions(c.text);
    // The expected text puts plain quotes around c.text, so a case whose characters get escaped
    // does not fit this table and needs a check of its own, like the one after the loop.
    EXPECT_EQ(errors::Text(err),
              "\"" + std::string(c.text) + "\" is not a partition setting: " + c.why + kExpected);
    // Entries accepted before the bad one must not leak out: "1,2,1" gives the default plan, not
    // {1, 2}.
    EXPECT_EQ(plan, PartitionPlan{});
  }
  // The value is named with its control characters escaped, as it is stored.
  EXPECT_EQ(errors::Text(ParsePartitions("1,,2\n").second),
            "\"1,,2\\n\" is not a partition setting: entry 2 is empty" + kExpected);
}

using analytics::testing::EnvGuard;

// A variable's value for EnvGuard; null: unset.
std::optional<std::string> EnvValue(const char* value) {
  // Building a std::string from a null pointer is undefined, so null has to be caught first.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// SetUp puts this pair into the environment and into admin_'s credentials, and Store into the
// node's ACL; all of them have to name the same identity.
constexpr const char* kUser = "partitions-test";
constexpr const char* kPassword = "partitions-secret";

// A ZooKeeper of the test's own: its node tree belongs to the identity above.
class PartitionsConfig : public ::testing::Test {
 protected:
  // When the tests were skipped server_ is still null, and deleting null does nothing. Setting it
  // back to null lets a repeated run of the suite start a new server.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The first test to get here starts the server and later ones reuse it. The working directory is
  // saved before it is changed, and both it and the credentials are in place before admin_
  // connects.
  void SetUp() override {
    if (!zk::testing::JavaAvailable()) GTEST_SKIP() << "Java is not installed: no ZooKeeper server";
    if (!server_) {
      server_ = new zk::testing::PrivateServer;
      ASSERT_EQ(server_->Start(), nullptr);
    }
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(server_->Info().certsDir);  // the certificate files are here
    user_.emplace("ZK_DIGEST_USER", kUser);
    password_.emplace("ZK_DIGEST_PASSWORD", kPassword);
    ASSERT_EQ(
        zk::testing::ConnectForTest(server_->Info().uri, configstore::ZooKeeperDialer(), admin_),
        nullptr);
    ASSERT_EQ(admin_->AddAuth("digest", std::string(kUser) + ":" + kPassword), nullptr);
  }
  // Runs even after SetUp skipped or stopped halfway, hence the checks for a missing admin_ and an
  // empty oldCwd_.
  void TearDown() override {
    configstore::ShutdownForTest();
    if (admin_) admin_->Close();
    if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_);
  }

  // The setting's node holds `value`, or does not exist when it is nullopt.
  void Store(const std::optional<std::string>& value) {
    const std::string node = std::string(configstore::kConfigNode) + "/kafkapartitions";
    if (!value) {
      // The node may already be gone, for example when two cases in a row want it missing, so
      // kNoNode counts as success.
      auto err = admin_->Delete(node);
      ASSERT_TRUE(!err || zk::IsCode(err, zk::kNoNode)) << errors::Text(err);
      return;
    }
    // Creating first and falling back to Set saves asking whether the node exists. The ACL is
    // given at creation only; Set leaves it as it was.
    auto err = admin_->Create(node, *value, 0, zk::DigestACL(zk::kPermAll, kUser, kPassword));
    if (zk::IsCode(err, zk::kNodeExists)) err = admin_->Set(node, *value);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
  }

  // A failed read also returns an empty string, but the check in here has marked the test as
  // failed by then.
  std::string Read(const std::string& path) {
    std::string data;
    auto err = admin_->Get(path, data);
    EXPECT_EQ(err, nullptr) << path << ": " << errors::Text(err);
    return data;
  }

  // Shared by the suite's tests, while admin_ is connected anew for each one.
  static zk::testing::PrivateServer* server_;
  std::shared_ptr<zk::Client> admin_;

 private:
  // Empty until SetUp has saved the directory, which is how TearDown knows whether there is one to
  // go back to.
  std::filesystem::path oldCwd_;
  std::optional<EnvGuard> user_, password_;
};

zk::testing::PrivateServer* PartitionsConfig::server_ = nullptr;

// Each case writes the node, sets both variables, asks for the plan and then shuts the store down,
// so that no case depends on the one before.
TEST_F(PartitionsConfig, StoreFirstThenTheEnvironment) {
  {
    // The tree exists before the cases write the setting's node.
    EnvGuard uri("ZK_URI", server_->Info().uri);
    // ZooKeeper refuses to create a node whose parent is missing, and Store creates only the last
    // level of the path.
    ASSERT_EQ(configstore::InitConfigStore(), nullptr);
    configstore::ShutdownForTest();
  }
  struct Case {
    const char* name;
    bool reachable;  // false: ZK_URI is not set, so the store cannot be read
    std::optional<std::string> store;
    const char* env;  // KAFKA_PARTITIONS; null: unset
    PartitionPlan want;
    std::string wantErr;  // empty: none
  };
  const PartitionPlan byDefault;
  // The empty list has to be spelled out, because a PartitionPlan starts with {0}.
  const PartitionPlan group{Mode::kGroup, {}};
  // Shared by two cases: the message is the same whether the store was empty or could not be read,
  // as the environment supplied the value in both.
  const std::string badEnv =
      "ErrInvalidInput: Invalid KAFKA_PARTITIONS, \"1,x\" is not a "
      "partition setting: entry 2 (\"x\") is not a partition number" +
      kExpected;
  const Case cases[] = {
      {"store list wins over the environment", true, "2,0", "group", {Mode::kList, {2, 0}}, ""},
      {"store group", true, "Group\n", nullptr, group, ""},
      {"empty store, environment list", true, "", "1,3", {Mode::kList, {1, 3}}, ""},
      {"white space only in the store counts as empty", true, " \n", "group", group, ""},
      {"node missing: created empty, environment used", true, std::nullopt, "group", group, ""},
      {"empty store, no variable", true, "", nullptr, byDefault, ""},
      {"empty store, empty variable", true, "", "", byDefault, ""},
      {"store unreachable, environment group", false, std::nullopt, " GROUP ", group, ""},
      {"store unreachable, no variable", false, std::nullopt, nullptr, byDefault, ""},
      {"a bad store value is not replaced by the environment", true, "0,0", "1", byDefault,
       "ErrInvalidInput: Invalid kafkapartitions, \"0,0\" is not a partition setting: partition 0 "
       "is listed twice" +
           kExpected},
      {"bad environment value", true, "", "1,x", byDefault, badEnv},
      {"bad environment value, store unreachable", false, std::nullopt, "1,x", byDefault, badEnv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside Store only returns from Store; this wrapper makes it end the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(Store(c.store));
    // Store works through admin_, which connected in SetUp, so it still reaches the server in the
    // cases that leave ZK_URI unset.
    EnvGuard uri("ZK_URI", EnvValue(c.reachable ? server_->Info().uri.c_str() : nullptr));
    EnvGuard env("KAFKA_PARTITIONS", EnvValue(c.env));
    auto [plan, err] = getPartitionsConfig();
    // An empty wantErr stands for success, which errors::Text renders as "<nil>".
    EXPECT_EQ(errors::Text(err), c.wantErr.empty() ? "<nil>" : c.wantErr);
    EXPECT_EQ(plan.mode, c.want.mode);
    EXPECT_EQ(plan.partitions, c.want.partitions);
    // The missing node was not written by Store, so finding it here with an empty value shows that
    // asking for the setting created it.
    if (c.reachable && !c.store) {
      EXPECT_EQ(Read(std::string(configstore::kConfigNode) + "/kafkapartitions"), "");
    }
    // The next case may have a different ZK_URI, so the store must not carry its state over from
    // this one.
    configstore::ShutdownForTest();
  }
}

}  // namespace
}  // namespace varnix::mq
