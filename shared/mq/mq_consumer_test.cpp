// The consumer against a Kafka broker (librdkafka's mock cluster over loopback): start
// positions, the message loop, marks and commits, and the orderly close.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>

#include "shared/mq/init.h"
#include "shared/mq/testing/mq_testing.h"

namespace varnix::mq {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::kTopic;
using testutil::LogCapture;
using testutil::MockKafka;
using testutil::StoreValues;

// What a handler saw, safe to read from the test.
class Seen {
 public:
  void Add(const Message& m) {
    std::lock_guard lock(mu_);
    messages_.push_back(m);
  }
  std::vector<Message> All() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  std::vector<int64_t> Offsets() {
    std::vector<int64_t> out;
    for (const auto& m : All()) out.push_back(m.Offset);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
};

class ConsumerTest : public ::testing::Test {
 protected:
  ConsumerTest() : store_({{"kafkauri", kafka_.Bootstrap()}, {"kafkasecuremode", "no"}}) {}

  // The consumer as the service builds it.
  std::shared_ptr<Consumer> Build(std::vector<ConsumerOption> options = {ManageOffset("varnix"),
                                                                         Manual}) {
    auto [c, err] = NewConsumer(kTopic, std::move(options));
    EXPECT_FALSE(err) << errors::Text(err);
    return c;
  }

  LogCapture logs_;
  MockKafka kafka_;
  StoreValues store_;
};

TEST_F(ConsumerTest, FirstStartReadsOnlyMessagesProducedAfterwards) {
  kafka_.Produce({"old-0", "old-1", "old-2"});
  auto c = Build();
  ASSERT_TRUE(c->Client && c->Consumer && c->offmanager && c->partoffmanager);
  EXPECT_TRUE(c->manualCommit);
  EXPECT_EQ(c->CurrentOffset(), -1);
  EXPECT_EQ(logs_.Count("debug", "Next offset to consume : -1\n"), 1);

  // Without a handler nothing starts.
  EXPECT_TRUE(errors::IsConst(c->Handle(nullptr), "Empty Message Handler"));
  EXPECT_FALSE(c->Partconsumer);

  Seen seen;
  ASSERT_FALSE(c->Handle([&](const Message& m) {
    seen.Add(m);
    return errors::Error();
  }));
  kafka_.Produce({"new-0", "new-1"});
  ASSERT_TRUE(Eventually([&] { return seen.Size() >= 2; }));
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(c->LoopEnded());

  auto all = seen.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Value, "new-0");
  EXPECT_EQ(all[0].Offset, 3);
  EXPECT_EQ(all[0].Topic, kTopic);
  EXPECT_EQ(all[0].Key, "");
  EXPECT_EQ(all[1].Value, "new-1");
  EXPECT_EQ(all[1].Offset, 4);
  // The handler committed nothing, so nothing reached the group.
  EXPECT_EQ(kafka_.Committed().first, RD_KAFKA_OFFSET_INVALID);
}

TEST_F(ConsumerTest, CommitAndResume) {
  auto first = Build();
  Seen seen;
  std::weak_ptr<Consumer> weak = first;
  ASSERT_FALSE(first->Handle([&](const Message& m) {
    seen.Add(m);
    if (m.Offset == 30) weak.lock()->CommitOffset(m.Offset);
    return errors::Error();
  }));
  kafka_.ProduceN("m", 50);
  ASSERT_TRUE(Eventually([&] { return seen.Size() >= 50; }));
  ASSERT_FALSE(first->Close());
  EXPECT_EQ(first->CurrentOffset(), 30);
  EXPECT_FALSE(first->offmanager);
  EXPECT_FALSE(first->partoffmanager);

  auto [committed, metadata] = kafka_.Committed();
  EXPECT_EQ(committed, 31);
  EXPECT_EQ(metadata, "Next Offset to consume");

  auto second = Build();
  EXPECT_EQ(second->CurrentOffset(), 31);
  EXPECT_EQ(logs_.Count("debug", "Next offset to consume Next Offset to consume: 31\n"), 1);
  Seen again;
  ASSERT_FALSE(second->Handle([&](const Message& m) {
    again.Add(m);
    return errors::Error();
  }));
  ASSERT_TRUE(Eventually([&] { return again.Size() >= 19; }));
  ASSERT_FALSE(second->Close());
  auto offsets = again.Offsets();
  ASSERT_EQ(offsets.size(), 19u);
  EXPECT_EQ(offsets.front(), 31);
  EXPECT_EQ(offsets.back(), 49);
}

TEST_F(ConsumerTest, MarksOnlyGrowAndNothingIsMarkedAfterClose) {
  auto c = Build();
  EXPECT_TRUE(c->CommitOffset(200));
  // Sent as the mark is taken, without a close.
  ASSERT_TRUE(Eventually([&] { return kafka_.Committed().first == 201; }, 10s));
  EXPECT_FALSE(c->CommitOffset(100));
  EXPECT_EQ(c->CurrentOffset(), 100);
  EXPECT_EQ(c->partoffmanager->Mark(), 201);
  EXPECT_TRUE(c->CommitOffset(200));  // the position already stands there

  ASSERT_FALSE(c->Close());
  EXPECT_EQ(kafka_.Committed(), (std::pair<int64_t, std::string>{201, "Next Offset to consume"}));

  EXPECT_FALSE(c->CommitOffset(300));
  EXPECT_EQ(c->CurrentOffset(), 300);
  EXPECT_EQ(kafka_.Committed().first, 201);
  // A second close finds the client closed.
  EXPECT_TRUE(c->Close());
}

TEST_F(ConsumerTest, CommitWithoutOffsetManagerTakesNoMark) {
  auto c = Build({Manual});
  EXPECT_FALSE(c->CommitOffset(5));
  EXPECT_EQ(c->CurrentOffset(), 5);
  ASSERT_FALSE(c->Close());
}

TEST_F(ConsumerTest, StoredPositionBeyondNewestStartsAtNewest) {
  kafka_.ProduceN("m", 5);
  kafka_.Commit(1000, "Next Offset to consume");
  auto c = Build();
  EXPECT_EQ(c->CurrentOffset(), 1000);
  Seen seen;
  ASSERT_FALSE(c->Handle([&](const Message& m) {
    seen.Add(m);
    return errors::Error();
  }));
  EXPECT_EQ(c->Partconsumer->StartOffset(), 5);
  // Without an owner's hook the group's position is moved back all the same.
  EXPECT_EQ(kafka_.Committed().first, 5);
  kafka_.Produce({"after"});
  ASSERT_TRUE(Eventually([&] { return seen.Size() >= 1; }));
  ASSERT_FALSE(c->Close());
  auto all = seen.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Offset, 5);
  EXPECT_EQ(all[0].Value, "after");
}

// The topic was re-created or truncated behind the group's back: the stored position (1000) lies
// beyond the newest offset (5).
class BeyondNewestTest : public ConsumerTest {
 protected:
  void SetUp() override {
    kafka_.ProduceN("m", 5);
    kafka_.Commit(1000, "Next Offset to consume");
  }

  // Builds a consumer whose hook records what it was told and answers `answer`.
  std::shared_ptr<Consumer> BuildWithHook(errors::Error answer = nullptr) {
    auto c = Build();
    c->OnPartitionStart = [this, answer](const PartitionStart& s) {
      std::lock_guard lock(mu_);
      told_.push_back(Starts(s));
      return answer;
    };
    return c;
  }
  // What the hook was told, as "partition: committed -> start (newest N)".
  static std::string Starts(const PartitionStart& s) {
    return std::to_string(s.partition) + ": " + std::to_string(s.committed) + " -> " +
           std::to_string(s.start) + " (newest " + std::to_string(s.newest) + ")" +
           (s.AtCommitted() ? " at committed" : "") + (s.BeyondNewest() ? " beyond newest" : "");
  }
  std::vector<std::string> Told() {
    std::lock_guard lock(mu_);
    return told_;
  }

  std::mutex mu_;
  std::vector<std::string> told_;
};

TEST_F(BeyondNewestTest, StartsAtNewestAndLaterCommitsReachTheGroup) {
  auto c = BuildWithHook();
  EXPECT_EQ(c->CurrentOffset(), 1000);
  Seen seen;
  std::weak_ptr<Consumer> weak = c;
  std::atomic<int> taken{0};
  ASSERT_FALSE(c->Handle([&](const Message& m) {
    seen.Add(m);
    if (weak.lock()->CommitOffset(m.Offset)) ++taken;
    return errors::Error();
  }));
  EXPECT_EQ(Told(), (std::vector<std::string>{"0: 1000 -> 5 (newest 5) beyond newest"}));
  EXPECT_EQ(c->Partconsumer->StartOffset(), 5);
  EXPECT_EQ(logs_.Count("error",
                        "Offset 1000 of topic ReportingEvents is out of range (oldest retained 0, "
                        "newest 5): consuming from offset 5"),
            1);
  // The group's position was moved back before the first message came.
  EXPECT_EQ(kafka_.Committed(), (std::pair<int64_t, std::string>{5, "Next Offset to consume"}));

  kafka_.Produce({"after-0", "after-1", "after-2"});
  ASSERT_TRUE(Eventually([&] { return seen.Size() >= 3; }));
  EXPECT_EQ(taken.load(), 3);
  ASSERT_TRUE(Eventually([&] { return kafka_.Committed().first == 8; }, 10s));
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(seen.Offsets(), (std::vector<int64_t>{5, 6, 7}));
  EXPECT_EQ(kafka_.Committed().first, 8);

  // The next consumer starts where the first one committed, and is told so.
  kafka_.Produce({"later"});
  auto second = BuildWithHook();
  EXPECT_EQ(second->CurrentOffset(), 8);
  Seen again;
  ASSERT_FALSE(second->Handle([&](const Message& m) {
    again.Add(m);
    return errors::Error();
  }));
  ASSERT_TRUE(Eventually([&] { return again.Size() >= 1; }));
  ASSERT_FALSE(second->Close());
  EXPECT_EQ(again.Offsets(), (std::vector<int64_t>{8}));
  EXPECT_EQ(again.All()[0].Value, "later");
  EXPECT_EQ(Told(), (std::vector<std::string>{"0: 1000 -> 5 (newest 5) beyond newest",
                                              "0: 8 -> 8 (newest 9) at committed"}));
}

// The position is moved back even when nothing is consumed before the close.
TEST_F(BeyondNewestTest, CloseRightAfterTheStartKeepsTheNewPosition) {
  auto c = BuildWithHook();
  ASSERT_FALSE(c->Handle([](const Message&) { return errors::Error(); }));
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(kafka_.Committed().first, 5);
}

TEST_F(BeyondNewestTest, RefusingHookStartsNothingAndKeepsTheStoredPosition) {
  const errors::Error refusal = errors::New("no generation");
  auto c = BuildWithHook(refusal);
  Seen seen;
  EXPECT_EQ(c->Handle([&](const Message& m) {
    seen.Add(m);
    return errors::Error();
  }),
            refusal);
  EXPECT_EQ(Told(), (std::vector<std::string>{"0: 1000 -> 5 (newest 5) beyond newest"}));
  EXPECT_FALSE(c->Partconsumer);
  EXPECT_EQ(c->partoffmanager->Mark(), 1000);
  EXPECT_TRUE(logs_.Starting("error", "Offset 1000 of topic").empty());
  kafka_.Produce({"unread"});
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(seen.Size(), 0u);
  EXPECT_EQ(kafka_.Committed().first, 1000);
}

TEST_F(ConsumerTest, StoredPositionBelowOldestStartsAtOldest) {
  // The broker keeps only the newest few megabytes of the partition: the first messages go.
  const std::string big(100 * 1024, 'x');
  for (int i = 0; i < 100; ++i) kafka_.Produce({std::to_string(i) + big});
  kafka_.Commit(3, "Next Offset to consume");
  auto c = Build();
  std::vector<PartitionStart> told;
  c->OnPartitionStart = [&](const PartitionStart& s) {
    told.push_back(s);
    return errors::Error();
  };
  Seen seen;
  ASSERT_FALSE(c->Handle([&](const Message& m) {
    seen.Add(m);
    return errors::Error();
  }));
  const int64_t oldest = c->Partconsumer->StartOffset();
  ASSERT_GT(oldest, 3) << "the broker kept everything; the test needs more data";
  ASSERT_LT(oldest, 100);
  // Every message still on the topic is read, from the oldest on.
  ASSERT_TRUE(Eventually([&] { return seen.Size() >= static_cast<size_t>(100 - oldest); }));
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(seen.All().front().Offset, oldest);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].committed, 3);
  EXPECT_EQ(told[0].start, oldest);
  EXPECT_FALSE(told[0].AtCommitted());
  EXPECT_FALSE(told[0].BeyondNewest());
  // Nothing was committed, so the group keeps its position until the handler commits.
  EXPECT_EQ(kafka_.Committed().first, 3);
  EXPECT_EQ(logs_.Count("error",
                        "Offset 3 of topic ReportingEvents is out of range (oldest "
                        "retained " +
                            std::to_string(oldest) + ", newest 100): consuming from offset " +
                            std::to_string(oldest)),
            1);
}

TEST_F(ConsumerTest, WithoutManualTheLoopMarksHandledMessages) {
  auto c = Build({ManageOffset("varnix")});
  EXPECT_FALSE(c->manualCommit);
  Seen seen;
  ASSERT_FALSE(c->Handle([&](const Message& m) {
    seen.Add(m);
    return m.Offset == 7 ? errors::New("handler failed") : errors::Error();
  }));
  kafka_.ProduceN("m", 9);  // offsets 0 to 8
  ASSERT_TRUE(Eventually([&] { return seen.Size() >= 9; }));
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(seen.Offsets(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(c->CurrentOffset(), 8);
  EXPECT_EQ(kafka_.Committed().first, 9);
  EXPECT_EQ(logs_.Count("error", "error in topic ReportingEvents handler\n"), 1);
}

TEST_F(ConsumerTest, ManualConsumerMarksOnlyThroughCommitOffset) {
  auto c = Build();
  Seen seen;
  ASSERT_FALSE(c->Handle([&](const Message& m) {
    seen.Add(m);
    return errors::Error();
  }));
  kafka_.ProduceN("m", 3);
  ASSERT_TRUE(Eventually([&] { return seen.Size() >= 3; }));
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(kafka_.Committed().first, RD_KAFKA_OFFSET_INVALID);
  EXPECT_EQ(c->CurrentOffset(), -1);
}

// Close while the handler is busy: the handler finishes, no further message is handed over, and
// Close returns only after the loop has ended, so the next consumer's handler never runs at the
// same time as the old one's.
TEST_F(ConsumerTest, CloseWaitsForBusyHandlerAndLoopsNeverOverlap) {
  std::atomic<int> inHandler{0}, maxInHandler{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Seen seen;
  auto handler = [&](const Message& m) {
    int now = ++inHandler;
    int prev = maxInHandler.load();
    while (now > prev && !maxInHandler.compare_exchange_weak(prev, now)) {
    }
    seen.Add(m);
    if (m.Offset == 0) {
      entered.set_value();
      released.wait();
    }
    --inHandler;
    return errors::Error();
  };

  auto first = Build();
  ASSERT_FALSE(first->Handle(handler));
  kafka_.ProduceN("m", 5);
  entered.get_future().wait();

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(first->Close());
    closed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closed.load());
  EXPECT_FALSE(first->LoopEnded());
  release.set_value();
  closer.join();
  EXPECT_TRUE(first->LoopEnded());
  EXPECT_EQ(inHandler.load(), 0);
  // Messages 1 to 4 were fetched but never handed over once Close had begun.
  EXPECT_EQ(seen.Offsets(), (std::vector<int64_t>{0}));

  auto second = Build();
  ASSERT_FALSE(second->Handle(handler));
  kafka_.ProduceN("n", 3);
  ASSERT_TRUE(Eventually([&] { return seen.Size() >= 4; }));
  ASSERT_FALSE(second->Close());
  EXPECT_EQ(maxInHandler.load(), 1);
  EXPECT_EQ(seen.Offsets(), (std::vector<int64_t>{0, 5, 6, 7}));
}

// A consumer let go of without Close still owns its message loop: the last reference going
// stops the loop and waits for it, and the loop keeps nothing of the consumer alive.
TEST_F(ConsumerTest, LettingGoOfTheConsumerStopsAndJoinsItsLoop) {
  auto c = Build();
  auto handlerState = std::make_shared<Seen>();
  ASSERT_FALSE(c->Handle([seen = handlerState](const Message& m) {
    seen->Add(m);
    return errors::Error();
  }));
  kafka_.ProduceN("m", 3);
  ASSERT_TRUE(Eventually([&] { return handlerState->Size() >= 3; }));
  std::weak_ptr<Consumer> weak = c;
  c.reset();
  EXPECT_TRUE(weak.expired()) << "the loop held the consumer";
  // The loop's handler went with its task: the task had ended when the destructor returned.
  EXPECT_EQ(handlerState.use_count(), 1);
}

TEST_F(ConsumerTest, ManageOffsetFailureStopsTheOptions) {
  // The coordinator refuses the group's offset fetch.
  rd_kafka_mock_push_request_errors(kafka_.Cluster(), 9 /* OffsetFetch */, 1,
                                    RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  auto [c, err] = NewConsumer(kTopic, {ManageOffset("varnix"), Manual});
  ASSERT_TRUE(err);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Client);
  EXPECT_TRUE(c->offmanager);
  EXPECT_FALSE(c->partoffmanager);
  EXPECT_FALSE(c->manualCommit);
  EXPECT_EQ(logs_.Count("error",
                        "Error while initializing partition offset manager for topic "
                        "ReportingEvents, " +
                            err->Error() + "\n"),
            1);
  EXPECT_EQ(logs_.Count("error",
                        "Error while initializing new Kafka consumer with custom "
                        "options, " +
                            err->Error() + "\n"),
            1);
}

TEST_F(ConsumerTest, ConsumerErrorsAreLoggedAndTheLoopGoesOn) {
  auto c = Build();
  Seen seen;
  ASSERT_FALSE(c->Handle([&](const Message& m) {
    seen.Add(m);
    return errors::Error();
  }));
  // The broker fails for a while: the client reports the lost connection as a consumer error.
  rd_kafka_mock_broker_set_down(kafka_.Cluster(), 1);

  ASSERT_TRUE(Eventually([&] {
    return !logs_.Starting("error", "Partition consumer error in topic ReportingEvents, ").empty();
  }));
  rd_kafka_mock_broker_set_up(kafka_.Cluster(), 1);
  kafka_.Produce({"after-outage"});
  ASSERT_TRUE(Eventually([&] { return seen.Size() >= 1; }, 30s));
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(seen.All()[0].Value, "after-outage");
}

// The offset manager on its own, against the broker: what reaches the group, and in which order.
class OffsetManagerTest : public ::testing::Test {
 protected:
  static constexpr int32_t kBroker = 1;           // the mock cluster's only broker
  static constexpr int16_t kOffsetCommitApi = 8;  // OffsetCommit in the Kafka protocol

  // A manager of the group "varnix" committing partition 0; with `member`, on the handle of a
  // client made a member of the group, as a consumer of the group has it.
  void Manage(bool member = false) {
    Settings settings = ClientSettingsFor(kTopic);
    if (member) {
      for (auto& kv : GroupSettings()) settings.push_back(kv);
    }
    auto [client, err] =
        Client::Connect({kafka_.Bootstrap()}, settings, member ? "varnix" : std::string());
    ASSERT_FALSE(err) << errors::Text(err);
    client_ = client;
    std::tie(om_, err) = OffsetManager::New("varnix", client_);
    ASSERT_FALSE(err) << errors::Text(err);
    std::tie(pom_, err) = om_->ManagePartition(kTopic, 0);
    ASSERT_FALSE(err) << errors::Text(err);
  }
  void TearDown() override {
    if (om_) {
      EXPECT_FALSE(om_->Close());
    }
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
  }

  // The coordinator's next `n` answers to commits: `err` (none for a commit taken), each sent
  // `rttMs` after the request arrived.
  void NextCommitAnswers(rd_kafka_resp_err_t err, int rttMs, size_t n = 1) {
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(rd_kafka_mock_broker_push_request_error_rtts(kafka_.Cluster(), kBroker,
                                                             kOffsetCommitApi, 1, err, rttMs),
                RD_KAFKA_RESP_ERR_NO_ERROR);
    }
  }
  // True once every answer set by NextCommitAnswers was given to an arrived commit.
  bool AnswersTaken() {
    size_t left = 0;
    rd_kafka_mock_broker_error_stack_cnt(kafka_.Cluster(), kBroker, kOffsetCommitApi, &left);
    return left == 0;
  }

  LogCapture logs_;
  MockKafka kafka_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<OffsetManager> om_;
  std::shared_ptr<PartitionOffsetManager> pom_;
};

// The owner's commit tick carries position 10 and the coordinator cannot take it yet; while
// librdkafka waits to send it again, the partition is let go of at position 20. The later
// position must stay: a commit is sent only once the one before it was answered.
TEST_F(OffsetManagerTest, AnOlderPositionNeverLandsAfterANewerOne) {
  const struct {
    const char* name;
    rd_kafka_resp_err_t answer;  // a refusal librdkafka sends the commit again after
  } cases[] = {
      {"coordinator loading", RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS},
      {"request timed out", RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT},
  };
  static std::atomic<int> taken;  // commits the broker took
  SetCommitObserver([](int32_t, int64_t) { ++taken; });
  Manage();
  int64_t position = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    taken = 0;
    NextCommitAnswers(c.answer, 1000);
    ASSERT_TRUE(pom_->MarkOffset(position + 10, kOffsetMetadata));
    om_->Tick();  // the owner's commit tick
    // The tick sent position + 10 and the broker refused it (the refusal is on its way back).
    ASSERT_TRUE(Eventually([&] { return AnswersTaken(); }));
    ASSERT_TRUE(pom_->MarkOffset(position + 20, kOffsetMetadata));
    EXPECT_FALSE(om_->Release(pom_, true));
    // Both commits went through in the end; what the group holds is the newer position.
    ASSERT_TRUE(Eventually([&] { return taken.load() == 2; }));
    EXPECT_EQ(kafka_.Committed().first, position + 20);
    position += 20;
    std::tie(pom_, std::ignore) = om_->ManagePartition(kTopic, 0);
    ASSERT_TRUE(pom_);
    EXPECT_EQ(pom_->NextOffset().first, position);
  }
  SetCommitObserver(nullptr);
}

// A group member's commit refused because the group rebalances holds the owner's commit ticks
// until the member is told its assignment, and no longer: what was held back goes out as the
// assignment is taken, and so does a commit whose refusal was still travelling then (that
// rebalance has ended for the member).
TEST_F(OffsetManagerTest, ARefusalForARebalanceHoldsCommitsUntilTheNextAssignment) {
  const struct {
    const char* name;
    rd_kafka_resp_err_t refusal;
    int rttMs;  // how long the refusal travels back
  } cases[] = {
      {"refused before the assignment", RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS, 0},
      {"refusal travelling at the assignment", RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS, 1000},
      {"refused as from an old generation", RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION, 0},
  };
  Manage(/*member=*/true);
  int64_t position = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = "Error while committing offset for topic ReportingEvents, " +
                                errors::Text(errors::New(rd_kafka_err2str(c.refusal))) + "\n";
    const int refusalsBefore = logs_.Count("error", refused);
    NextCommitAnswers(c.refusal, c.rttMs);
    position += 10;
    ASSERT_TRUE(pom_->MarkOffset(position, kOffsetMetadata));
    om_->Tick();  // the owner's commit tick sends it
    if (c.rttMs == 0) {
      // The owner ticks on; a tick settles the refusal once it has come back.
      ASSERT_TRUE(Eventually([&] {
        om_->Tick();
        return logs_.Count("error", refused) > refusalsBefore;
      }));
      // Held: further ticks send nothing until the assignment.
      om_->Tick();
    } else {
      ASSERT_TRUE(Eventually([&] { return AnswersTaken(); }));
    }
    om_->RebalanceDone();  // as the rebalance hook does when it is told the assignment
    EXPECT_EQ(kafka_.Committed().first, position);
    // Nothing is held any more: the next mark goes out with the owner's next tick.
    position += 10;
    ASSERT_TRUE(pom_->MarkOffset(position, kOffsetMetadata));
    EXPECT_TRUE(Eventually(
        [&] {
          om_->Tick();
          return kafka_.Committed().first == position;
        },
        10s));
  }
}

// Each entry of the list goes to the client as it is: a dead first broker and a second entry
// after a comma and a blank still connect through the second.
TEST(BrokerList, DeadFirstBrokerAndBlankAfterComma) {
  LogCapture logs;
  MockKafka kafka;
  StoreValues store({{"kafkauri", testutil::ClosedAddress() + ", " + kafka.Bootstrap()},
                     {"kafkasecuremode", "no"}});
  auto [c, err] = NewConsumer(kTopic, {ManageOffset("varnix"), Manual});
  ASSERT_FALSE(err) << errors::Text(err);
  EXPECT_EQ(c->Client->Brokers().size(), 2u);
  EXPECT_EQ(c->Client->Brokers()[1], " " + kafka.Bootstrap());
  EXPECT_FALSE(c->Close());
}

// The broker stops accepting the position while consuming (here: the client is moved past the
// partition's end behind the consumer's back): the partition consumer stops, the loop logs the
// closed queue and ends by itself, and the consumer stays open until it is closed.
TEST_F(ConsumerTest, LoopEndsWhenThePartitionConsumerStopsOnItsOwn) {
  auto c = Build();
  Seen seen;
  ASSERT_FALSE(c->Handle([&](const Message& m) {
    seen.Add(m);
    return errors::Error();
  }));
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, kTopic.c_str(), 0)->offset = 1000;
  ASSERT_EQ(rd_kafka_assign(c->Client->Handle(), list), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(list);

  ASSERT_TRUE(Eventually([&] { return c->LoopEnded(); }));
  EXPECT_EQ(logs_.Starting("error", "Partition consumer error in topic ReportingEvents, ").size(),
            1u);
  EXPECT_EQ(logs_.Count("error", "Partition consumer message channel closed.\n"), 1);
  EXPECT_FALSE(c->Client->Closed());
  kafka_.Produce({"unread"});
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(c->Client->Closed());
  EXPECT_EQ(seen.Size(), 0u);
}

// With TLS on, the client speaks TLS to the broker: a plaintext broker never completes the
// handshake, so no attempt connects.
class TlsTest : public ConsumerTest {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("mq-tls-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "certs/rootCAs");
    std::filesystem::current_path(dir_);
    int rc = std::system(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout certs/serverkey.pem -out certs/servercert.pem -subj /CN=localhost -days 1 "
        ">/dev/null 2>&1 && cp certs/servercert.pem certs/rootCAs/SSCert.pem");
    ASSERT_EQ(rc, 0) << "openssl could not make a test certificate";
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_, dir_;
};

TEST_F(TlsTest, SecureModeSpeaksTls) {
  StoreValues secure({{"kafkauri", kafka_.Bootstrap()}, {"kafkasecuremode", "yes"}});
  testutil::RecordingClock clock;
  clk::ScopedClock scoped(clock);
  auto [c, err] = NewConsumer(kTopic, {ManageOffset("varnix"), Manual});
  ASSERT_TRUE(err);
  EXPECT_FALSE(c->Client);
  EXPECT_NE(err->Error().find("SSL"), std::string::npos) << err->Error();
  EXPECT_EQ(logs_.Starting("error", "Error while initializing TLS").size(), 0u);
}

}  // namespace
}  // namespace varnix::mq

namespace varnix::mq {
namespace {

// Several partitions: read by hand from a list, or shared out by the group's coordinator.
class PartitionsTest : public ::testing::Test {
 protected:
  static constexpr int kPartitions = 4;

  explicit PartitionsTest(std::string setting = "group")
      : kafka_(kPartitions),
        store_({{"kafkauri", kafka_.Bootstrap()},
                {"kafkasecuremode", "no"},
                {"kafkapartitions", setting}}) {
    // Every partition starts at its beginning.
    for (int p = 0; p < kPartitions; ++p) kafka_.Commit(0, std::string(kOffsetMetadata), p);
  }
  // Consumers a failed assertion left running are closed while what their hooks use is still
  // there.
  void TearDown() override {
    for (const auto& c : started_) (void)c->Close();  // a second close only finds it closed
    if (HasFailure()) {
      for (const auto& l : logs_.Lines()) std::cerr << l;
    }
  }

  // A consumer as the service builds it whose handler records every message and, with
  // `commits`, commits it; `onRevoked` runs when partitions are taken away, before their last
  // commit.
  std::shared_ptr<Consumer> Start(Seen& seen, bool commits = true,
                                  std::function<void()> onRevoked = nullptr) {
    auto [c, err] = NewConsumer(kTopic, {ManageOffset("varnix"), Manual});
    EXPECT_FALSE(err) << errors::Text(err);
    started_.push_back(c);
    std::weak_ptr<Consumer> weak = c;
    c->OnPartitionRevoked = [this, onRevoked](const std::vector<int32_t>& partitions, bool lost) {
      {
        std::lock_guard lock(mu_);
        for (int32_t partition : partitions) revoked_.push_back({partition, lost});
      }
      if (onRevoked) onRevoked();
    };
    EXPECT_FALSE(c->Handle([&seen, weak, commits](const Message& m) {
      seen.Add(m);
      if (auto self = weak.lock(); self && commits) {
        self->CommitPartitionOffset(m.Partition, m.Offset);
      }
      return errors::Error{};
    }));
    return c;
  }
  std::vector<std::pair<int32_t, bool>> Revoked() {
    std::lock_guard lock(mu_);
    return revoked_;
  }
  // True once the group's committed position of every partition is `offset`.
  bool AllCommittedAt(int64_t offset) {
    for (int p = 0; p < kPartitions; ++p) {
      if (kafka_.Committed(p).first != offset) return false;
    }
    return true;
  }

  void ProduceEach(const std::string& prefix, int n) {
    for (int p = 0; p < kPartitions; ++p) kafka_.ProduceN(prefix, n, p);
  }

  // Each message of `seen` by (partition, offset), with how often it was handed over.
  static std::map<std::pair<int32_t, int64_t>, int> Counted(std::initializer_list<Seen*> all) {
    std::map<std::pair<int32_t, int64_t>, int> out;
    for (Seen* s : all) {
      for (const auto& m : s->All()) ++out[{m.Partition, m.Offset}];
    }
    return out;
  }

  LogCapture logs_;
  MockKafka kafka_;
  StoreValues store_;
  std::mutex mu_;
  std::vector<std::pair<int32_t, bool>> revoked_;
  std::vector<std::shared_ptr<Consumer>> started_;
};

// How long a test waits for the group's coordinator to settle an assignment: the mock cluster
// waits up to 9 s for the members of each round, and on a busy machine a member may miss a round
// and start another.
constexpr auto kSettleLimit = 120s;

TEST_F(PartitionsTest, GroupMembersShareThePartitionsAndHandOverAtTheCommittedPosition) {
  Seen first, second;
  auto a = Start(first);
  ASSERT_TRUE(Eventually([&] { return a->Partitions().size() == kPartitions; }, kSettleLimit));
  ProduceEach("a", 5);
  ASSERT_TRUE(Eventually([&] { return first.Size() == 5 * kPartitions; }, 30s));
  // What the first member handled has reached the group before the second one joins.
  ASSERT_TRUE(Eventually([&] { return AllCommittedAt(5); }, 30s));

  // A second member joins: two partitions move, and their new owner starts where the first
  // one's commits left them.
  auto b = Start(second);
  ASSERT_TRUE(Eventually([&] { return a->Partitions().size() == 2 && b->Partitions().size() == 2; },
                         kSettleLimit))
      << a->Partitions().size() << " " << b->Partitions().size();
  {
    std::string told;
    for (const auto& l : logs_.Starting("info", "Partitions ")) told += l + "\n";
    const auto revoked = Revoked();
    ASSERT_EQ(revoked.size(), 2u) << told;
    for (const auto& [partition, lost] : revoked) {
      EXPECT_FALSE(lost);
      EXPECT_EQ(kafka_.Committed(partition).first, 5) << partition;
      EXPECT_EQ(kafka_.Committed(partition).second, kOffsetMetadata);
    }
  }
  ProduceEach("b", 5);
  ASSERT_TRUE(Eventually([&] { return first.Size() + second.Size() == 10 * kPartitions; }, 30s));
  for (const auto& m : second.All()) EXPECT_GE(m.Offset, 5) << m.Partition;
  // Both members' commits follow what they handled within a few seconds, the new owner's too.
  EXPECT_TRUE(Eventually([&] { return AllCommittedAt(10); }, 10s))
      << kafka_.Committed(0).first << " " << kafka_.Committed(1).first << " "
      << kafka_.Committed(2).first << " " << kafka_.Committed(3).first;

  // The first leaves: the second takes everything over at once (no session has to expire).
  ASSERT_FALSE(a->Close());
  ASSERT_TRUE(Eventually([&] { return b->Partitions().size() == kPartitions; }, kSettleLimit));
  ProduceEach("c", 5);
  ASSERT_TRUE(Eventually([&] { return first.Size() + second.Size() == 15 * kPartitions; }, 30s));
  ASSERT_FALSE(b->Close());

  // Every message exactly once, and every partition committed to its end.
  const auto counted = Counted({&first, &second});
  EXPECT_EQ(counted.size(), 15u * kPartitions);
  for (const auto& [at, n] : counted) EXPECT_EQ(n, 1) << at.first << "/" << at.second;
  for (int p = 0; p < kPartitions; ++p) EXPECT_EQ(kafka_.Committed(p).first, 15) << p;
  EXPECT_FALSE(logs_.Starting("info", "Partitions ").empty());
}

// The last commit of the partitions taken away is refused (the group is rebalancing once more
// by then): it is committed once the member is told its next assignment, rather than lost.
TEST_F(PartitionsTest, ALastCommitRefusedForTheRebalanceGoesOutWithTheNextAssignment) {
  Seen first, second;
  std::atomic<int> refusals{0};
  auto a = Start(first, true, [&] {
    // The coordinator's answer to the next commit, which is the last one of these partitions:
    // the first member's other commits wait for its next assignment by now (they were refused
    // while the second member joined).
    if (refusals++ == 0) {
      rd_kafka_mock_push_request_errors(kafka_.Cluster(), 8 /* OffsetCommit */, 1,
                                        RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS);
    }
  });
  ASSERT_TRUE(Eventually([&] { return a->Partitions().size() == kPartitions; }, kSettleLimit));
  ProduceEach("a", 5);
  ASSERT_TRUE(Eventually([&] { return AllCommittedAt(5); }, 30s));

  // The second member commits nothing: whatever reaches the group comes from the first.
  auto b = Start(second, /*commits=*/false);
  ProduceEach("b", 5);
  ASSERT_TRUE(Eventually([&] { return first.Size() == 10 * kPartitions; }, 30s));
  ASSERT_TRUE(Eventually([&] { return a->Partitions().size() == 2 && b->Partitions().size() == 2; },
                         kSettleLimit));
  // The refused last commit was told (the other partition's may have been refused as well, when
  // the group was rebalancing once more by then).
  EXPECT_GE(logs_.Count("error",
                        "Error while committing offset for topic ReportingEvents, the offsets were "
                        "not committed\n"),
            1);
  ASSERT_EQ(Revoked().size(), 2u);
  EXPECT_TRUE(Eventually([&] { return AllCommittedAt(10); }, 30s))
      << kafka_.Committed(0).first << " " << kafka_.Committed(1).first << " "
      << kafka_.Committed(2).first << " " << kafka_.Committed(3).first;
  ASSERT_FALSE(a->Close());
  ASSERT_FALSE(b->Close());
}

TEST_F(PartitionsTest, ClosingPartitionsOfAMemberEndsTheirWorkOnlyWhenTheyAreTakenAway) {
  Seen seen;
  auto a = Start(seen);
  ASSERT_TRUE(Eventually([&] { return a->Partitions().size() == kPartitions; }, 30s));
  const std::stop_token kept = a->PartitionClosing(0);
  EXPECT_FALSE(kept.stop_requested());
  // A partition this member does not read has nothing to wait for.
  EXPECT_TRUE(a->PartitionClosing(kPartitions + 3).stop_requested());
  EXPECT_FALSE(a->CommitPartitionOffset(kPartitions + 3, 1));
  ASSERT_FALSE(a->Close());
  EXPECT_TRUE(kept.stop_requested());
}

class ListedPartitionsTest : public PartitionsTest {
 protected:
  ListedPartitionsTest() : PartitionsTest("3, 1") {}
};

TEST_F(ListedPartitionsTest, ReadsOnlyTheListedPartitionsFromTheirCommittedPositions) {
  kafka_.Commit(2, std::string(kOffsetMetadata), 3);
  ProduceEach("m", 4);
  Seen seen;
  auto c = Start(seen);
  EXPECT_EQ(c->Partitions(), (std::vector<int32_t>{1, 3}));
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 6; }, 30s)) << seen.Size();
  kafka_.ProduceN("n", 1, 0);
  kafka_.ProduceN("n", 1, 3);
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 7; }, 30s));
  ASSERT_FALSE(c->Close());
  for (const auto& m : seen.All()) {
    EXPECT_TRUE(m.Partition == 1 || m.Partition == 3) << m.Partition;
    if (m.Partition == 3) {
      EXPECT_GE(m.Offset, 2);
    }
  }
  EXPECT_EQ(kafka_.Committed(0).first, 0);
  EXPECT_EQ(kafka_.Committed(1).first, 4);
  EXPECT_EQ(kafka_.Committed(2).first, 0);
  EXPECT_EQ(kafka_.Committed(3).first, 5);
}

}  // namespace
}  // namespace varnix::mq
