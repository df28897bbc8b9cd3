// The message-queue consumer's types: the consumer record, the message handed to the handler,
// and the Kafka objects it is made of (client, consumer, partition consumer, offset manager,
// partition offset manager), built on librdkafka.
//
// librdkafka has one handle type for all of these. The client is one consumer handle that
// fetches partition 0 by direct assignment and never joins a group; the offset manager is a
// second handle carrying the offset group's name, used only to read and commit that group's
// offsets (librdkafka takes the group name when a handle is made, and the group is known only
// after the client has connected).
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"

namespace varnix::mq {

// The two constant errors of this module.
inline const errors::Error EmptyMessageHandler =
    std::make_shared<const errors::constError>("Empty Message Handler");
inline const errors::Error EmptyMessage =
    std::make_shared<const errors::constError>("Empty Message");

// Returned by ConsumePartition when the start offset lies before the oldest retained message or
// beyond the newest offset of the partition.
inline const errors::Error ErrOffsetOutOfRange = std::make_shared<const errors::constError>(
    "the requested offset is outside the range of offsets of the partition");

// The metadata text stored with every offset this service commits.
inline constexpr std::string_view kOffsetMetadata = "Next Offset to consume";

// Start offsets understood by ConsumePartition besides offsets of the partition.
inline constexpr int64_t kOffsetNewest = -1;
inline constexpr int64_t kOffsetOldest = -2;

// What the message handler receives for each Kafka message.
struct Message {
  std::string Key;    // empty when the message has none
  std::string Value;  // the event
  std::string Topic;
  int64_t Offset = 0;  // offset in partition 0
};

// One handler serves a consumer for its whole life. An error means: not handled, not marked.
using MessageHandler = std::function<errors::Error(const Message&)>;

// What the event handler needs of the running consumer: committing a handled message's offset.
class OffsetCommitter {
 public:
  virtual ~OffsetCommitter() = default;
  // Marks the position after `offset` for commit. True when the mark was taken: the consumer was
  // still open and the position now stands there; false when nothing was marked (closed
  // consumer, or a position lower than the one already marked).
  virtual bool CommitOffset(int64_t offset) = 0;
  // Requested as soon as the consumer begins to close: work done for its messages stops waiting
  // (nothing past such a message is committed, so the next consumer reads it again). Never
  // requested by default.
  virtual std::stop_token Closing() const { return {}; }
};

// librdkafka properties, applied in order.
using Settings = std::vector<std::pair<std::string, std::string>>;

// The Kafka client: a librdkafka handle connected to the cluster.
class Client {
 public:
  // One connection attempt: a new handle that has read the cluster metadata from one of the
  // brokers. The metadata request is retried at most 5 times, 2 seconds apart (through the
  // clock seam); each try ends when the metadata arrived, when every broker of the list failed
  // to connect, or after the 30-second network time-out. Each entry of `brokers` is handed to
  // librdkafka as it is.
  [[nodiscard]] static std::pair<std::shared_ptr<Client>, errors::Error> Connect(
      const std::vector<std::string>& brokers, const Settings& settings);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the broker connections; an error when the client is already closed.
  [[nodiscard]] errors::Error Close();
  bool Closed() const;

  // The handle, or nullptr once closed. Valid until Close.
  rd_kafka_t* Handle() const { return rk_; }
  const std::vector<std::string>& Brokers() const { return brokers_; }
  const Settings& ClientSettings() const { return settings_; }

  // The oldest retained offset and the offset the next produced message gets.
  [[nodiscard]] errors::Error Watermarks(const std::string& topic, int32_t partition,
                                         int64_t& oldest, int64_t& newest);
  // Without asking the broker: the partition's high watermark as of the last fetch answer and
  // the offset the client hands out next; -1 for what is not known yet (or a closed client).
  void Position(const std::string& topic, int32_t partition, int64_t& highWatermark, int64_t& next);

 private:
  Client() = default;

  mutable std::mutex mu_;
  rd_kafka_t* rk_ = nullptr;
  std::vector<std::string> brokers_;
  Settings settings_;
};

class PartitionConsumer;

// The consumer made from a client. Closing it leaves the client open.
class KafkaConsumer {
 public:
  [[nodiscard]] static std::pair<std::shared_ptr<KafkaConsumer>, errors::Error> New(
      std::shared_ptr<Client> client);

  // Starts consuming (topic, partition) at `offset`: kOffsetNewest, kOffsetOldest or an offset
  // between the oldest retained one and the newest (both included); any other offset yields
  // ErrOffsetOutOfRange.
  [[nodiscard]] std::pair<std::shared_ptr<PartitionConsumer>, errors::Error> ConsumePartition(
      const std::string& topic, int32_t partition, int64_t offset);

  // Releases the assignment; no error.
  [[nodiscard]] errors::Error Close();

 private:
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  bool closed_ = false;
};

// The running consumer of one partition. Messages and consumer errors arrive on one queue, in
// offset order; Poll takes the next entry.
class PartitionConsumer {
 public:
  PartitionConsumer(std::shared_ptr<Client> client, std::string topic, int32_t partition,
                    int64_t startOffset);
  ~PartitionConsumer();
  PartitionConsumer(const PartitionConsumer&) = delete;
  PartitionConsumer& operator=(const PartitionConsumer&) = delete;

  // The next message or consumer error (entry->err set), or nullptr when nothing arrived within
  // `timeoutMs` or Wake was called. The caller destroys the entry.
  rd_kafka_message_t* Poll(int timeoutMs);
  // Makes a waiting Poll return at once.
  void Wake();
  // Stops fetching; the queue counts as closed from now on. No error: consumer errors are never
  // held back, every one is delivered through Poll.
  [[nodiscard]] errors::Error Close();
  bool Closed() const { return closed_.load(); }
  // Records that the client stopped fetching the partition on its own (its position was
  // refused); the queue counts as closed. Touches nothing of the client.
  void Stopped() { closed_ = true; }

  const std::string& Topic() const { return topic_; }
  // The offset consumption started at (a newest/oldest request resolved to an offset).
  int64_t StartOffset() const { return startOffset_; }

 private:
  std::shared_ptr<Client> client_;
  std::string topic_;
  int32_t partition_;
  int64_t startOffset_;
  rd_kafka_queue_t* queue_ = nullptr;
  std::atomic<bool> closed_{false};
};

class PartitionOffsetManager;

// Told the offset of every commit the broker took, for whoever counts them (the program's
// metrics); none by default. It must be quick.
using CommitObserver = void (*)(int64_t offset);
// Installs the observer for every offset manager of the process.
void SetCommitObserver(CommitObserver observer);

// Stores a group's committed offsets at the group's coordinator. Marked offsets are committed
// once a second when they changed, and once more (up to 4 tries) when the manager is closed.
// Commit failures are logged and never block marking or closing.
class OffsetManager {
 public:
  [[nodiscard]] static std::pair<std::shared_ptr<OffsetManager>, errors::Error> New(
      const std::string& group, const std::shared_ptr<Client>& client);

  ~OffsetManager();
  OffsetManager(const OffsetManager&) = delete;
  OffsetManager& operator=(const OffsetManager&) = delete;

  // Reads the group's committed offset of (topic, partition) and returns its manager.
  [[nodiscard]] std::pair<std::shared_ptr<PartitionOffsetManager>, errors::Error> ManagePartition(
      const std::string& topic, int32_t partition);

  // Commits the marks that changed now, without waiting for the next once-a-second commit; an
  // error when the commit did not go through (it is then tried again once a second).
  [[nodiscard]] errors::Error CommitNow();

  // Stops the once-a-second commits, commits the current marks one last time and closes the
  // connections. No error.
  [[nodiscard]] errors::Error Close();

 private:
  OffsetManager() = default;
  void CommitLoop(std::stop_token stop);
  // One mark to commit: its partition, offset, metadata and the mark's version.
  struct PendingMark {
    std::shared_ptr<PartitionOffsetManager> pom;
    int64_t offset;
    std::string metadata;
    uint64_t version;
  };
  // Commits the marks that changed since their last commit; true when all went through.
  bool CommitMarks(std::stop_token stop, std::chrono::milliseconds limit);
  std::vector<PendingMark> ChangedMarks();
  // Sends one commit of `marks` and waits up to `limit` for its outcome.
  rd_kafka_resp_err_t CommitAndWait(const std::vector<PendingMark>& marks, std::stop_token stop,
                                    std::chrono::milliseconds limit);
  void DrainEvents();

  std::string group_;
  std::mutex handleMu_;  // held by CommitNow while it commits and by Close while it destroys rk_
  rd_kafka_t* rk_ = nullptr;
  std::mutex mu_;  // guards poms_ and closed_
  std::vector<std::shared_ptr<PartitionOffsetManager>> poms_;
  bool closed_ = false;
  std::jthread committer_;
};

// The offset manager's handle for one partition: the committed offset read at start and the
// current mark.
class PartitionOffsetManager {
 public:
  PartitionOffsetManager(std::string topic, int32_t partition, int64_t offset,
                         std::string metadata);

  // The committed offset and its metadata text as read at start; -1 and "" when the group has
  // committed nothing for the partition.
  std::pair<int64_t, std::string> NextOffset() const;
  // Keeps the mark only when it is greater than the current one; true when the mark stands at
  // `offset` afterwards. Safe from any task.
  bool MarkOffset(int64_t offset, std::string_view metadata);
  // Moves the mark to `offset` even when that is lower, to be committed like any other mark;
  // later marks compare against it. For a position the partition no longer has.
  void ResetMark(int64_t offset, std::string_view metadata);
  // No error: commit failures are logged as they happen, none are left waiting.
  [[nodiscard]] errors::Error Close();

  // The current mark (the committed offset until something greater is marked).
  int64_t Mark() const;

 private:
  friend class OffsetManager;

  const std::string topic_;
  const int32_t partition_;
  const int64_t initialOffset_;
  const std::string initialMetadata_;

  mutable std::mutex mu_;
  int64_t mark_;
  std::string markMetadata_;
  uint64_t version_ = 0;           // bumped by every accepted mark
  uint64_t committedVersion_ = 0;  // the version the last successful commit carried
};

// A function configuring a consumer record; NewConsumer applies a list of them in order.
class Consumer;
using ConsumerOption =
    std::function<std::pair<std::shared_ptr<Consumer>, errors::Error>(std::shared_ptr<Consumer>)>;

// One consumer of partition 0 of one topic. The fields are those of the record the options
// work on; offmanager, partoffmanager and offset are guarded by `mu` once consumption runs.
class Consumer : public OffsetCommitter, public std::enable_shared_from_this<Consumer> {
 public:
  std::string topic;
  std::shared_ptr<mq::Client> Client;
  std::shared_ptr<mq::KafkaConsumer> Consumer;
  std::shared_ptr<mq::PartitionConsumer> Partconsumer;
  std::shared_ptr<mq::OffsetManager> offmanager;
  std::shared_ptr<mq::PartitionOffsetManager> partoffmanager;
  bool manualCommit = false;
  bool fromBegining = false;
  int64_t offset = 0;
  std::stop_source kill{std::nostopstate};

  std::mutex mu;

  // Called by Handle when the stored position lies beyond the partition's newest offset (the
  // topic was re-created or truncated), before anything starts: consumption will begin at
  // `newest` and the stored position is moved back there. An error stops Handle, which returns
  // it and leaves the stored position as it was.
  std::function<errors::Error(int64_t stored, int64_t newest)> OnPositionBeyondNewest;

  // Starts consumption of partition 0 at `offset` and runs the message loop on a task of its
  // own. An absent handler yields EmptyMessageHandler and starts nothing. A position beyond the
  // newest offset starts at the newest one and the group's position is moved back there at
  // once, so that later commits go through; a position below the oldest starts at the oldest.
  [[nodiscard]] errors::Error Handle(MessageHandler handler);

  // Sets `offset` and marks offset + 1 for commit, unless the consumer was closed; true when
  // the mark was taken.
  bool CommitOffset(int64_t committed) override;

  // Closes the offset managers (last commit), the partition consumer, the consumer and the
  // client, fires `kill`, and then waits until the message loop has ended. Once Close has begun
  // the loop hands over no further message; a handler that is busy finishes first.
  [[nodiscard]] errors::Error Close();

  // Stops consumption but keeps the offset managers open: the loop hands over no further
  // message, Closing() is requested, the partition consumer stops and the message loop is
  // awaited. Offsets can still be committed until Close. Used at shutdown, so that work still
  // queued can be delivered and committed first.
  void StopConsuming();

  std::stop_token Closing() const override { return closingSrc_.get_token(); }

  // True once the message loop has ended, whether by Close or because the partition consumer
  // stopped on its own (the latter leaves the consumer open until it is closed).
  bool LoopEnded() const { return loopEnded_.load(); }

  // `offset`, read under the lock.
  int64_t CurrentOffset();

  ~Consumer() override;

 private:
  // Handle's steps for a start offset the partition does not have: tells the owner when it lies
  // beyond the newest offset, and consumes from the newest or the oldest offset instead.
  [[nodiscard]] std::pair<std::shared_ptr<PartitionConsumer>, errors::Error> ConsumeInstead(
      int64_t start);
  // Moves the group's position back to `start` and commits it now.
  void RewindStoredPosition(int64_t start);
  void Loop(const MessageHandler& handler, const std::shared_ptr<PartitionConsumer>& pc);
  void NotifyLoop();

  std::mutex loopMu_;  // guards closing_ and polling_
  std::condition_variable_any loopCv_;
  bool closing_ = false;  // Close has begun: no further message is handed over
  bool polling_ = false;  // the loop is using the client: polling or copying an entry out
  std::atomic<bool> loopEnded_{false};
  std::stop_source closingSrc_;
  std::thread loop_;
};

}  // namespace varnix::mq
