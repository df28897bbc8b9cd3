// The producer against a Kafka broker (librdkafka's mock cluster over loopback): records land
// with their key, value and headers once acknowledged; a missing topic or a broker that refuses
// them is reported per record; the writability check.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "shared/mq/init.h"
#include "shared/mq/producer.h"
#include "shared/mq/testing/mq_testing.h"

namespace varnix::mq {
namespace {

using testutil::MockKafka;

const std::string kLetters = "ReportingEvents.deadletters";
// The Kafka protocol's number of the Produce request.
constexpr int16_t kProduceApi = 0;

class ProducerTest : public ::testing::Test {
 protected:
  // A producer as the service builds it, but told of a missing topic at once rather than after
  // librdkafka's metadata propagation time.
  std::shared_ptr<Producer> Build(bool statistics = false) {
    Settings settings = ProducerSettings("test-producer");
    settings.emplace_back("topic.metadata.propagation.max.ms", "10");
    settings.emplace_back("topic.metadata.refresh.interval.ms", "100");
    if (statistics) settings.push_back(kStateStatistics);
    auto [p, err] = Producer::New({kafka_.Bootstrap()}, settings);
    EXPECT_FALSE(err) << errors::Text(err);
    return p;
  }
  // Produces one record and waits for its outcome.
  errors::Error ProduceOne(Producer& p, Record r) {
    std::promise<errors::Error> told;
    p.Produce(std::move(r), [&](errors::Error err) { told.set_value(std::move(err)); });
    auto f = told.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }

  testutil::LogCapture logs_;
  MockKafka kafka_;
};

TEST_F(ProducerTest, RecordsLandWithKeyValueAndHeaders) {
  rd_kafka_mock_topic_create(kafka_.Cluster(), kLetters.c_str(), 3, 1);
  auto p = Build();
  const std::string binary("\x00\xff{\"a\"", 6);
  EXPECT_FALSE(ProduceOne(*p, Record{kLetters,
                                     std::string("file-7"),
                                     binary,
                                     {{"varnix.reason", "decode"}, {"varnix.index", ""}}}));
  EXPECT_FALSE(ProduceOne(*p, Record{kLetters, std::nullopt, "keyless", {}}));
  EXPECT_FALSE(ProduceOne(*p, Record{kLetters, std::string(), "empty key", {}}));
  EXPECT_EQ(p->InFlight(), 0u);

  auto all = kafka_.ReadAll(kLetters);
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, MockKafka::Read> byValue;
  for (auto& r : all) byValue[r.value] = r;
  ASSERT_EQ(byValue.count(binary), 1u) << "the value's bytes are kept exactly";
  const auto& first = byValue[binary];
  EXPECT_EQ(first.key, "file-7");
  EXPECT_EQ(first.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"varnix.reason", "decode"}, {"varnix.index", ""}}));
  EXPECT_EQ(byValue["keyless"].key, std::nullopt);
  EXPECT_EQ(byValue["empty key"].key, std::string());
}

// Each failure is told to its record's owner, and the producer stays usable afterwards.
TEST_F(ProducerTest, FailuresAreToldPerRecord) {
  auto p = Build();
  // The cluster answers that there is no such topic (the mock broker would otherwise make it).
  rd_kafka_mock_topic_set_error(kafka_.Cluster(), kLetters.c_str(),
                                RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  errors::Error err = ProduceOne(*p, Record{kLetters, std::nullopt, "v", {}});
  ASSERT_TRUE(err);
  EXPECT_NE(errors::Text(err).find("nknown topic"), std::string::npos) << errors::Text(err);

  // The topic comes back: a record sent again lands once the client has seen it.
  rd_kafka_mock_topic_set_error(kafka_.Cluster(), kLetters.c_str(), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_mock_topic_create(kafka_.Cluster(), kLetters.c_str(), 1, 1);
  ASSERT_TRUE(testutil::Eventually([&] {
    return !ProduceOne(*p, Record{kLetters, std::nullopt, "v", {}});
  }));

  // The broker refuses the write.
  rd_kafka_mock_push_request_errors(kafka_.Cluster(), kProduceApi, 1,
                                    RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  err = ProduceOne(*p, Record{kLetters, std::nullopt, "refused", {}});
  ASSERT_TRUE(err);
  EXPECT_NE(errors::Text(err).find("too large"), std::string::npos) << errors::Text(err);

  err = ProduceOne(*p, Record{kLetters, std::nullopt, "after", {}});
  EXPECT_FALSE(err) << errors::Text(err);
  auto all = kafka_.ReadAll(kLetters);
  std::multiset<std::string> values;
  for (const auto& r : all) values.insert(r.value);
  EXPECT_EQ(values, (std::multiset<std::string>{"v", "after"}));
}

// Records still on their way when the producer goes are told they failed.
TEST_F(ProducerTest, GoingAwayTellsWhatWasOnItsWay) {
  rd_kafka_mock_topic_create(kafka_.Cluster(), kLetters.c_str(), 1, 1);
  auto p = Build();
  rd_kafka_mock_broker_set_down(kafka_.Cluster(), 1);
  std::promise<errors::Error> told;
  p->Produce(Record{kLetters, std::nullopt, "v", {}},
             [&](errors::Error err) { told.set_value(std::move(err)); });
  p.reset();
  auto f = told.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(ProducerTest, CheckWritable) {
  rd_kafka_mock_topic_create(kafka_.Cluster(), kLetters.c_str(), 1, 1);
  auto p = Build(/*statistics=*/true);
  EXPECT_FALSE(p->CheckWritable(kLetters, std::chrono::seconds(20)));
  const errors::Error missing = p->CheckWritable("NoSuchTopic", std::chrono::seconds(20));
  ASSERT_TRUE(missing);
  EXPECT_EQ(errors::Text(missing), "the topic NoSuchTopic does not exist");
  // Nothing was written, and asking did not create the topic.
  EXPECT_TRUE(kafka_.ReadAll(kLetters).empty());
  EXPECT_TRUE(p->CheckWritable("NoSuchTopic", std::chrono::seconds(20)));

  // Nobody answers.
  auto [closed, err] = Producer::New({testutil::ClosedAddress()}, [] {
    Settings s = ProducerSettings("test-producer");
    s.push_back(kStateStatistics);
    return s;
  }());
  ASSERT_FALSE(err);
  EXPECT_TRUE(closed->CheckWritable(kLetters, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace varnix::mq
