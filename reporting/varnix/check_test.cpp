// The set-up check against real neighbours: a ZooKeeper server over mutual TLS, the OpenSearch
// stand-in over HTTPS with client certificates, and librdkafka's mock cluster.
#include "reporting/varnix/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "microservices/common/analytics/testing/analytics_testing.h"
#include "shared/clock/clock.h"
#include "shared/configstore/configstore.h"
#include "shared/mq/testing/mq_testing.h"
#include "shared/zookeeper/client.h"
#include "shared/zookeeper/testing/zk_server.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix::shell {
namespace {

using namespace std::chrono_literals;
using analytics::testing::ChdirGuard;
using analytics::testing::EnvGuard;
namespace zk = varnix::zookeeper;

constexpr const char* kUser = "check-test";
constexpr const char* kPassword = "check-secret-5d1f";

// A ZooKeeper of the tests' own: its node tree belongs to the identity above.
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

std::string Lines(const CheckReport& r) {
  return FormatReport(r);
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zk::testing::JavaAvailable()) GTEST_SKIP() << "Java is not installed: no ZooKeeper server";
    if (!g_zk && !g_zkErr) {
      g_zk = new zk::testing::PrivateServer;
      g_zkErr = g_zk->Start();
    }
    ASSERT_EQ(g_zkErr, nullptr) << errors::Text(g_zkErr);
    // The service's working directory: the client certificate files of the ZooKeeper's CA.
    cwd_ = std::make_unique<ChdirGuard>(g_zk->Info().certsDir);
    for (const char* name : {"ZK_URI", "ZK_DIGEST_USER", "ZK_DIGEST_PASSWORD", "ZK_DIGEST_FILE",
                             "OS_URI", "OS_SECURE_MODE", "KAFKA_URI", "KAFKA_SECURE_MODE",
                             "KAFKA_PARTITIONS", "KAFKA_DEAD_LETTER_TOPIC"}) {
      env_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    }
    Env("ZK_URI", g_zk->Info().uri);
    Env("ZK_DIGEST_USER", kUser);
    Env("ZK_DIGEST_PASSWORD", kPassword);
  }
  void TearDown() override {
    configstore::ShutdownForTest();
    env_.clear();
    cwd_.reset();
  }

  void Env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  // Writes settings into the store as an operator would (the service's identity and ACL).
  void WriteSettings(const std::map<std::string, std::string>& values) {
    std::shared_ptr<zk::Client> c;
    ASSERT_EQ(zk::testing::ConnectForTest(g_zk->Info().uri, configstore::ZooKeeperDialer(), c),
              nullptr);
    ASSERT_EQ(c->AddAuth("digest", std::string(kUser) + ":" + kPassword), nullptr);
    const auto acl = zk::DigestACL(zk::kPermAll, kUser, kPassword);
    for (const char* node : {"/qelvane", "/qelvane/zelt", "/qelvane/zelt/config"}) {
      auto err = c->Create(node, "", 0, acl);
      ASSERT_TRUE(!err || zk::IsCode(err, zk::kNodeExists)) << errors::Text(err);
    }
    for (const auto& [name, value] : values) {
      const std::string path = std::string(configstore::kConfigNode) + "/" + name;
      auto err = c->Create(path, value, 0, acl);
      if (zk::IsCode(err, zk::kNodeExists)) err = c->Set(path, value);
      ASSERT_EQ(err, nullptr) << errors::Text(err);
    }
    c->Close();
  }

  // The stand-in over HTTPS with a server certificate of the ZooKeeper's CA (IP SAN 127.0.0.1),
  // requiring client certificates of that CA.
  standin::StandinOptions TlsStore() const {
    standin::StandinOptions o;
    const std::string tls = g_zk->Info().dir + "/tls/";
    o.certFile = tls + "server.pem";
    o.keyFile = tls + "server.key";
    o.clientCaFile = tls + "ca.pem";
    return o;
  }

  std::unique_ptr<ChdirGuard> cwd_;
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

// The dead-letter topic, when set, is shown and must exist and take an idempotent producer; the
// check writes nothing to it.
TEST_F(CheckTest, DeadLetterTopic) {
  standin::OpenSearchStandin store(TlsStore());
  ASSERT_EQ(store.Start(), nullptr);
  mq::testutil::MockKafka kafka;
  rd_kafka_mock_topic_create(kafka.Cluster(), "Refused", 1, 1);
  struct Case {
    std::string name;
    std::string store;  // deadlettertopic in ZooKeeper
    std::optional<std::string> env;
    std::string setting;  // the settings line, after the name
    std::string check;    // the check line, empty when there is none
  };
  const std::vector<Case> cases = {
      {"none set", "", std::nullopt,
       "(empty): refused messages are logged, counted and committed past (ZooKeeper: no value; "
       "KAFKA_DEAD_LETTER_TOPIC is not set)",
       ""},
      {"from ZooKeeper", " Refused ", "Other", "\"Refused\" (from ZooKeeper)",
       "  ok    Dead-letter topic Refused: listed by the cluster; the idempotent producer got its "
       "producer id"},
      {"from the environment, missing", "", "Missing",
       "\"Missing\" (from KAFKA_DEAD_LETTER_TOPIC; ZooKeeper: no value)",
       "  FAIL  Dead-letter topic Missing: the topic Missing does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings({{"osuri", store.HostPort()},
                   {"ossecuremode", "yes"},
                   {"kafkauri", kafka.Bootstrap()},
                   {"kafkasecuremode", "no"},
                   {"deadlettertopic", c.store}});
    EnvGuard env("KAFKA_DEAD_LETTER_TOPIC", c.env);
    std::ostringstream out;
    const int status = RunCheckMode(out);
    const std::string text = out.str();
    EXPECT_NE(text.find("  deadlettertopic "), std::string::npos) << text;
    EXPECT_NE(text.find(c.setting + "\n"), std::string::npos) << text;
    if (c.check.empty()) {
      EXPECT_EQ(text.find("Dead-letter topic"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.check + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(status, c.check.find("FAIL") == std::string::npos ? 0 : 1) << text;
    configstore::ShutdownForTest();
  }
  EXPECT_TRUE(kafka.ReadAll("Refused").empty());
}

TEST_F(CheckTest, EveryNeighbourAnswersWithSettingsFromZooKeeper) {
  standin::OpenSearchStandin store(TlsStore());
  ASSERT_EQ(store.Start(), nullptr);
  mq::testutil::MockKafka kafka;
  WriteSettings({{"osuri", store.HostPort()},
                 {"ossecuremode", "yes"},
                 {"kafkauri", kafka.Bootstrap()},
                 {"kafkasecuremode", "no"}});
  // Environment values are fallbacks only: they lose to the store's.
  Env("OS_URI", analytics::testing::RefusedHostPort());

  std::ostringstream out;
  const int status = RunCheckMode(out);
  const std::string text = out.str();
  EXPECT_EQ(status, 0) << text;
  for (const std::string& what :
       {std::string("TLS files"), std::string("ZooKeeper digest identity"),
        "ZooKeeper " + g_zk->Info().uri, std::string("ZooKeeper session"),
        "Kafka " + kafka.Bootstrap(), "OpenSearch https://" + store.HostPort()}) {
    EXPECT_NE(text.find("  ok    " + what + ": "), std::string::npos) << what << "\n" << text;
  }
  EXPECT_NE(text.find(store.HostPort() + " (from ZooKeeper)"), std::string::npos) << text;
  EXPECT_NE(text.find("ZooKeeper digest identity  user check-test, password ********"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("6 of 6 checks passed\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << "the digest password was printed";
  // The store was asked the way the watchdog asks it.
  bool probed = false;
  for (const auto& r : store.RequestLog()) probed = probed || (r.method == "HEAD" && r.path == "/");
  EXPECT_TRUE(probed);
}

TEST_F(CheckTest, CertificatesOfAnotherAuthorityAreNamedAsTheProblem) {
  // The service runs with a client certificate and CA bundle that the ZooKeeper and the store
  // do not share; the settings then come from the environment.
  std::string perr;
  const auto& pki = analytics::testing::Pki(&perr);
  ASSERT_TRUE(perr.empty()) << perr;
  ChdirGuard wrong(pki.clientDir);
  standin::OpenSearchStandin store(TlsStore());
  ASSERT_EQ(store.Start(), nullptr);
  Env("OS_URI", store.HostPort());
  Env("OS_SECURE_MODE", "yes");

  CheckOptions options;
  options.kafkaLimit = 2s;
  std::ostringstream out;
  EXPECT_EQ(RunCheckMode(out, options), 1);
  const std::string text = out.str();
  const std::string zkLine = "  FAIL  ZooKeeper " + g_zk->Info().uri + ": ";
  const size_t at = text.find(zkLine);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string zkReason = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(zkReason.find("certificate"), std::string::npos) << zkReason;
  EXPECT_NE(text.find("  FAIL  ZooKeeper session: not tried: no ZooKeeper server could be reached"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("from OS_URI and OS_SECURE_MODE; ZooKeeper: no ZooKeeper server could be "
                      "reached"),
            std::string::npos)
      << text;
  const std::string osLine = "  FAIL  OpenSearch https://" + store.HostPort() + ": ";
  const size_t os = text.find(osLine);
  ASSERT_NE(os, std::string::npos) << text;
  EXPECT_NE(text.substr(os, text.find('\n', os) - os).find("certificate"), std::string::npos)
      << text;
  // The local files themselves are sound.
  EXPECT_NE(text.find("  ok    TLS files: "), std::string::npos) << text;
}

TEST_F(CheckTest, AStoreCertificateForAnotherNameIsRefused) {
  // The right CA, but the store's certificate does not name 127.0.0.1.
  std::string perr;
  const auto& pki = analytics::testing::Pki(&perr);
  ASSERT_TRUE(perr.empty()) << perr;
  ChdirGuard analyticsCerts(pki.clientDir);
  standin::StandinOptions o;
  o.certFile = pki.otherNameCert;
  o.keyFile = pki.otherNameKey;
  o.clientCaFile = pki.caFile;
  standin::OpenSearchStandin store(o);
  ASSERT_EQ(store.Start(), nullptr);
  ::unsetenv("ZK_URI");
  Env("OS_URI", store.HostPort());
  Env("OS_SECURE_MODE", "YES");

  const CheckReport r = RunChecks();
  const CheckLine* line = r.Find("OpenSearch https://" + store.HostPort());
  ASSERT_NE(line, nullptr) << Lines(r);
  EXPECT_FALSE(line->ok);
  EXPECT_NE(line->detail.find("127.0.0.1"), std::string::npos) << line->detail;
  // Without ZK_URI the service has no generation it can raise.
  const CheckLine* zkLine = r.Find("ZooKeeper");
  ASSERT_NE(zkLine, nullptr) << Lines(r);
  EXPECT_FALSE(zkLine->ok);
  EXPECT_NE(zkLine->detail.find("ZK_URI is not set"), std::string::npos);
}

TEST_F(CheckTest, SettingProblemsEachGetTheirLine) {
  // Cases without a working neighbour: each names what is missing or unreachable.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string what;
    std::string reasonPart;
  };
  const std::string refused = analytics::testing::RefusedHostPort();
  const std::vector<Case> cases = {
      {"no store address", {}, "OpenSearch", "osuri is empty and OS_URI is not set"},
      {"store refuses connections",
       {{"OS_URI", refused}, {"OS_SECURE_MODE", "no"}},
       "OpenSearch http://" + refused,
       "onnect"},
      {"no broker list", {}, "Kafka", "kafkauri is empty and KAFKA_URI is not set"},
      {"broker list without a secure mode", {{"KAFKA_URI", refused}}, "Kafka", "no secure mode"},
      {"broker refuses connections",
       {{"KAFKA_URI", refused}, {"KAFKA_SECURE_MODE", "no"}},
       "Kafka " + refused,
       "onnect"},
      {"ZooKeeper name that does not resolve",
       {{"ZK_URI", "no-such-host.invalid:2281"}},
       "ZooKeeper no-such-host.invalid:2281",
       "lookup no-such-host.invalid"},
      {"ZooKeeper port without a server", {{"ZK_URI", refused}}, "ZooKeeper " + refused, "onnect"},
      {"half an identity",
       {{"ZK_DIGEST_PASSWORD", ""}},
       "ZooKeeper digest identity",
       "ZK_DIGEST_USER and ZK_DIGEST_PASSWORD must both be set"},
  };
  CheckOptions options;
  options.kafkaLimit = 3s;
  options.attemptLimit = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("ZK_URI");  // no session: every setting from the environment
    for (const auto& [k, v] : c.env) Env(k.c_str(), v);
    const CheckReport r = RunChecks(options);
    EXPECT_FALSE(r.Passed());
    const CheckLine* line = r.Find(c.what);
    ASSERT_NE(line, nullptr) << Lines(r);
    EXPECT_FALSE(line->ok) << line->detail;
    EXPECT_NE(line->detail.find(c.reasonPart), std::string::npos) << line->detail;
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
    Env("ZK_DIGEST_USER", kUser);
    Env("ZK_DIGEST_PASSWORD", kPassword);
    configstore::ShutdownForTest();
  }
}

TEST_F(CheckTest, AnIdentityFileOpenToOthersIsRefusedWithoutShowingThePassword) {
  ::unsetenv("ZK_DIGEST_USER");
  ::unsetenv("ZK_DIGEST_PASSWORD");
  const std::string dir = analytics::testing::MakeTempDir("check-identity");
  const std::string file = dir + "/zk-digest";
  std::ofstream(file) << kUser << ":" << kPassword << "\n";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  Env("ZK_DIGEST_FILE", file);

  CheckOptions options;
  options.kafkaLimit = 1s;
  const CheckReport r = RunChecks(options);
  const CheckLine* line = r.Find("ZooKeeper digest identity");
  ASSERT_NE(line, nullptr) << Lines(r);
  EXPECT_FALSE(line->ok);
  EXPECT_NE(line->detail.find("too open"), std::string::npos) << line->detail;
  EXPECT_NE(Lines(r).find("ZooKeeper session: not tried: no digest identity"), std::string::npos)
      << Lines(r);

  // Closed to others, it is read; the password still appears nowhere.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const CheckReport ok = RunChecks(options);
  ASSERT_NE(ok.Find("ZooKeeper session"), nullptr);
  EXPECT_TRUE(ok.Find("ZooKeeper digest identity")->ok) << Lines(ok);
  EXPECT_TRUE(ok.Find("ZooKeeper session")->ok) << Lines(ok);
  EXPECT_NE(Lines(ok).find("(from the file " + file + ")"), std::string::npos) << Lines(ok);
  EXPECT_EQ(Lines(ok).find(kPassword), std::string::npos);
}

TEST_F(CheckTest, ACertificateOutsideTheBundleFailsTheFileCheck) {
  // A sound key pair, but signed by a CA the bundle does not hold.
  std::string perr;
  const auto& pki = analytics::testing::Pki(&perr);
  ASSERT_TRUE(perr.empty()) << perr;
  const std::string dir = analytics::testing::MakeTempDir("check-mixed");
  std::filesystem::create_directories(dir + "/certs/rootCAs");
  std::filesystem::copy_file(g_zk->Info().certsDir + "/certs/rootCAs/SSCert.pem",
                             dir + "/certs/rootCAs/SSCert.pem");
  std::filesystem::copy_file(pki.clientCert, dir + "/certs/servercert.pem");
  std::filesystem::copy_file(pki.clientKey, dir + "/certs/serverkey.pem");
  ChdirGuard mixed(dir);
  ::unsetenv("ZK_URI");
  const CheckReport r = RunChecks();
  const CheckLine* line = r.Find("TLS files");
  ASSERT_NE(line, nullptr) << Lines(r);
  EXPECT_FALSE(line->ok);
  EXPECT_NE(line->detail.find("is not signed by a CA of the bundle"), std::string::npos)
      << line->detail;
}

TEST_F(CheckTest, AnExpiredCertificateFailsTheFileCheck) {
  ::unsetenv("ZK_URI");
  clk::ManualClock clock;
  clock.SetWallTime(clk::WallTime{} + std::chrono::hours(24 * 365 * 200));  // the year 2170
  clk::ScopedClock scoped(clock);
  const CheckReport r = RunChecks();
  const CheckLine* line = r.Find("TLS files");
  ASSERT_NE(line, nullptr) << Lines(r);
  EXPECT_FALSE(line->ok);
  EXPECT_NE(line->detail.find("expired on"), std::string::npos) << line->detail;
}

// A mock cluster whose topic ReportingEvents has the partitions 0 to `partitions` - 1.
class PartitionedTopic {
 public:
  explicit PartitionedTopic(int partitions) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
    rd_kafka_mock_topic_create(cluster_, "ReportingEvents", partitions, 1);
    bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  ~PartitionedTopic() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(owner_);
  }
  PartitionedTopic(const PartitionedTopic&) = delete;
  PartitionedTopic& operator=(const PartitionedTopic&) = delete;
  const std::string& Bootstrap() const { return bootstrap_; }

 private:
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstrap_;
};

// The broker check asks for the partitions the setting names; the setting is printed with where
// it came from, and a value the service cannot use fails a line of its own.
TEST_F(CheckTest, TheTopicMustHoldThePartitionsTheSettingNames) {
  PartitionedTopic four(4);
  PartitionedTopic one(1);
  struct Case {
    const char* name;
    const PartitionedTopic& topic;
    std::string store;    // kafkapartitions in ZooKeeper
    const char* env;      // KAFKA_PARTITIONS; null: unset
    std::string setting;  // the settings line's value
    bool brokerOk;
    std::string brokerDetail;    // how the broker line's detail ends
    std::string partitionsLine;  // the failed "Kafka partitions" line's detail; empty: no such line
  };
  const std::string expected =
      "; expected empty, \"group\" or partition numbers separated by \",\" such as \"0,1,2\"";
  const Case cases[] = {
      {"default", one, "", nullptr,
       "\"\": partition 0 only (the default: KAFKA_PARTITIONS is not set; ZooKeeper: no value)",
       true, "metadata answered; topic ReportingEvents has partition 0", ""},
      {"a list from ZooKeeper wins over the environment", four, "3,1\n", "group",
       "\"3,1\\n\": partitions 3, 1 (from ZooKeeper)", true,
       "metadata answered; topic ReportingEvents has partitions 3, 1", ""},
      {"listed partitions the topic lacks", four, "", "0,4,5",
       "\"0,4,5\": partitions 0, 4, 5 (from KAFKA_PARTITIONS; ZooKeeper: no value)", false,
       "answered, but the topic ReportingEvents has no partitions 4, 5", ""},
      {"one listed partition the topic lacks", one, "1", nullptr,
       "\"1\": partition 1 (from ZooKeeper)", false,
       "answered, but the topic ReportingEvents has no partition 1", ""},
      {"group", four, "Group", nullptr,
       "\"Group\": the partitions the consumer group varnix hands this instance (from ZooKeeper)",
       true, "metadata answered; topic ReportingEvents has 4 partitions for the group to hand out",
       ""},
      {"a value that cannot be used", four, "0,,1", "2", "\"0,,1\": not usable (from ZooKeeper)",
       true, "metadata answered; topic ReportingEvents has 4 partitions",
       "kafkapartitions \"0,,1\" is not a partition setting: entry 2 is empty" + expected},
      {"an environment value that cannot be used", one, "", "-1",
       "\"-1\": not usable (from KAFKA_PARTITIONS; ZooKeeper: no value)", true,
       "metadata answered; topic ReportingEvents has 1 partition",
       "KAFKA_PARTITIONS \"-1\" is not a partition setting: entry 1 (\"-1\") is not a partition "
       "number" +
           expected},
  };
  CheckOptions options;
  options.kafkaLimit = 5s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings({{"kafkauri", c.topic.Bootstrap()},
                   {"kafkasecuremode", "no"},
                   {"kafkapartitions", c.store}});
    std::optional<EnvGuard> env;
    if (c.env) env.emplace("KAFKA_PARTITIONS", c.env);
    const CheckReport r = RunChecks(options);
    configstore::ShutdownForTest();

    std::string setting = "(missing)";
    for (const auto& [name, value] : r.settings) {
      if (name == "kafkapartitions") setting = value;
    }
    EXPECT_EQ(setting, c.setting);
    const CheckLine* broker = r.Find("Kafka " + c.topic.Bootstrap());
    ASSERT_NE(broker, nullptr) << Lines(r);
    EXPECT_EQ(broker->ok, c.brokerOk) << broker->detail;
    EXPECT_TRUE(broker->detail.ends_with(c.brokerDetail)) << broker->detail;
    const CheckLine* partitions = r.Find("Kafka partitions");
    if (c.partitionsLine.empty()) {
      EXPECT_EQ(partitions, nullptr) << Lines(r);
    } else {
      ASSERT_NE(partitions, nullptr) << Lines(r);
      EXPECT_FALSE(partitions->ok);
      EXPECT_EQ(partitions->detail, c.partitionsLine);
      EXPECT_FALSE(r.Passed());
    }
  }
}

TEST(MaskCredentials, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:9200", "127.0.0.1:9200"},
      {"admin:s3cret@os1:9200,os2:9200", "admin:***@os1:9200,os2:9200"},
      {"https://u:p@w@host:9200/x", "https://u:***@host:9200/x"},
      {"user@host:9200", "user@host:9200"},
      {"host:9200/a@b", "host:9200/a@b"},
      {"", ""},
      {"a:b@h1,c:d@h2", "a:***@h1,c:***@h2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskCredentials(in), want) << in;
}

}  // namespace
}  // namespace varnix::shell
