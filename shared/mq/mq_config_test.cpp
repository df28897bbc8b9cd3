// Where the brokers are, whether TLS is on, and the failures of building a consumer before and
// while its client connects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared/mq/init.h"
#include "shared/mq/testing/mq_testing.h"

namespace varnix::mq {
namespace {

using namespace std::chrono_literals;
using testutil::LogCapture;
using testutil::StoreValues;

// Sets or clears the two environment variables for one case.
class KafkaEnv {
 public:
  // A null pointer means the variable is absent for the case, which is different from setting it
  // to an empty string.
  KafkaEnv(const char* uri, const char* mode) {
    Set("KAFKA_URI", uri);
    Set("KAFKA_SECURE_MODE", mode);
  }
  // Both variables are removed rather than put back to earlier values, so code after this object's
  // lifetime finds neither one set.
  ~KafkaEnv() {
    unsetenv("KAFKA_URI");
    unsetenv("KAFKA_SECURE_MODE");
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
};

// Pins down how the two sources combine. A filled store address is used even when the environment
// has one. An empty address or an unreachable store falls back to the environment, which counts
// only if both variables are set. Once the store has given an address, a missing mode is an error
// and not a reason to fall back: the last case fails although env:1 and no are both available.
TEST(GetConfig, StoreAndEnvironmentCombinations) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> store;
    // False makes the store itself fail, which is different from a store that answers with an
    // empty value.
    bool reachable;
    const char* envURI;
    const char* envMode;
    std::string wantURI;  // empty: invalid details
    // The failing cases each expect true, so a caller that overlooks the error is not told that
    // TLS is off.
    bool wantSecure;
    std::string wantErr;
    // Keys requested from the store, in order. After an empty address or a failed first read the
    // mode is not requested, so the list stops at kafkauri.
    std::vector<std::string> wantAsked;
  };
  const std::string invalid = "ErrInvalidInput: Invalid Kafka details";
  const std::string storeDown = "zk: could not connect";
  // The mode turns TLS off for no, No and NO, while off and false leave it on just as yes does.
  // For example, the unreachable store with env:1,env:2 and off gives both brokers with secure set
  // to true.
  const Case cases[] = {
      {"store values, secure yes",
       {{"kafkauri", "k1:9092"}, {"kafkasecuremode", "yes"}},
       true,
       "env:1",
       "no",
       "k1:9092",
       true,
       "",
       {"kafkauri", "kafkasecuremode"}},
      {"store values, No",
       {{"kafkauri", "k1:9092"}, {"kafkasecuremode", "No"}},
       true,
       nullptr,
       nullptr,
       "k1:9092",
       false,
       "",
       {"kafkauri", "kafkasecuremode"}},
      {"store values, NO",
       {{"kafkauri", "k1:9092"}, {"kafkasecuremode", "NO"}},
       true,
       nullptr,
       nullptr,
       "k1:9092",
       false,
       "",
       {"kafkauri", "kafkasecuremode"}},
      {"store values, off",
       {{"kafkauri", "k1:9092"}, {"kafkasecuremode", "off"}},
       true,
       nullptr,
       nullptr,
       "k1:9092",
       true,
       "",
       {"kafkauri", "kafkasecuremode"}},
      {"store values, false",
       {{"kafkauri", "k1:9092"}, {"kafkasecuremode", "false"}},
       true,
       nullptr,
       nullptr,
       "k1:9092",
       true,
       "",
       {"kafkauri", "kafkasecuremode"}},
      {"empty store value, both variables",
       {{"kafkauri", ""}, {"kafkasecuremode", "yes"}},
       true,
       "env:1",
       "no",
       "env:1",
       false,
       "",
       {"kafkauri"}},
      {"empty store value, mode variable missing",
       {{"kafkauri", ""}, {"kafkasecuremode", "yes"}},
       true,
       "env:1",
       nullptr,
       "",
       true,
       invalid,
       {"kafkauri"}},
      {"store unreachable, both variables",
       {},
       false,
       "env:1,env:2",
       "off",
       "env:1,env:2",
       true,
       "",
       {"kafkauri"}},
      {"store unreachable, no variables",
       {},
       false,
       nullptr,
       nullptr,
       "",
       true,
       invalid + ", " + storeDown,
       {"kafkauri"}},
      {"secure mode unreadable",
       {{"kafkauri", "k1:9092"}},
       true,
       "env:1",
       "no",
       "",
       true,
       invalid + ", Invalid config parameter",
       {"kafkauri", "kafkasecuremode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    StoreValues store(c.store, c.reachable);
    // Lives for one pass of the loop, so variables set for one case are gone before the next one
    // starts.
    KafkaEnv env(c.envURI, c.envMode);
    auto [uri, secure, err] = getConfig();
    EXPECT_EQ(uri, c.wantURI);
    EXPECT_EQ(secure, c.wantSecure);
    // A missing error is rendered as the text <nil>, so an empty wantErr has to be translated
    // before comparing.
    EXPECT_EQ(errors::Text(err), c.wantErr.empty() ? "<nil>" : c.wantErr);
    EXPECT_EQ(store.Asked(), c.wantAsked);
    if (c.wantErr.empty()) {
      EXPECT_EQ(logs.Starting("error", "Invalid Kafka details").size(), 0u);
    } else {
      // The line carries the store's error, or <nil> when the store answered.
      std::string cause = c.reachable && c.wantErr == invalid ? "<nil>"
                          : c.reachable                       ? "Invalid config parameter"
                                                              : storeDown;
      // The log carries the bare cause, while the returned error puts its own prefix before it.
      // With the store down the line ends in "zk: could not connect", and the error reads
      // "ErrInvalidInput: Invalid Kafka details, zk: could not connect".
      EXPECT_EQ(logs.Count("error", "Invalid Kafka details: " + cause + "\n"), 1);
    }
  }
}

TEST(GetConfig, LogsWhatItFound) {
  LogCapture logs;
  StoreValues store({{"kafkauri", "k1:9092, k2:9092"}, {"kafkasecuremode", "No"}});
  getConfig();
  // The address list is logged unsplit and the mode as the store spelled it, not as the resulting
  // boolean. The blank before the newline is part of the expected text.
  EXPECT_EQ(logs.Count("debug", "Configured Kafka URI: k1:9092, k2:9092, Secure mode: No \n"), 1);
}

// The list is cut at commas and nothing else: blanks stay on the entry, and empty entries are
// kept. "a:1,,b:2," therefore gives four entries, the second and the last of them empty.
TEST(SplitBrokers, EntriesAreUsedAsTheyAre) {
  EXPECT_EQ(SplitBrokers("a:1"), (std::vector<std::string>{"a:1"}));
  EXPECT_EQ(SplitBrokers("a:1, b:2"), (std::vector<std::string>{"a:1", " b:2"}));
  EXPECT_EQ(SplitBrokers("a:1,,b:2,"), (std::vector<std::string>{"a:1", "", "b:2", ""}));
}

TEST(ClientSettings, ClientIdAndTlsProperties) {
  auto settings = ClientSettingsFor("ReportingEvents");
  // Looks a key up in the list of pairs and returns the first match. The "<unset>" marker keeps a
  // property that was not set apart from one set to an empty string.
  auto value = [&](const Settings& s, const std::string& key) {
    for (const auto& [k, v] : s) {
      if (k == key) return v;
    }
    return std::string("<unset>");
  };
  EXPECT_EQ(value(settings, "client.id"), "ZELTReportingEventsConsumer");
  // Automatic commits are off so that librdkafka does not advance the group's position by itself;
  // the consumer's own marks decide what is committed.
  EXPECT_EQ(value(settings, "enable.auto.commit"), "false");
  // Plain client settings leave the protocol out, so librdkafka's plaintext default holds until
  // the TLS settings are added.
  EXPECT_EQ(value(settings, "security.protocol"), "<unset>");

  tlscipher::ClientTlsSettings tls;
  tls.caFile = "certs/rootCAs/SSCert.pem";
  tls.certFile = "/etc/opt/pravik/zelt/certs/servercert.pem";
  tls.keyFile = "certs/serverkey.pem";
  // Curve numbers are turned into names and joined with colons in the given order: 24 becomes
  // P-384 and 29 becomes X25519, hence "P-384:X25519" below.
  tls.profile.curves = {24, 29};
  auto secure = TlsSettings(tls);
  EXPECT_EQ(value(secure, "security.protocol"), "ssl");
  EXPECT_EQ(value(secure, "ssl.ca.location"), tls.caFile);
  EXPECT_EQ(value(secure, "ssl.certificate.location"), tls.certFile);
  EXPECT_EQ(value(secure, "ssl.key.location"), tls.keyFile);
  // Makes the client check the broker's host name against its certificate, beyond checking the
  // chain.
  EXPECT_EQ(value(secure, "ssl.endpoint.identification.algorithm"), "https");
  EXPECT_EQ(value(secure, "ssl.curves.list"), "P-384:X25519");
}

// Runs a test in an empty working directory of its own.
class InTempDir : public ::testing::Test {
 protected:
  // The certificate files are looked up by relative path, so an empty working directory guarantees
  // that none exist until a test creates them.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // The process id and test name keep test processes running at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("mq-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a directory with the same name, and its files would
    // change the outcome.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it; otherwise the process would stand in a removed
    // directory and the next SetUp could not read its current path.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_, dir_;
};

using NewConsumerFailure = InTempDir;

TEST_F(NewConsumerFailure, InvalidDetails) {
  LogCapture logs;
  StoreValues store({{"kafkauri", ""}, {"kafkasecuremode", "yes"}});
  KafkaEnv env(nullptr, nullptr);
  auto [c, err] = NewConsumer("ReportingEvents", {Manual});
  // Even a failed build hands back a consumer object carrying its topic, so callers must go by the
  // error and not by the pointer.
  ASSERT_TRUE(c);
  EXPECT_EQ(errors::Text(err), "ErrInvalidInput: Invalid Kafka details");
  EXPECT_EQ(c->topic, "ReportingEvents");
  EXPECT_FALSE(c->Client);
  // Manual was passed but has no effect, because the build fails before the options are applied.
  EXPECT_FALSE(c->manualCommit);
  EXPECT_EQ(logs.Count("error", "Invalid Kafka details: <nil>\n"), 1);
  EXPECT_EQ(logs.Count("error",
                       "Error while getting configured Kafka details, ErrInvalidInput: Invalid "
                       "Kafka details\n"),
            1);
}

TEST_F(NewConsumerFailure, TlsFilesMissing) {
  struct Case {
    const char* name;
    bool withCA;
    const char* line;
  };
  const Case cases[] = {
      {"no CA bundle", false, "Error while reading CA cert file, "},
      {"CA bundle but no key pair", true, "Error while loading certificate and key pair, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one working directory, so whatever the previous case created is cleared
    // first.
    std::filesystem::remove_all("certs");
    if (c.withCA) {
      std::filesystem::create_directories("certs/rootCAs");
      // Being readable is enough to get past the CA step, whatever the content. That lets this
      // case reach the key pair, which is missing.
      std::ofstream("certs/rootCAs/SSCert.pem") << "not a certificate\n";
    }
    LogCapture logs;
    StoreValues store({{"kafkauri", "127.0.0.1:1"}, {"kafkasecuremode", "yes"}});
    auto [consumer, err] = NewConsumer("ReportingEvents");
    ASSERT_TRUE(err);
    EXPECT_FALSE(consumer->Client);
    auto first = logs.Starting("error", c.line);
    ASSERT_EQ(first.size(), 1u);
    // The same error shows up three times: in the line of the step that failed, in the general TLS
    // line, and as the value returned to the caller.
    EXPECT_EQ(logs.Count("error", std::string(c.line) + err->Error() + "\n"), 1);
    EXPECT_EQ(logs.Count("error", "Error while initializing TLS, " + err->Error() + "\n"), 1);
  }
}

// No broker answers: three attempts, each followed by a 3-second pause; inside an attempt the
// metadata request is tried 6 times, 2 seconds apart. The last attempt's error is returned.
TEST_F(NewConsumerFailure, NoBrokerReachable) {
  LogCapture logs;
  const std::string addr = testutil::ClosedAddress();
  StoreValues store({{"kafkauri", addr}, {"kafkasecuremode", "no"}});
  // Records the pauses requested, for the comparison below. They add up to 3 x (5 x 2 + 3) = 39
  // seconds.
  testutil::RecordingClock clock;
  clk::ScopedClock scoped(clock);
  auto [c, err] = NewConsumer("ReportingEvents", {ManageOffset("varnix"), Manual});
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("Connection refused"), std::string::npos) << err->Error();
  EXPECT_NE(err->Error().find(addr), std::string::npos) << err->Error();
  EXPECT_FALSE(c->Client);
  EXPECT_FALSE(c->Consumer);
  EXPECT_FALSE(c->manualCommit);

  std::vector<std::chrono::milliseconds> want;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Six tries have five gaps between them, so each attempt adds five 2-second pauses.
    for (int retry = 0; retry < 5; ++retry) want.push_back(2s);
    // The pause also follows the last attempt, which brings the expected list to 18 entries.
    want.push_back(3s);
  }
  EXPECT_EQ(clock.Sleeps(), want);
  EXPECT_EQ(
      logs.Count("error", "Error while initializing new Kafka client, " + err->Error() + "\n"), 1);
}

}  // namespace
}  // namespace varnix::mq
