// The commands against librdkafka's mock cluster (the Kafka wire protocol on loopback): the
// test writes dead-letter records with the service's headers itself, then lists, shows and
// replays them through the same entry point as the program.
#include "tools/deadletters/commands.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <simdjson.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/clock/clock.h"
#include "shared/mq/testing/mq_testing.h"

namespace varnix::deadletters {
namespace {

const std::string kDeadLetters = "varnix-dead-letters";
const std::string kEvents = "ReportingEvents";

struct Letter {
  std::string reason;
  std::string id;  // empty: no document header
  int32_t sourcePartition = 0;
  int64_t sourceOffset = 0;
  std::string time = "2026-12-18T05:01:02.345Z";
  std::optional<std::string> key;
  std::string value;
};

struct Received {
  int32_t partition;
  std::optional<std::string> key;
  std::string value;
  bool hasHeaders;
};

struct Outcome {
  int status;
  std::string out, err;
};

// A cluster with the dead-letter topic (1 partition, or `dlPartitions`) and ReportingEvents
// (2 partitions), a producer writing records as the service does, and a reader of what arrives.
class DeadLettersTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(1); }
  void TearDown() override { Stop(); }

  void Start(int dlPartitions) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, kDeadLetters.c_str(), dlPartitions, 1), 0);
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, kEvents.c_str(), 2, 1), 0);
    brokers_ = rd_kafka_mock_cluster_bootstraps(cluster_);
    conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", brokers_.c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(producer_, nullptr);
  }
  void Stop() {
    if (producer_) rd_kafka_destroy(producer_);
    if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
    if (owner_) rd_kafka_destroy(owner_);
    producer_ = owner_ = nullptr;
    cluster_ = nullptr;
  }

  // Writes the records to the dead-letter topic (partition `partition`) with the headers the
  // service writes, and waits until the broker has them.
  void Write(const std::vector<Letter>& letters, int32_t partition = 0) {
    for (const Letter& l : letters) {
      rd_kafka_headers_t* h = rd_kafka_headers_new(10);
      auto add = [&](const char* name, const std::string& v) {
        rd_kafka_header_add(h, name, -1, v.data(), static_cast<ssize_t>(v.size()));
      };
      add("varnix.source.topic", kEvents);
      add("varnix.source.partition", std::to_string(l.sourcePartition));
      add("varnix.source.offset", std::to_string(l.sourceOffset));
      add("varnix.reason", l.reason);
      add("varnix.error.type", l.reason == "item_refused" ? "mapper_parsing_exception" : "");
      add("varnix.error.reason", "refused for the test");
      if (!l.id.empty()) {
        add("varnix.index", "reporting_fileinfo");
        add("varnix.document.id", l.id);
      }
      add("varnix.time", l.time);
      add("varnix.version", "1.0.0");
      const char* key = l.key ? l.key->data() : nullptr;
      const size_t keyLen = l.key ? l.key->size() : 0;
      rd_kafka_resp_err_t err = rd_kafka_producev(
          producer_, RD_KAFKA_V_TOPIC(kDeadLetters.c_str()), RD_KAFKA_V_PARTITION(partition),
          RD_KAFKA_V_KEY(key, keyLen),
          RD_KAFKA_V_VALUE(const_cast<char*>(l.value.data()), l.value.size()),
          RD_KAFKA_V_HEADERS(h), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
      ASSERT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR);
    }
    ASSERT_EQ(rd_kafka_flush(producer_, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  Outcome Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    if (env.empty()) {
      env = {{"KAFKA_BROKERS", brokers_}, {"KAFKA_DEAD_LETTER_TOPIC", kDeadLetters}};
    }
    std::ostringstream out, err;
    const int status = deadletters::Run(
        args,
        [&](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        out, err);
    return {status, out.str(), err.str()};
  }

  // Everything on the topic's partitions, read from the start up to the end as it stands.
  std::vector<Received> ReadAll(const std::string& topic) {
    std::vector<Received> got;
    for (auto& r : mq::testutil::MockKafka::ReadFrom(brokers_, topic)) {
      got.push_back({r.partition, std::move(r.key), std::move(r.value), !r.headers.empty()});
    }
    return got;
  }

  // The group's committed position on partition 0 of the dead-letter topic; -1 when none.
  int64_t Committed(const std::string& group) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", brokers_.c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "group.id", group.c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, kDeadLetters.c_str(), 0);
    EXPECT_EQ(rd_kafka_committed(rk, list, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    const int64_t at = list->elems[0].offset < 0 ? -1 : list->elems[0].offset;
    rd_kafka_topic_partition_list_destroy(list);
    rd_kafka_destroy(rk);
    return at;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Four records of different reasons: offsets 0 to 3 of the dead-letter topic.
  void WriteMixed() {
    Write({
        {"decode", "", 0, 10, "2026-12-18T05:01:02.345Z", std::nullopt, "{not json"},
        {"item_refused", "file-1", 1, 11, "2026-12-18T06:00:00.000Z", "k1",
         R"({"FileId":"file-1"})"},
        {"missing_id", "", 0, 12, "2026-12-18T07:00:00.000Z", "k2", R"({"FileId":""})"},
        {"item_refused", "file-2", 0, 13, "2026-12-18T08:00:00.000Z", std::nullopt, "v4"},
    });
  }

  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  rd_kafka_t* producer_ = nullptr;
  std::string brokers_;
};

TEST_F(DeadLettersTest, ListPrintsOneLinePerRecordInOrder) {
  WriteMixed();
  Outcome o = Run({"list"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "2026-12-18T05:01:02.345Z\t0@10\tdecode\t\t0:0\n"
            "2026-12-18T06:00:00.000Z\t1@11\titem_refused\tfile-1\t0:1\n"
            "2026-12-18T07:00:00.000Z\t0@12\tmissing_id\t\t0:2\n"
            "2026-12-18T08:00:00.000Z\t0@13\titem_refused\tfile-2\t0:3\n");
  // An empty topic lists nothing and ends.
  Stop();
  Start(1);
  o = Run({"list"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(DeadLettersTest, ListFilters) {
  WriteMixed();
  // The fixed wall time anchors the ages: 08:30 less 2h is 06:30.
  clk::ManualClock clock;
  clock.SetWallTime(clk::WallTime{} + std::chrono::seconds(1797582600));  // 2026-12-18T08:30:00Z
  clk::ScopedClock scoped(clock);
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> positions;  // the record positions listed
  } cases[] = {
      {{"--reason", "decode"}, {"0:0"}},
      {{"--reason", "item_refused,missing_id"}, {"0:1", "0:2", "0:3"}},
      {{"--reason", "decode", "--reason=missing_id"}, {"0:0", "0:2"}},
      {{"--reason", "request_refused"}, {}},
      {{"--since", "2026-12-18T06:00:00Z"}, {"0:1", "0:2", "0:3"}},
      {{"--since", "2026-12-18T07:00:00+01:00"}, {"0:1", "0:2", "0:3"}},
      {{"--since", "2h"}, {"0:2", "0:3"}},
      {{"--since", "2h", "--reason", "item_refused"}, {"0:3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = Run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> positions;
    for (const auto& line : Lines(o.out)) positions.push_back(line.substr(line.rfind('\t') + 1));
    EXPECT_EQ(positions, c.positions) << ::testing::PrintToString(c.args);
  }
}

TEST_F(DeadLettersTest, ListJsonHasEveryHeaderKeyAndValue) {
  const std::string binary("\x01\xff{", 3);
  Write({{"decode", "", 0, 7, "2026-12-18T05:01:02.345Z", std::nullopt, binary},
         {"item_refused", "id\"1", 1, 8, "2026-12-18T05:01:03.000Z", "key-1", "{\"a\":1}"}});
  Outcome o = Run({"list", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 2u);

  simdjson::dom::parser parser;
  simdjson::dom::element first = parser.parse(lines[0]);
  EXPECT_TRUE(first["key"].is_null());
  EXPECT_EQ(std::string_view(first["value_base64"]), "Af97");
  EXPECT_EQ(std::string_view(first["value"]), "\x01\xef\xbf\xbd{");
  EXPECT_EQ(std::string_view(first["headers"]["varnix.reason"]), "decode");
  EXPECT_EQ(std::string_view(first["headers"]["varnix.error.type"]), "");
  EXPECT_EQ(int64_t(first["offset"]), 0);

  simdjson::dom::element second = parser.parse(lines[1]);
  EXPECT_EQ(std::string_view(second["key"]), "key-1");
  EXPECT_EQ(std::string_view(second["value"]), "{\"a\":1}");
  EXPECT_TRUE(second["value_base64"].error() == simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(int64_t(second["partition"]), 0);
  EXPECT_EQ(int64_t(second["offset"]), 1);
  const std::map<std::string, std::string> want = {
      {"varnix.source.topic", "ReportingEvents"},
      {"varnix.source.partition", "1"},
      {"varnix.source.offset", "8"},
      {"varnix.reason", "item_refused"},
      {"varnix.error.type", "mapper_parsing_exception"},
      {"varnix.error.reason", "refused for the test"},
      {"varnix.index", "reporting_fileinfo"},
      {"varnix.document.id", "id\"1"},
      {"varnix.time", "2026-12-18T05:01:03.000Z"},
      {"varnix.version", "1.0.0"},
  };
  std::map<std::string, std::string> got;
  for (auto [k, v] : simdjson::dom::object(second["headers"])) {
    got[std::string(k)] = std::string(std::string_view(v));
  }
  EXPECT_EQ(got, want);
}

TEST_F(DeadLettersTest, ShowPrintsOneRecord) {
  WriteMixed();
  Outcome o = Run({"show", "1"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("partition: 0\noffset: 1\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("key: k1\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  varnix.reason: item_refused\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  varnix.document.id: file-1\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("value:\n{\"FileId\":\"file-1\"}\n"), std::string::npos) << o.out;

  o = Run({"show", "--json", "0"});
  ASSERT_EQ(o.status, 0) << o.err;
  simdjson::dom::parser parser;
  simdjson::dom::element e = parser.parse(o.out);
  EXPECT_EQ(std::string_view(e["value"]), "{not json");
  EXPECT_TRUE(e["key"].is_null());

  // Offsets the partition does not hold.
  for (const char* offset : {"4", "99"}) {
    o = Run({"show", offset});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("no record at offset " + std::string(offset) +
                         " of partition 0 of varnix-dead-letters (it holds offsets 0 to 3)"),
              std::string::npos)
        << o.err;
  }
}

TEST_F(DeadLettersTest, ShowOnSeveralPartitionsNeedsThePartition) {
  Stop();
  Start(3);
  Write({{"decode", "", 0, 1, "2026-12-18T05:00:00.000Z", std::nullopt, "on-two"}}, 2);
  Outcome o = Run({"show", "0"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("has 3 partitions: give --partition"), std::string::npos) << o.err;
  o = Run({"show", "0", "--partition", "2"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("value:\non-two\n"), std::string::npos) << o.out;
  o = Run({"show", "0", "--partition", "3"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("has no partition 3"), std::string::npos) << o.err;
  // The list reads every partition.
  o = Run({"list"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "2026-12-18T05:00:00.000Z\t0@1\tdecode\t\t2:0\n");
}

TEST_F(DeadLettersTest, ReplaySendsKeyAndValueAndCommitsPastThem) {
  WriteMixed();
  Outcome o = Run({"replay", "--reason", "item_refused,missing_id"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 4u) << o.out;
  EXPECT_EQ(lines[3], "replayed 3 records");
  // The decode record was passed, and said so.
  EXPECT_NE(o.err.find("left out 1 records the filter did not take"), std::string::npos) << o.err;
  EXPECT_EQ(Committed("varnix-deadletters"), 4);

  auto got = ReadAll(kEvents);
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, Received> byValue;
  for (const auto& r : got) byValue.emplace(r.value, r);
  // Each goes back to the partition it was read from, key as it was (absent stays absent),
  // without the dead-letter headers.
  ASSERT_EQ(byValue.count(R"({"FileId":"file-1"})"), 1u);
  EXPECT_EQ(byValue.at(R"({"FileId":"file-1"})").partition, 1);
  EXPECT_EQ(byValue.at(R"({"FileId":"file-1"})").key, "k1");
  EXPECT_FALSE(byValue.at(R"({"FileId":"file-1"})").hasHeaders);
  ASSERT_EQ(byValue.count(R"({"FileId":""})"), 1u);
  EXPECT_EQ(byValue.at(R"({"FileId":""})").key, "k2");
  EXPECT_EQ(byValue.at(R"({"FileId":""})").partition, 0);
  ASSERT_EQ(byValue.count("v4"), 1u);
  EXPECT_EQ(byValue.at("v4").key, std::nullopt);

  // A second replay sends nothing, even without a filter: the group has passed every record.
  o = Run({"replay"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "replayed 0 records\n");
  EXPECT_EQ(ReadAll(kEvents).size(), 3u);

  // A record that comes later is the only one the next replay sends.
  Write({{"item_refused", "file-5", 0, 20, "2026-12-18T09:00:00.000Z", "k5", "v5"}});
  o = Run({"replay"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "2026-12-18T09:00:00.000Z\t0@20\titem_refused\tfile-5\t0:4\nreplayed 1 records\n");
  EXPECT_EQ(Committed("varnix-deadletters"), 5);
  EXPECT_EQ(ReadAll(kEvents).size(), 4u);

  // Another group starts at the oldest record: the decode record left out above is still there.
  o = Run({"replay", "--group", "second-look", "--reason", "decode"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "2026-12-18T05:01:02.345Z\t0@10\tdecode\t\t0:0\nreplayed 1 records\n");
  EXPECT_EQ(Committed("second-look"), 5);
  EXPECT_EQ(ReadAll(kEvents).size(), 5u);
}

TEST_F(DeadLettersTest, ReplaySendsAMessageWrittenTwiceOnce) {
  // The service read offset 10 again after a restart and refused it again.
  Write({{"item_refused", "file-1", 0, 10, "2026-12-18T05:00:00.000Z", "k", "first"},
         {"item_refused", "file-2", 0, 11, "2026-12-18T05:00:01.000Z", "k", "second"},
         {"item_refused", "file-1", 0, 10, "2026-12-18T05:10:00.000Z", "k", "first"},
         {"item_refused", "file-1", 1, 10, "2026-12-18T05:10:01.000Z", "k", "other partition"}});
  Outcome o = Run({"replay"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Lines(o.out).back(), "replayed 3 records");
  EXPECT_NE(o.err.find("skipped 1 records of messages already taken"), std::string::npos) << o.err;
  EXPECT_EQ(Committed("varnix-deadletters"), 4);
  std::multiset<std::string> values;
  for (const auto& r : ReadAll(kEvents)) values.insert(r.value);
  EXPECT_EQ(values, (std::multiset<std::string>{"first", "second", "other partition"}));
}

TEST_F(DeadLettersTest, DryRunSendsAndCommitsNothing) {
  WriteMixed();
  Outcome o = Run({"replay", "--dry-run", "--reason", "item_refused"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "2026-12-18T06:00:00.000Z\t1@11\titem_refused\tfile-1\t0:1\n"
            "2026-12-18T08:00:00.000Z\t0@13\titem_refused\tfile-2\t0:3\n"
            "would replay 2 records to ReportingEvents (dry run: nothing sent, nothing "
            "committed)\n");
  EXPECT_NE(o.err.find("would leave out 2 records"), std::string::npos) << o.err;
  EXPECT_EQ(Committed("varnix-deadletters"), -1);
  EXPECT_TRUE(ReadAll(kEvents).empty());
  // The real replay afterwards still sends them.
  o = Run({"replay", "--reason", "item_refused"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Lines(o.out).back(), "replayed 2 records");
}

TEST_F(DeadLettersTest, UndeliveredRecordsHoldThePosition) {
  WriteMixed();
  // The broker refuses the first produce request (API key 0) for good.
  constexpr int16_t kProduceApi = 0;
  rd_kafka_mock_push_request_errors(cluster_, kProduceApi, 1,
                                    RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  Outcome o = Run({"replay"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("was not delivered"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("a new replay sends them again"), std::string::npos) << o.err;
  const int64_t held = Committed("varnix-deadletters");
  EXPECT_GE(held, -1);
  EXPECT_LT(held, 4);
  const size_t before = ReadAll(kEvents).size();
  // The next replay sends what was not delivered, so that every record arrived at least once.
  o = Run({"replay"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Committed("varnix-deadletters"), 4);
  auto got = ReadAll(kEvents);
  EXPECT_EQ(got.size(), before + static_cast<size_t>(4 - std::max<int64_t>(held, 0)));
  std::map<std::string, int> values;
  for (const auto& r : got) ++values[r.value];
  EXPECT_EQ(values.size(), 4u);
}

TEST_F(DeadLettersTest, ErrorPaths) {
  WriteMixed();
  // A dead-letter topic the cluster does not have.
  Outcome o = Run({"list", "--topic", "no-such-topic"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("the topic no-such-topic does not exist"), std::string::npos) << o.err;
  // A replay target it does not have: nothing is sent or committed.
  o = Run({"replay", "--to", "NoSuchEvents"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("the topic NoSuchEvents does not exist"), std::string::npos) << o.err;
  EXPECT_EQ(Committed("varnix-deadletters"), -1);
  // Brokers that do not answer.
  o = Run({"list", "--brokers", mq::testutil::ClosedAddress()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("varnix-deadletters: "), std::string::npos) << o.err;
  // TLS files that cannot be read are named, before any connection.
  o = Run({"list", "--ca", "/nonexistent/ca.pem"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot read the CA bundle /nonexistent/ca.pem"), std::string::npos)
      << o.err;
  // Files librdkafka cannot load are refused without their content showing.
  const std::string dir = ::testing::TempDir();
  const std::string secret = "c2VjcmV0IGtleSBtYXRlcmlhbA";
  const std::map<std::string, std::string> files = {
      {"ca.pem", "not a certificate\n"},
      {"cert.pem", "not a certificate\n"},
      {"key.pem", "-----BEGIN PRIVATE KEY-----\n" + secret + "\n-----END PRIVATE KEY-----\n"}};
  for (const auto& [name, content] : files) {
    std::ofstream(dir + name) << content;
  }
  o = Run({"list", "--ca", dir + "ca.pem", "--cert", dir + "cert.pem", "--key", dir + "key.pem"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("varnix-deadletters: "), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find(secret), std::string::npos) << o.out;
  // A command line not understood: status 2 and the reason.
  o = Run({"list", "--reason"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("--reason needs a value"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
  o = Run({"list"}, {{"KAFKA_BROKERS", brokers_}});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("no dead-letter topic"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace varnix::deadletters
