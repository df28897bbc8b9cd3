// Refused messages through the handler to the dead-letter topic: the OpenSearch stand-in over
// HTTP as the store, librdkafka's mock cluster as Kafka. Each refusal lands as one record with
// the message's bytes and its headers, and the message's offset is committed only after it.
#include "reporting/varnix/data/deadletters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "reporting/varnix/data/testing/handler_fixture.h"
#include "shared/mq/testing/mq_testing.h"

namespace varnix::data {
namespace {

using namespace std::chrono_literals;
using mq::testutil::Eventually;
using mq::testutil::MockKafka;

const std::string kLetters = "ReportingEvents.deadletters";
constexpr int16_t kProduceApi = 0;  // the Kafka protocol's number of the Produce request

class DeadLetterTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    rd_kafka_mock_topic_create(kafka.Cluster(), kLetters.c_str(), 1, 1);
    mq::Settings settings = mq::ProducerSettings("test-dead-letters");
    // librdkafka's own waits for topic metadata, shortened: they do not follow the test clock.
    settings.emplace_back("topic.metadata.propagation.max.ms", "10");
    settings.emplace_back("topic.metadata.refresh.interval.ms", "100");
    auto [producer, err] = mq::Producer::New({kafka.Bootstrap()}, settings);
    ASSERT_FALSE(err) << errors::Text(err);
    letters = std::make_shared<DeadLetters>(h->StoreLoop(), producer, kLetters, "9.8.7");
    h->SetDeadLetters(letters);
  }
  void TearDown() override {
    h.reset();
    letters.reset();
    HandlerTest::TearDown();
  }

  errors::Error Read(std::string value, int64_t offset, std::optional<std::string> key = {}) {
    mq::Message m;
    m.Value = std::move(value);
    m.Offset = offset;
    m.Topic = "ReportingEvents";
    m.HasKey = key.has_value();
    m.Key = key.value_or("");
    return h->HandleEvent(m);
  }
  // Waits until no letter is on its way, then commits what may be.
  void LettersSettled() {
    ASSERT_TRUE(Eventually([&] { return letters->Pending() == 0; }));
    h->CommitTracked();
  }
  bool Committed(int64_t offset) {
    for (int64_t o : committer->Offsets()) {
      if (o >= offset) return true;
    }
    return false;
  }

  MockKafka kafka;
  std::shared_ptr<DeadLetters> letters;
};

// One case per refusal class: what the store (or the decoder) does, the message, and the headers
// its record must carry.
TEST_F(DeadLetterTest, EachRefusalLandsOnceBeforeItsOffsetIsCommitted) {
  struct Case {
    std::string name;
    std::function<void(standin::OpenSearchStandin&)> fault;
    std::string value;
    std::optional<std::string> key;
    bool handlerFails;  // the handler itself refuses the message
    std::map<std::string, std::string> headers;
    std::vector<std::string> absent;  // headers that must not be there
  };
  const std::string upload = Ev::Upload("f1");
  const std::vector<Case> cases = {
      {"an item the store refuses for good",
       [](auto& os) { os.FailNextBulkItems(1, 400, "mapper_parsing_exception"); },
       upload,
       "f1",
       false,
       {{"varnix.reason", "item_refused"},
        {"varnix.error.type", "mapper_parsing_exception"},
        {"varnix.index", "reporting_fileinfo"},
        {"varnix.document.id", "f1"}},
       {}},
      {"an undecodable message",
       nullptr,
       "{\"file_id\": ",
       std::nullopt,
       true,
       {{"varnix.reason", "decode"}, {"varnix.error.type", "syntax_error"}},
       {"varnix.index", "varnix.document.id"}},
      {"a record without an id",
       nullptr,
       Ev::Upload(""),
       "k",
       true,
       {{"varnix.reason", "missing_id"},
        {"varnix.error.type", ""},
        {"varnix.error.reason",
         "FileEvent without \"file_id\": the event cannot be stored, its document id is empty"},
        {"varnix.index", "reporting_fileinfo"}},
       {"varnix.document.id"}},
      {"an update refused alone after its request was split",
       [](auto& os) { os.FailBulkRequests(2, 400, R"({"error":"bad","status":400})"); },
       upload,
       std::nullopt,
       false,
       {{"varnix.reason", "request_refused"},
        {"varnix.index", "reporting_fileinfo"},
        {"varnix.document.id", "f1"}},
       {}},
  };
  int64_t offset = 100;
  size_t landed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) c.fault(os);
    offset += 10;
    const int64_t own = offset;
    errors::Error err = Read(c.value, own, c.key);
    EXPECT_EQ(static_cast<bool>(err), c.handlerFails) << errors::Text(err);
    if (!c.handlerFails) {
      // A second message in the same batch: the split needs two, and it must land normally.
      ASSERT_FALSE(Read(Ev::Upload("f2-" + std::to_string(own)), own + 1));
      // The flush tells the refusal as its error.
      Settle();
      EXPECT_FALSE(analytics::FlushOnce(h->FileBulkHandler).ok());
      Settle();
      (void)analytics::FlushOnce(h->TierBulkHandler);
    }
    LettersSettled();
    EXPECT_TRUE(Committed(own)) << "offset " << own << " committed once its letter landed";
    auto all = kafka.ReadAll(kLetters);
    ASSERT_EQ(all.size(), ++landed) << "exactly one record per refused message";
    const auto& r = all.back();
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.Header("varnix.source.topic"), "ReportingEvents");
    EXPECT_EQ(r.Header("varnix.source.partition"), "0");
    EXPECT_EQ(r.Header("varnix.source.offset"), std::to_string(own));
    EXPECT_EQ(r.Header("varnix.version"), "9.8.7");
    ASSERT_TRUE(r.Header("varnix.time"));
    EXPECT_EQ(r.Header("varnix.time")->size(), std::string("2026-12-18T05:01:02.345Z").size());
    EXPECT_TRUE(r.Header("varnix.error.reason")) << "always present, empty or not";
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.Header(name), value) << name;
    for (const auto& name : c.absent) EXPECT_EQ(r.Header(name), std::nullopt) << name;
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) {
      EXPECT_TRUE(names.insert(name).second) << name << " repeated";
    }
    os.ClearFaults();
  }
  EXPECT_EQ(logs.CountContaining("error", "error in topic ReportingEvents handler\n"), 2)
      << "the tracker's line for the two store refusals (the consumer writes the others)";
}

// A letter that cannot be written holds its offset, logs why and is tried again after the
// batchers' pauses; once the topic can be written, it lands once and the commit passes.
TEST_F(DeadLetterTest, AnUnwritableLetterHoldsTheCommitUntilItLands) {
  struct Case {
    std::string name;
    std::function<void(MockKafka&)> breakIt;
    std::function<void(MockKafka&)> mend;
  };
  const std::vector<Case> cases = {
      {"the topic is missing",
       [](MockKafka& k) {
         rd_kafka_mock_topic_set_error(k.Cluster(), kLetters.c_str(),
                                       RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
       },
       [](MockKafka& k) {
         rd_kafka_mock_topic_set_error(k.Cluster(), kLetters.c_str(), RD_KAFKA_RESP_ERR_NO_ERROR);
       }},
      {"the broker refuses the record",
       [](MockKafka& k) {
         rd_kafka_mock_push_request_errors(k.Cluster(), kProduceApi, 1,
                                           RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
       },
       nullptr},
  };
  int64_t offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    const size_t before = kafka.ReadAll(kLetters).size();
    c.breakIt(kafka);
    offset += 10;
    const std::string bad = "not json " + std::to_string(offset);
    ASSERT_TRUE(Read(bad, offset));
    ASSERT_FALSE(Read(Ev::Job(offset, "done", 1), offset + 1));
    // The first attempt failed: the letter pauses on the store's loop.
    ASSERT_TRUE(WaitForStorePause());
    const std::string line =
        "dead letter for ReportingEvents/0@" + std::to_string(offset) + " not written: ";
    EXPECT_EQ(logs.CountContaining("error", line), 1);
    EXPECT_EQ(logs.CountContaining("error", ", trying again in 1s"), 1);
    h->CommitTracked();
    EXPECT_FALSE(Committed(offset)) << "nothing is committed past an unwritten letter";
    EXPECT_EQ(h->Tracker(0)->Pending(), 2u) << "the letter and the job run still in the batcher";
    // The pending page names the letter as what holds the message.
    const PendingReport report = h->Pending();
    const auto held = std::find_if(report.messages.begin(), report.messages.end(),
                                   [&](const PendingEntry& e) { return e.offset == offset; });
    ASSERT_NE(held, report.messages.end());
    ASSERT_EQ(held->holders.size(), 1u);
    EXPECT_EQ(held->holders[0].holder, "dead letter");
    EXPECT_NE(PendingText(report).find("failures"), std::string::npos) << PendingText(report);
    if (c.mend) c.mend(kafka);
    // Tried again after each pause until it lands.
    ASSERT_TRUE(Eventually([&] {
      if (letters->Pending() == 0) return true;
      if (h->StoreLoop().Sleeping() > kLoopSleeps) clock.Advance(30s);
      return false;
    }));
    FlushBoth();
    h->CommitTracked();
    EXPECT_TRUE(Committed(offset + 1));
    auto all = kafka.ReadAll(kLetters);
    ASSERT_EQ(all.size(), before + 1) << "nothing lost, nothing twice";
    EXPECT_EQ(all.back().value, bad);
  }
}

// A partition taken away while its letter cannot be written: the letter gives up and its
// message stays pending, to be read again by the partition's next owner.
TEST_F(DeadLetterTest, AFencedLetterGivesUpAndItsMessageIsNotCommitted) {
  rd_kafka_mock_topic_set_error(kafka.Cluster(), kLetters.c_str(),
                                RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  ASSERT_TRUE(Read("{", 5));
  ASSERT_TRUE(WaitForStorePause());
  auto tracker = h->Tracker(0);
  h->ReleaseAll();
  ASSERT_TRUE(Eventually([&] { return letters->Pending() == 0; }));
  EXPECT_EQ(tracker->Lost(), 1u);
  EXPECT_EQ(tracker->Position(), std::nullopt);
  h->CommitTracked();
  EXPECT_TRUE(committer->Offsets().empty());
}

}  // namespace
}  // namespace varnix::data
