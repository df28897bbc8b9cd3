// The message-queue consumer's types: the consumer record, the message handed to the handler,
// and the Kafka objects it is made of (client, consumer, partition consumer, offset manager,
// partition offset manager), built on librdkafka.
//
// librdkafka has one handle type for all of these. By default the client is one consumer handle
// that fetches its partitions by direct assignment and never joins a group; the offset manager
// is then a second handle carrying the offset group's name, used only to read and commit that
// group's offsets (librdkafka takes the group name when a handle is made, and the group is known
// only after the client has connected). A client made as a member of a consumer group subscribes
// to the topic instead, and the group's coordinator decides which partitions it reads; its
// offset manager then commits through the client's own handle, so that each commit carries the
// member's generation and a commit for a partition that has moved on is refused.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shared/clock/clock.h"
#include "shared/errors/errors.h"
#include "shared/mq/partitions.h"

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
  int64_t Offset = 0;     // offset in its partition
  int32_t Partition = 0;  // the partition it was read from
  bool HasKey = false;    // whether it had a key (possibly empty)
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
  // The same for a message of `partition`; a consumer that reads only partition 0 takes marks
  // for that partition alone.
  virtual bool CommitPartitionOffset(int32_t partition, int64_t offset) {
    return partition == 0 && CommitOffset(offset);
  }
  // The owner's commit tick: sends what was marked and not sent yet (held back behind a commit
  // still travelling, or after a failed one), without waiting for any answer. Nothing by
  // default.
  virtual void FlushCommits() {}
  // Requested as soon as the consumer begins to close: work done for its messages stops waiting
  // (nothing past such a message is committed, so the next consumer reads it again). Never
  // requested by default.
  virtual std::stop_token Closing() const { return {}; }
  // The same for the messages of one partition: requested also when the partition is taken
  // away from this consumer.
  virtual std::stop_token PartitionClosing(int32_t) const { return Closing(); }
};

// How consumption of a partition begins, told to the consumer's owner before the partition's
// first message is read.
struct PartitionStart {
  int32_t partition = 0;
  int64_t committed = -1;  // the group's committed position; -1 when nothing was committed
  int64_t start = 0;       // the offset consumption begins at
  int64_t newest = 0;      // the offset the next produced message gets
  // Consumption goes on where the group's commits left it: nothing before `start` was skipped
  // and nothing from `start` on was committed past.
  bool AtCommitted() const { return committed >= 0 && start == committed; }
  // The committed position lies beyond the newest offset: the topic was re-created or truncated.
  bool BeyondNewest() const { return committed > newest; }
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
  // With `group`, the handle is made a member of that consumer group (see SetRebalance).
  [[nodiscard]] static std::pair<std::shared_ptr<Client>, errors::Error> Connect(
      const std::vector<std::string>& brokers, const Settings& settings,
      const std::string& group = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the broker connections; an error when the client is already closed. A group member
  // leaves its group first (its partitions are revoked through the rebalance hook), so that the
  // coordinator hands them to the other members at once.
  [[nodiscard]] errors::Error Close();
  bool Closed() const;

  // The handle, or nullptr once closed. Valid until Close.
  rd_kafka_t* Handle() const { return rk_; }
  const std::vector<std::string>& Brokers() const { return brokers_; }
  const Settings& ClientSettings() const { return settings_; }
  // The consumer group the handle is a member of; empty when it never joins one.
  const std::string& Group() const { return group_; }

  // What the group's coordinator decides for a member: partitions assigned or revoked, told on
  // the task that polls the handle (or closes it). The hook must assign or unassign them.
  using Rebalance =
      std::function<void(rd_kafka_t*, rd_kafka_resp_err_t, rd_kafka_topic_partition_list_t*)>;
  void SetRebalance(Rebalance hook);

  // The oldest retained offset and the offset the next produced message gets.
  [[nodiscard]] errors::Error Watermarks(const std::string& topic, int32_t partition,
                                         int64_t& oldest, int64_t& newest);
  // Without asking the broker: the partition's high watermark as of the last fetch answer and
  // the offset the client hands out next; -1 for what is not known yet (or a closed client).
  void Position(const std::string& topic, int32_t partition, int64_t& highWatermark, int64_t& next);

 private:
  Client() = default;

 public:
  // The rebalance hook, reached from librdkafka's callback; made before the handle.
  struct Hooks {
    std::mutex mu;
    Rebalance rebalance;
  };

 private:
  mutable std::mutex mu_;
  rd_kafka_t* rk_ = nullptr;
  std::vector<std::string> brokers_;
  Settings settings_;
  std::string group_;
  std::shared_ptr<Hooks> hooks_;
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

  // Starts consuming each (partition, offset) of `topic` at once, offsets as resolved offsets of
  // their partitions; the partition consumer returned reads them all.
  [[nodiscard]] std::pair<std::shared_ptr<PartitionConsumer>, errors::Error> ConsumePartitions(
      const std::string& topic, const std::vector<std::pair<int32_t, int64_t>>& starts);

  // For a group member: subscribes to `topic`; the group's coordinator decides the partitions,
  // which the client's rebalance hook assigns.
  [[nodiscard]] std::pair<std::shared_ptr<PartitionConsumer>, errors::Error> Subscribe(
      const std::string& topic);

  // Releases the assignment; no error.
  [[nodiscard]] errors::Error Close();

 private:
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  bool closed_ = false;
};

// The running consumer of the client's partitions. Messages and consumer errors arrive on one
// queue, each partition's in offset order; Poll takes the next entry.
class PartitionConsumer {
 public:
  PartitionConsumer(std::shared_ptr<Client> client, std::string topic, int32_t partition,
                    int64_t startOffset, bool subscribed = false);
  ~PartitionConsumer();
  PartitionConsumer(const PartitionConsumer&) = delete;
  PartitionConsumer& operator=(const PartitionConsumer&) = delete;

  // The next message or consumer error (entry->err set), or nullptr when nothing arrived within
  // `timeoutMs` or Wake was called. The caller destroys the entry.
  rd_kafka_message_t* Poll(int timeoutMs);
  // Makes a waiting Poll return at once.
  void Wake();
  // Stops fetching (a subscription stays until the client leaves its group); the queue counts
  // as closed from now on. No error: consumer errors are never held back, every one is
  // delivered through Poll.
  [[nodiscard]] errors::Error Close();
  bool Closed() const { return closed_.load(); }
  // Records that the client stopped fetching the partition on its own (its position was
  // refused); the queue counts as closed. Touches nothing of the client.
  void Stopped() { closed_ = true; }

  const std::string& Topic() const { return topic_; }
  // The offset consumption of the first partition started at (a newest/oldest request resolved
  // to an offset); -1 for a subscription.
  int64_t StartOffset() const { return startOffset_; }

 private:
  std::shared_ptr<Client> client_;
  std::string topic_;
  int32_t partition_;
  int64_t startOffset_;
  bool subscribed_;
  rd_kafka_queue_t* queue_ = nullptr;
  std::atomic<bool> closed_{false};
};

class PartitionOffsetManager;

// Told the partition and offset of every commit the broker took, for whoever counts them (the
// program's metrics); none by default. It must be quick.
using CommitObserver = void (*)(int32_t partition, int64_t offset);
// Installs the observer for every offset manager of the process.
void SetCommitObserver(CommitObserver observer);

// Stores a group's committed offsets at the group's coordinator. It has no task of its own:
// whoever owns the consumer's handle commits through it. Tick sends the marks that changed
// without waiting for the answer (the consumer ticks when a mark is taken and on every turn of
// its message loop, the owner's once-a-second commit ticks too); the last commit of a partition
// let go of and of Close (up to 4 tries) wait for their answers. Commit failures are logged and
// never block marking or closing; a failed commit is tried again a second later.
//
// One commit travels at a time: a commit is sent only once the one before it was answered, so
// that an older position can never land after a newer one (librdkafka retries a commit the
// coordinator could not take yet, and a retry sent after a newer commit would move the group's
// position back).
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

  // Commits the marks that changed now and waits for the answer; an error when the commit did
  // not go through (it is then tried again at a later tick).
  [[nodiscard]] errors::Error CommitNow();

  // Without waiting: settles the answer of the commit in flight when it has arrived, and sends
  // the marks that changed once nothing is in flight. Nothing is sent while commits are held
  // for a rebalance, within a second of a failed commit, or while another task commits (that
  // one sends the marks). Cheap when there is nothing to do. Safe from any task.
  void Tick();

  // The member's assignment is settled (the rebalance hook was told what to assign): the hold of
  // the commits ends, and the marks held back are committed now.
  void RebalanceDone();

  // Lets go of a partition: commits its mark now when `commit` is set and it changed, then
  // stops committing it. An error when that last commit did not go through now; its mark then
  // goes out with the next commit that does, at the latest when the member is told its next
  // assignment.
  [[nodiscard]] errors::Error Release(const std::shared_ptr<PartitionOffsetManager>& pom,
                                      bool commit);

  // Commits the current marks one last time and closes the connections. No error.
  [[nodiscard]] errors::Error Close();

 private:
  OffsetManager() = default;
  // One mark to commit: its partition, offset, metadata and the mark's version.
  struct PendingMark {
    std::shared_ptr<PartitionOffsetManager> pom;
    int64_t offset;
    std::string metadata;
    uint64_t version;
  };
  // Commits the marks that changed since their last commit (of `only`, when given), after the
  // commit still in flight was answered; true when all went through. commitMu_ is held.
  bool CommitMarksLocked(std::stop_token stop, clk::Duration limit,
                         const PartitionOffsetManager* only = nullptr);
  std::vector<PendingMark> ChangedMarks(const PartitionOffsetManager* only);
  // A commit sent and not answered yet, with the marks it carries.
  struct InFlight {
    rd_kafka_queue_t* queue = nullptr;
    std::vector<PendingMark> marks;
    uint64_t assignsAtSend = 0;  // how many assignments the member had been told when it went
  };
  // Sends one commit of `marks`; its answer arrives on the queue kept in inFlight_.
  [[nodiscard]] rd_kafka_resp_err_t Send(std::vector<PendingMark> marks, uint64_t assignsAtSend);
  // Waits until `deadline` on the process clock (or `stop`) for the answer to the commit in
  // flight and settles it: the marks it carried count as committed when it went through. False
  // while the answer is still out (the commit stays in flight); otherwise `err` is its outcome.
  // Without a deadline it only looks whether the answer is there.
  bool Settle(std::stop_token stop, std::optional<clk::MonoTime> deadline,
              rd_kafka_resp_err_t& err);
  // What a failed commit sent after `assignsAtSend` assignments leaves behind: the log line, and
  // the hold of a group member's commits.
  void Failed(const std::vector<PendingMark>& marks, rd_kafka_resp_err_t err,
              uint64_t assignsAtSend);
  void DrainEvents();
  // Whether Tick waits for the member's next assignment.
  bool HeldForRebalance();
  uint64_t Assigns();

  std::string group_;
  // Held from taking the marks of a commit until it was sent, or its outcome is known for the
  // commits that wait (one commit at a time), and by Close while it destroys rk_. Guards rk_,
  // inFlight_ and retryAt_.
  std::mutex commitMu_;
  rd_kafka_t* rk_ = nullptr;
  std::optional<InFlight> inFlight_;
  // Tick sends nothing before this (a second after a failed commit).
  clk::MonoTime retryAt_{};
  // Tick has something to do: marks taken and not sent, or a commit in flight. Set by the
  // partitions' marks too.
  std::shared_ptr<std::atomic<bool>> work_ = std::make_shared<std::atomic<bool>>(false);
  // The client's own handle, when the client is a member of the group: never destroyed here.
  bool borrowed_ = false;
  std::shared_ptr<Client> client_;  // keeps a borrowed handle alive
  std::mutex mu_;                   // guards poms_, owed_, closed_, assigns_ and heldForRebalance_
  std::vector<std::shared_ptr<PartitionOffsetManager>> poms_;
  // Partitions let go of whose last mark was not committed yet: committed with the others until
  // it went through.
  std::vector<std::shared_ptr<PartitionOffsetManager>> owed_;
  bool closed_ = false;
  uint64_t assigns_ = 0;  // assignments the member was told (RebalanceDone)
  // A commit was refused because the group rebalances: Tick waits for the member's next
  // assignment.
  bool heldForRebalance_ = false;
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
  int32_t Partition() const { return partition_; }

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
  // Its manager's: set when the mark moves, so that the manager's next tick sends it.
  std::shared_ptr<std::atomic<bool>> changed_;
};

// A function configuring a consumer record; NewConsumer applies a list of them in order.
class Consumer;
using ConsumerOption =
    std::function<std::pair<std::shared_ptr<Consumer>, errors::Error>(std::shared_ptr<Consumer>)>;

// One consumer of one topic: partition 0 by default, the partitions of its plan otherwise. The
// fields are those of the record the options work on; offmanager, partoffmanager and offset
// (partition 0's) are guarded by `mu` once consumption runs.
class Consumer : public OffsetCommitter, public std::enable_shared_from_this<Consumer> {
 public:
  std::string topic;
  std::shared_ptr<mq::Client> Client;
  std::shared_ptr<mq::KafkaConsumer> Consumer;
  std::shared_ptr<mq::PartitionConsumer> Partconsumer;
  std::shared_ptr<mq::OffsetManager> offmanager;
  std::shared_ptr<mq::PartitionOffsetManager> partoffmanager;  // partition 0's, when read
  bool manualCommit = false;
  bool fromBegining = false;
  int64_t offset = 0;
  std::stop_source kill{std::nostopstate};
  // Which partitions are read: partition 0 unless the setting says otherwise.
  PartitionPlan plan;

  mutable std::mutex mu;

  // Called for every partition before consumption of it begins (by Handle, or on the message
  // loop's task when the group's coordinator hands the partition over), once its start is
  // known. An error keeps the partition from being read: Handle returns it; a group member
  // ends its message loop instead, so that the watchdog starts a new consumer. For a committed
  // position beyond the newest offset, consumption begins at the newest one and the group's
  // position is moved back there once the hook agreed.
  std::function<errors::Error(const PartitionStart&)> OnPartitionStart;

  // Called on the message loop's task when the group's coordinator takes partitions away
  // (`lost` when the membership had already ended, so nothing more can be committed for them),
  // before their last commit: the owner finishes or gives up their pending work and commits
  // what was delivered through CommitPartitionOffset. Not called while closing.
  std::function<void(const std::vector<int32_t>& partitions, bool lost)> OnPartitionRevoked;
  // Called on the message loop's task when the group's coordinator hands a partition over,
  // before its first message is read.
  std::function<void(int32_t partition)> OnPartitionAssigned;

  // Starts consumption of the plan's partitions (or joins the group) and runs the message loop
  // on a task of its own. An absent handler yields EmptyMessageHandler and starts nothing. A
  // position beyond the newest offset starts at the newest one and the group's position is
  // moved back there at once, so that later commits go through; a position below the oldest
  // starts at the oldest.
  [[nodiscard]] errors::Error Handle(MessageHandler handler);

  // Sets `offset` and marks offset + 1 of partition 0 for commit, unless the consumer was
  // closed; true when the mark was taken.
  bool CommitOffset(int64_t committed) override;
  // The same for any partition this consumer reads; false for one it does not (any more). A
  // mark taken is sent at once unless a commit is in flight.
  bool CommitPartitionOffset(int32_t partition, int64_t committed) override;
  // Ticks the offset manager.
  void FlushCommits() override;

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
  std::stop_token PartitionClosing(int32_t partition) const override;

  // True once the message loop has ended, whether by Close or because the partition consumer
  // stopped on its own (the latter leaves the consumer open until it is closed).
  bool LoopEnded() const { return loopEnded_.load(); }

  // `offset`, read under the lock.
  int64_t CurrentOffset();
  // The partitions read now, and for one of them what CurrentOffset tells for partition 0:
  // the offset consumption starts at until a message of it was committed, then that message's
  // offset (-1 for a partition not read).
  std::vector<int32_t> Partitions();
  int64_t PartitionOffset(int32_t partition);

  ~Consumer() override;

 private:
  friend ConsumerOption ManageOffset(std::string group);
  // What the consumer keeps of each partition it reads.
  struct Assigned {
    std::shared_ptr<PartitionOffsetManager> pom;
    int64_t offset = kOffsetNewest;
    std::shared_ptr<std::stop_source> closing = std::make_shared<std::stop_source>();
  };
  // Reads the group's committed position of `partition` and records it as read by this
  // consumer; logs the position like ManageOffset.
  [[nodiscard]] errors::Error ManagePartition(int32_t partition);
  // Where consumption of `partition` begins when `requested` (an offset or kOffsetNewest /
  // kOffsetOldest) was asked for: a position the partition does not have is replaced as Handle
  // tells, and the owner is told of one beyond the newest offset.
  [[nodiscard]] std::pair<int64_t, errors::Error> ResolveStart(int32_t partition,
                                                               int64_t requested);
  // Moves the group's position of `partition` back to `start` and commits it now.
  void RewindStoredPosition(int32_t partition, int64_t start);
  // The requested start of `partition`: its committed position, the newest offset when none,
  // the oldest one when consuming from the beginning.
  int64_t Requested(int32_t partition);
  // The group member's side of a rebalance.
  void Rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts);
  void AssignGiven(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* parts);
  void RevokeTaken(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* parts);
  void Loop(const MessageHandler& handler, const std::shared_ptr<PartitionConsumer>& pc);
  void NotifyLoop();
  // Requests the closing of every partition read now.
  void CloseAllPartitions();

  std::map<int32_t, Assigned> assigned_;  // guarded by mu

  std::mutex loopMu_;  // guards closing_ and polling_
  std::condition_variable_any loopCv_;
  bool closing_ = false;  // Close has begun: no further message is handed over
  bool polling_ = false;  // the loop is using the client: polling or copying an entry out
  std::atomic<bool> loopEnded_{false};
  // A partition handed over by the group could not be started exactly: the loop ends before it
  // hands over another message.
  std::atomic<bool> restartWanted_{false};
  std::stop_source closingSrc_;
  // The message loop, joined by Close, StopConsuming or the destructor. It holds no reference
  // to this consumer: the consumer must not be let go of for the last time by its own handler.
  std::thread loop_;
};

}  // namespace varnix::mq
