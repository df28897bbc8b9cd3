#include "shared/mq/type.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "shared/clock/clock.h"
#include "shared/logging/logging.h"

namespace varnix::mq {

namespace {
std::atomic<CommitObserver> commitObserver{nullptr};
}  // namespace

void SetCommitObserver(CommitObserver observer) {
  commitObserver.store(observer);
}

namespace {

const logging::LogFields log;

constexpr int kMetadataRetries = 5;
constexpr auto kMetadataBackoff = std::chrono::seconds(2);
constexpr auto kNetworkTimeout = std::chrono::seconds(30);
constexpr auto kCommitInterval = std::chrono::seconds(1);
constexpr int kFinalCommitTries = 4;
// How long the rebalance hook waits for the commit of what was held back during the rebalance.
constexpr auto kSettledCommitLimit = std::chrono::seconds(5);
// How long one metadata request may wait for a broker to become usable before the connection
// errors that arrived meanwhile are looked at.
constexpr int kConnectSliceMs = 100;

// The longest a wait on a librdkafka queue blocks before the deadline (on the process clock)
// and the stop are looked at again.
constexpr int kQueueSliceMs = 100;

int RemainingMs(clk::MonoTime deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::Current().MonoNow())
          .count();
  return left < 1 ? 1 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

[[nodiscard]] errors::Error KafkaError(rd_kafka_resp_err_t err) {
  return errors::New(rd_kafka_err2str(err));
}

// A group member's commit refused because the group rebalances or has moved on without it: it
// goes through again once the member was told its next assignment.
bool RefusedForRebalance(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS ||
         err == RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION || err == RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID;
}

// librdkafka's own log lines go to the facade at debug level.
void LogLine(const rd_kafka_t*, int, const char* facility, const char* text) {
  log.Debugf("kafka %v: %v", std::string_view(facility), std::string_view(text));
}

// The topic of the message loop running on this thread, if any. Client errors (lost broker
// connections and the like) are handed to the error callback while the loop polls, and belong
// to the loop's error source.
thread_local const std::string* loopTopic = nullptr;

void ClientError(rd_kafka_t*, int, const char* reason, void*) {
  if (loopTopic != nullptr) {
    log.Errorf("Partition consumer error in topic %v, %v\n", *loopTopic, std::string_view(reason));
  } else {
    log.Debugf("Kafka client error: %v", std::string_view(reason));
  }
}

// librdkafka's rebalance callback of a group member: handed to the client's hook. Without a
// hook (none set yet, or already let go of) the assignment is taken or dropped as it comes.
void RebalanceCallback(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                       rd_kafka_topic_partition_list_t* parts, void* opaque) {
  auto* hooks = static_cast<Client::Hooks*>(opaque);
  Client::Rebalance hook;
  {
    std::lock_guard lock(hooks->mu);
    hook = hooks->rebalance;
  }
  if (hook) {
    hook(rk, err, parts);
    return;
  }
  const bool cooperative = std::string_view(rd_kafka_rebalance_protocol(rk)) == "COOPERATIVE";
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    if (cooperative) {
      if (rd_kafka_error_t* e = rd_kafka_incremental_assign(rk, parts)) rd_kafka_error_destroy(e);
    } else {
      rd_kafka_assign(rk, parts);
    }
  } else if (cooperative && err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
    if (rd_kafka_error_t* e = rd_kafka_incremental_unassign(rk, parts)) rd_kafka_error_destroy(e);
  } else {
    rd_kafka_assign(rk, nullptr);
  }
}

// A new consumer handle with the settings (and the group, when given). With `hooks`, the handle
// is a group member whose rebalances go to them.
[[nodiscard]] errors::Error NewHandle(const Settings& settings, const std::string* group,
                                      rd_kafka_t*& out, Client::Hooks* hooks = nullptr) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const std::string& key, const std::string& value) {
    return rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr) ==
           RD_KAFKA_CONF_OK;
  };
  bool ok = true;
  for (const auto& [key, value] : settings) {
    if (!(ok = set(key, value))) break;
  }
  if (ok && group != nullptr) ok = set("group.id", *group);
  if (!ok) {
    rd_kafka_conf_destroy(conf);
    return errors::New(errstr);
  }
  rd_kafka_conf_set_log_cb(conf, LogLine);
  rd_kafka_conf_set_error_cb(conf, ClientError);
  if (hooks != nullptr) {
    rd_kafka_conf_set_opaque(conf, hooks);
    rd_kafka_conf_set_rebalance_cb(conf, RebalanceCallback);
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);  // not taken over on failure
    return errors::New(errstr);
  }
  out = rk;
  return nullptr;
}

int AddBrokers(rd_kafka_t* rk, const std::vector<std::string>& brokers) {
  int added = 0;
  for (const auto& b : brokers) added += rd_kafka_brokers_add(rk, b.c_str());
  return added;
}

// The broker an error event is about: "host:port/id: text" names it before the slash.
std::string BrokerOf(const std::string& text) {
  auto slash = text.find('/');
  auto colon = text.find(": ");
  if (slash == std::string::npos || (colon != std::string::npos && colon < slash)) return "";
  return text.substr(0, slash);
}

// One metadata request on a fresh handle. librdkafka reports every failed connection on the
// main queue; once each broker of the list has failed, waiting on is pointless.
[[nodiscard]] errors::Error TryConnect(const std::vector<std::string>& brokers,
                                       const Settings& settings, const std::string& group,
                                       Client::Hooks* hooks, rd_kafka_t*& out) {
  rd_kafka_t* rk = nullptr;
  if (auto err = NewHandle(settings, group.empty() ? nullptr : &group, rk,
                           group.empty() ? nullptr : hooks)) {
    return err;
  }
  const int brokerCount = AddBrokers(rk, brokers);
  if (brokerCount == 0) {
    rd_kafka_destroy(rk);
    return errors::New("no usable broker address in the broker list");
  }
  rd_kafka_queue_t* mainq = rd_kafka_queue_get_main(rk);
  const auto deadline = clk::Current().MonoNow() + kNetworkTimeout;
  std::set<std::string> failed;
  std::string lastError;
  int slice = kConnectSliceMs;
  rd_kafka_resp_err_t res;
  for (;;) {
    const struct rd_kafka_metadata* md = nullptr;
    res = rd_kafka_metadata(rk, 1, nullptr, &md, std::min(slice, RemainingMs(deadline)));
    if (res == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      break;
    }
    // Timed out rather than "no broker usable": a broker took the request, give it the time.
    if (res == RD_KAFKA_RESP_ERR__TIMED_OUT) slice = RemainingMs(deadline);
    bool allDown = false;
    while (rd_kafka_event_t* ev = rd_kafka_queue_poll(mainq, 0)) {
      if (rd_kafka_event_type(ev) == RD_KAFKA_EVENT_ERROR) {
        std::string text = rd_kafka_event_error_string(ev);
        if (rd_kafka_event_error(ev) == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
          allDown = true;
          if (lastError.empty()) lastError = text;
        } else if (auto b = BrokerOf(text); !b.empty()) {
          // The broker's own failure tells more than the summary.
          failed.insert(b);
          lastError = text;
        }
      }
      rd_kafka_event_destroy(ev);
    }
    if (allDown || static_cast<int>(failed.size()) >= brokerCount ||
        clk::Current().MonoNow() >= deadline) {
      break;
    }
  }
  rd_kafka_queue_destroy(mainq);
  if (res != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_destroy(rk);
    return errors::New("no Kafka broker answered: " +
                       (lastError.empty() ? std::string(rd_kafka_err2str(res)) : lastError));
  }
  // From now on client errors arrive on the consumer queue, beside the messages.
  rd_kafka_poll_set_consumer(rk);
  out = rk;
  return nullptr;
}

}  // namespace

// ---- Client ----

std::pair<std::shared_ptr<Client>, errors::Error> Client::Connect(
    const std::vector<std::string>& brokers, const Settings& settings, const std::string& group) {
  errors::Error last;
  auto hooks = std::make_shared<Hooks>();
  for (int t = 0; t <= kMetadataRetries; ++t) {
    if (t > 0) clk::Current().SleepFor(kMetadataBackoff);
    rd_kafka_t* rk = nullptr;
    last = TryConnect(brokers, settings, group, hooks.get(), rk);
    if (!last) {
      std::shared_ptr<Client> c(new Client());
      c->rk_ = rk;
      c->brokers_ = brokers;
      c->settings_ = settings;
      c->group_ = group;
      c->hooks_ = std::move(hooks);
      return {c, nullptr};
    }
  }
  return {nullptr, last};
}

void Client::SetRebalance(Rebalance hook) {
  if (!hooks_) return;
  std::lock_guard lock(hooks_->mu);
  hooks_->rebalance = std::move(hook);
}

Client::~Client() {
  if (rk_ != nullptr) rd_kafka_destroy_flags(rk_, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
}

errors::Error Client::Close() {
  rd_kafka_t* rk = nullptr;
  {
    std::lock_guard lock(mu_);
    if (rk_ == nullptr) return errors::New("the Kafka client is already closed");
    rk = rk_;
    rk_ = nullptr;
  }
  // A group member leaves its group, so that its partitions move to the other members now
  // rather than once its session has expired. Leaving runs the rebalance hook on this task,
  // outside the lock. A handle that never joined a group has nothing to leave.
  if (!group_.empty()) (void)rd_kafka_consumer_close(rk);
  rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  return nullptr;
}

bool Client::Closed() const {
  std::lock_guard lock(mu_);
  return rk_ == nullptr;
}

errors::Error Client::Watermarks(const std::string& topic, int32_t partition, int64_t& oldest,
                                 int64_t& newest) {
  std::lock_guard lock(mu_);
  if (rk_ == nullptr) return errors::New("the Kafka client is already closed");
  auto err = rd_kafka_query_watermark_offsets(rk_, topic.c_str(), partition, &oldest, &newest,
                                              static_cast<int>(kNetworkTimeout.count() * 1000));
  return err ? KafkaError(err) : nullptr;
}

void Client::Position(const std::string& topic, int32_t partition, int64_t& highWatermark,
                      int64_t& next) {
  highWatermark = -1;
  next = -1;
  std::lock_guard lock(mu_);
  if (rk_ == nullptr) return;
  int64_t low = 0;
  int64_t high = 0;
  if (!rd_kafka_get_watermark_offsets(rk_, topic.c_str(), partition, &low, &high) && high >= 0) {
    highWatermark = high;
  }
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition);
  if (!rd_kafka_position(rk_, list) && list->elems[0].offset >= 0) next = list->elems[0].offset;
  rd_kafka_topic_partition_list_destroy(list);
}

// ---- KafkaConsumer ----

std::pair<std::shared_ptr<KafkaConsumer>, errors::Error> KafkaConsumer::New(
    std::shared_ptr<Client> client) {
  if (!client || client->Closed()) return {nullptr, errors::New("the Kafka client is closed")};
  auto c = std::make_shared<KafkaConsumer>();
  c->client_ = std::move(client);
  return {c, nullptr};
}

std::pair<std::shared_ptr<PartitionConsumer>, errors::Error> KafkaConsumer::ConsumePartition(
    const std::string& topic, int32_t partition, int64_t offset) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {nullptr, errors::New("the Kafka consumer is closed")};
  }
  int64_t oldest = 0, newest = 0;
  if (auto err = client_->Watermarks(topic, partition, oldest, newest)) return {nullptr, err};
  // The newest and oldest offsets are resolved here, so that a message produced after this
  // call returns is always read.
  int64_t start = offset;
  if (offset == kOffsetNewest) {
    start = newest;
  } else if (offset == kOffsetOldest) {
    start = oldest;
  } else if (offset < oldest || offset > newest) {
    return {nullptr, ErrOffsetOutOfRange};
  }
  return ConsumePartitions(topic, {{partition, start}});
}

std::pair<std::shared_ptr<PartitionConsumer>, errors::Error> KafkaConsumer::ConsumePartitions(
    const std::string& topic, const std::vector<std::pair<int32_t, int64_t>>& starts) {
  std::lock_guard lock(mu_);
  if (closed_) return {nullptr, errors::New("the Kafka consumer is closed")};
  if (starts.empty()) return {nullptr, errors::New("no partition to consume")};
  rd_kafka_t* rk = client_->Handle();
  if (rk == nullptr) return {nullptr, errors::New("the Kafka client is closed")};
  rd_kafka_topic_partition_list_t* list =
      rd_kafka_topic_partition_list_new(static_cast<int>(starts.size()));
  for (const auto& [partition, start] : starts) {
    rd_kafka_topic_partition_list_add(list, topic.c_str(), partition)->offset = start;
  }
  rd_kafka_resp_err_t err = rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  if (err) return {nullptr, KafkaError(err)};
  return {std::make_shared<PartitionConsumer>(client_, topic, starts.front().first,
                                              starts.front().second),
          nullptr};
}

std::pair<std::shared_ptr<PartitionConsumer>, errors::Error> KafkaConsumer::Subscribe(
    const std::string& topic) {
  std::lock_guard lock(mu_);
  if (closed_) return {nullptr, errors::New("the Kafka consumer is closed")};
  rd_kafka_t* rk = client_->Handle();
  if (rk == nullptr) return {nullptr, errors::New("the Kafka client is closed")};
  if (client_->Group().empty()) {
    return {nullptr, errors::New("the Kafka client is not a member of a consumer group")};
  }
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  if (err) return {nullptr, KafkaError(err)};
  return {std::make_shared<PartitionConsumer>(client_, topic, -1, -1, true), nullptr};
}

errors::Error KafkaConsumer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  // A group member's partitions are let go of when the client leaves the group.
  if (!client_->Group().empty()) return nullptr;
  if (rd_kafka_t* rk = client_->Handle()) rd_kafka_assign(rk, nullptr);
  return nullptr;
}

// ---- PartitionConsumer ----

PartitionConsumer::PartitionConsumer(std::shared_ptr<Client> client, std::string topic,
                                     int32_t partition, int64_t startOffset, bool subscribed)
    : client_(std::move(client)),
      topic_(std::move(topic)),
      partition_(partition),
      startOffset_(startOffset),
      subscribed_(subscribed) {}

PartitionConsumer::~PartitionConsumer() = default;

rd_kafka_message_t* PartitionConsumer::Poll(int timeoutMs) {
  if (closed_) return nullptr;
  rd_kafka_t* rk = client_->Handle();
  if (rk == nullptr) return nullptr;
  loopTopic = &topic_;
  rd_kafka_message_t* entry = rd_kafka_consumer_poll(rk, timeoutMs);
  loopTopic = nullptr;
  return entry;
}

void PartitionConsumer::Wake() {
  rd_kafka_t* rk = client_->Handle();
  if (rk == nullptr) return;
  rd_kafka_queue_t* q = rd_kafka_queue_get_consumer(rk);
  if (q == nullptr) return;
  rd_kafka_queue_yield(q);
  rd_kafka_queue_destroy(q);
}

errors::Error PartitionConsumer::Close() {
  if (closed_.exchange(true)) return nullptr;
  // The partitions are the client's only assignment. A subscription's stay until the client
  // leaves its group: nobody polls meanwhile, so none is handed over.
  if (rd_kafka_t* rk = client_->Handle(); rk != nullptr && !subscribed_) {
    rd_kafka_assign(rk, nullptr);
  }
  Wake();
  return nullptr;
}

// ---- OffsetManager ----

std::pair<std::shared_ptr<OffsetManager>, errors::Error> OffsetManager::New(
    const std::string& group, const std::shared_ptr<Client>& client) {
  if (!client || client->Closed()) return {nullptr, errors::New("the Kafka client is closed")};
  std::shared_ptr<OffsetManager> om(new OffsetManager());
  if (!client->Group().empty() && client->Group() == group) {
    // The client is the group's member: its commits must carry the member's generation.
    om->rk_ = client->Handle();
    om->borrowed_ = true;
    om->client_ = client;
  } else {
    rd_kafka_t* rk = nullptr;
    if (auto err = NewHandle(client->ClientSettings(), &group, rk)) return {nullptr, err};
    if (AddBrokers(rk, client->Brokers()) == 0) {
      rd_kafka_destroy(rk);
      return {nullptr, errors::New("no usable broker address in the broker list")};
    }
    om->rk_ = rk;
  }
  om->group_ = group;
  return {om, nullptr};
}

OffsetManager::~OffsetManager() {
  // The owner's own Close reports the last commit's outcome; this one only makes sure it ran.
  (void)Close();
}

std::pair<std::shared_ptr<PartitionOffsetManager>, errors::Error> OffsetManager::ManagePartition(
    const std::string& topic, int32_t partition) {
  std::lock_guard lock(mu_);
  if (closed_) return {nullptr, errors::New("the offset manager is closed")};
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition);
  // librdkafka retries the offset fetch at the coordinator on its own within the time-out.
  rd_kafka_resp_err_t err =
      rd_kafka_committed(rk_, list, static_cast<int>(kNetworkTimeout.count() * 1000));
  if (!err) err = list->elems[0].err;
  int64_t offset = list->elems[0].offset;
  std::string metadata;
  if (list->elems[0].metadata != nullptr) {
    metadata.assign(static_cast<const char*>(list->elems[0].metadata),
                    list->elems[0].metadata_size);
  }
  rd_kafka_topic_partition_list_destroy(list);
  if (err) return {nullptr, KafkaError(err)};
  if (offset < 0) {  // nothing committed
    offset = -1;
    metadata.clear();
  }
  auto pom = std::make_shared<PartitionOffsetManager>(topic, partition, offset, metadata);
  pom->changed_ = work_;
  // The partition came back before its last mark of before went through: it is read again from
  // the position just read, and that earlier mark is dropped (the partition's positions come
  // from this reading now).
  std::erase_if(owed_, [&](const std::shared_ptr<PartitionOffsetManager>& owed) {
    return owed->partition_ == partition && owed->topic_ == topic;
  });
  poms_.push_back(pom);
  return {pom, nullptr};
}

void OffsetManager::Tick() {
  if (!work_->load()) return;
  // The task holding the lock commits (or closes) and sends what changed meanwhile; this one
  // never waits for it. work_ stays set for the next tick.
  std::unique_lock commit(commitMu_, std::try_to_lock);
  if (!commit.owns_lock() || rk_ == nullptr) return;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  if (inFlight_ && !Settle({}, std::nullopt, err)) return;  // its answer is still out
  if (HeldForRebalance() || clk::Current().MonoNow() < retryAt_) return;
  // Cleared before the marks are read: a mark taken from here on sets it again.
  *work_ = false;
  DrainEvents();
  std::vector<PendingMark> marks = ChangedMarks(nullptr);
  if (marks.empty()) return;
  const uint64_t assigns = Assigns();
  if (const rd_kafka_resp_err_t sendErr = Send(marks, assigns)) Failed(marks, sendErr, assigns);
  *work_ = true;  // the answer to settle, or the marks to send again
}

bool OffsetManager::HeldForRebalance() {
  std::lock_guard lock(mu_);
  return heldForRebalance_;
}

uint64_t OffsetManager::Assigns() {
  std::lock_guard lock(mu_);
  return assigns_;
}

void OffsetManager::RebalanceDone() {
  {
    std::lock_guard lock(mu_);
    ++assigns_;
    heldForRebalance_ = false;
  }
  *work_ = true;
  std::lock_guard commit(commitMu_);
  if (rk_ == nullptr) return;
  // What was refused while the group rebalanced goes out now that the member's assignment is
  // settled, not a tick later. A commit that fails here is logged and tried again a second
  // later.
  (void)CommitMarksLocked({}, kSettledCommitLimit);
}

errors::Error OffsetManager::Release(const std::shared_ptr<PartitionOffsetManager>& pom,
                                     bool commit) {
  errors::Error err;
  if (commit) {
    std::lock_guard handle(commitMu_);
    if (rk_ != nullptr && !CommitMarksLocked({}, kNetworkTimeout, pom.get())) {
      err = errors::New("the offsets were not committed");
    }
  }
  std::lock_guard lock(mu_);
  std::erase(poms_, pom);
  // A last commit that did not go through (refused, say, because the group is rebalancing once
  // more) goes out with the next one that does: first thing when the member is told its next
  // assignment (RebalanceDone), so that the partition's next owner finds it, or else with the
  // next tick.
  if (err) owed_.push_back(pom);
  return err;
}

void OffsetManager::DrainEvents() {
  // A borrowed handle's events arrive on the client's queue, beside its messages.
  if (borrowed_) return;
  rd_kafka_queue_t* mainq = rd_kafka_queue_get_main(rk_);
  while (rd_kafka_event_t* ev = rd_kafka_queue_poll(mainq, 0)) {
    if (rd_kafka_event_type(ev) == RD_KAFKA_EVENT_ERROR) {
      log.Debugf("Kafka offset manager of group %v: %v", group_,
                 std::string_view(rd_kafka_event_error_string(ev)));
    }
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_queue_destroy(mainq);
}

std::vector<OffsetManager::PendingMark> OffsetManager::ChangedMarks(
    const PartitionOffsetManager* only) {
  std::vector<PendingMark> marks;
  std::lock_guard lock(mu_);
  for (const auto* list : {&owed_, &poms_}) {
    for (const auto& pom : *list) {
      if (only != nullptr && pom.get() != only) continue;
      std::lock_guard plock(pom->mu_);
      if (pom->version_ != pom->committedVersion_) {
        marks.push_back({pom, pom->mark_, pom->markMetadata_, pom->version_});
      }
    }
  }
  return marks;
}

rd_kafka_resp_err_t OffsetManager::Send(std::vector<PendingMark> marks, uint64_t assignsAtSend) {
  rd_kafka_topic_partition_list_t* list =
      rd_kafka_topic_partition_list_new(static_cast<int>(marks.size()));
  for (const auto& it : marks) {
    rd_kafka_topic_partition_t* tp =
        rd_kafka_topic_partition_list_add(list, it.pom->topic_.c_str(), it.pom->partition_);
    tp->offset = it.offset;
    // The list frees the metadata with free().
    tp->metadata = std::malloc(it.metadata.size() + 1);
    std::memcpy(tp->metadata, it.metadata.data(), it.metadata.size());
    tp->metadata_size = it.metadata.size();
  }
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk_);
  const rd_kafka_resp_err_t err = rd_kafka_commit_queue(rk_, list, q, nullptr, nullptr);
  rd_kafka_topic_partition_list_destroy(list);
  if (err) {
    rd_kafka_queue_destroy(q);
    return err;
  }
  inFlight_ = InFlight{q, std::move(marks), assignsAtSend};
  *work_ = true;
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool OffsetManager::Settle(std::stop_token stop, std::optional<clk::MonoTime> deadline,
                           rd_kafka_resp_err_t& err) {
  rd_kafka_event_t* ev = rd_kafka_queue_poll(inFlight_->queue, 0);
  // librdkafka's queue wait, in slices so that the deadline and the stop are seen.
  while (ev == nullptr && deadline && clk::Current().MonoNow() < *deadline &&
         !stop.stop_requested()) {
    ev = rd_kafka_queue_poll(inFlight_->queue, std::min(kQueueSliceMs, RemainingMs(*deadline)));
  }
  if (ev == nullptr) return false;
  err = rd_kafka_event_error(ev);
  if (!err) {
    if (const auto* res = rd_kafka_event_topic_partition_list(ev)) {
      for (int i = 0; i < res->cnt && !err; ++i) err = res->elems[i].err;
    }
  }
  rd_kafka_event_destroy(ev);
  rd_kafka_queue_destroy(inFlight_->queue);
  const std::vector<PendingMark> marks = std::move(inFlight_->marks);
  const uint64_t assignsAtSend = inFlight_->assignsAtSend;
  inFlight_.reset();
  if (err) {
    Failed(marks, err, assignsAtSend);
    return true;
  }
  retryAt_ = {};
  for (const auto& it : marks) {
    std::lock_guard plock(it.pom->mu_);
    if (it.version > it.pom->committedVersion_) it.pom->committedVersion_ = it.version;
    if (CommitObserver o = commitObserver.load()) o(it.pom->partition_, it.offset);
  }
  std::lock_guard lock(mu_);
  std::erase_if(owed_, [](const std::shared_ptr<PartitionOffsetManager>& pom) {
    std::lock_guard plock(pom->mu_);
    return pom->version_ == pom->committedVersion_;
  });
  return true;
}

void OffsetManager::Failed(const std::vector<PendingMark>& marks, rd_kafka_resp_err_t err,
                           uint64_t assignsAtSend) {
  if (borrowed_ && RefusedForRebalance(err)) {
    // The group rebalances, and the member takes part: it is told its assignment when the
    // coordinator answers it. A commit still travelling when the coordinator moves to the next
    // generation is refused as from an old one, and librdkafka then counts every partition of
    // the member as lost: once-a-second commits wait for that answer (RebalanceDone). A
    // refusal of a commit sent before the member was last told its assignment belongs to a
    // rebalance that has ended for it already, and holds nothing.
    std::lock_guard lock(mu_);
    if (assigns_ == assignsAtSend) heldForRebalance_ = true;
  }
  // The next tick tries again no sooner than a second from now.
  retryAt_ = clk::Current().MonoNow() + kCommitInterval;
  *work_ = true;
  log.Errorf("Error while committing offset for topic %v, %v\n", marks.front().pom->topic_,
             KafkaError(err));
}

bool OffsetManager::CommitMarksLocked(std::stop_token stop, clk::Duration limit,
                                      const PartitionOffsetManager* only) {
  const clk::MonoTime deadline = clk::Current().MonoNow() + limit;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  // A commit whose answer was not awaited to the end (its wait was cut short) goes first:
  // nothing is sent after it until it was answered. Its marks, when it failed, are still
  // changed and go out with this commit.
  if (inFlight_ && !Settle(stop, deadline, err)) return false;
  std::vector<PendingMark> marks = ChangedMarks(only);
  if (marks.empty()) return true;
  const uint64_t assigns = Assigns();
  if (const rd_kafka_resp_err_t sendErr = Send(marks, assigns)) {
    Failed(marks, sendErr, assigns);
    return false;
  }
  if (!Settle(stop, deadline, err)) return false;
  return err == RD_KAFKA_RESP_ERR_NO_ERROR;
}

errors::Error OffsetManager::CommitNow() {
  std::lock_guard commit(commitMu_);
  if (rk_ == nullptr) return errors::New("the offset manager is closed");
  if (!CommitMarksLocked({}, kNetworkTimeout)) return errors::New("the offsets were not committed");
  return nullptr;
}

errors::Error OffsetManager::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    closed_ = true;
  }
  std::lock_guard commit(commitMu_);
  // The last commit: up to 4 tries within one network time-out.
  clk::Clock& clock = clk::Current();
  const clk::MonoTime deadline = clock.MonoNow() + kNetworkTimeout;
  for (int t = 0; t < kFinalCommitTries && clock.MonoNow() < deadline; ++t) {
    if (CommitMarksLocked({}, deadline - clock.MonoNow())) break;
  }
  if (inFlight_) {
    // Its answer is no longer awaited; librdkafka keeps the queue until the answer came.
    rd_kafka_queue_destroy(inFlight_->queue);
    inFlight_.reset();
  }
  DrainEvents();
  if (!borrowed_) rd_kafka_destroy_flags(rk_, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  rk_ = nullptr;
  client_.reset();
  return nullptr;
}

// ---- PartitionOffsetManager ----

PartitionOffsetManager::PartitionOffsetManager(std::string topic, int32_t partition, int64_t offset,
                                               std::string metadata)
    : topic_(std::move(topic)),
      partition_(partition),
      initialOffset_(offset),
      initialMetadata_(std::move(metadata)),
      mark_(offset),
      markMetadata_(initialMetadata_) {}

std::pair<int64_t, std::string> PartitionOffsetManager::NextOffset() const {
  return {initialOffset_, initialMetadata_};
}

bool PartitionOffsetManager::MarkOffset(int64_t offset, std::string_view metadata) {
  std::lock_guard lock(mu_);
  if (offset < mark_) return false;
  if (offset == mark_) return true;
  mark_ = offset;
  markMetadata_.assign(metadata);
  ++version_;
  if (changed_) *changed_ = true;
  return true;
}

void PartitionOffsetManager::ResetMark(int64_t offset, std::string_view metadata) {
  std::lock_guard lock(mu_);
  mark_ = offset;
  markMetadata_.assign(metadata);
  ++version_;
  if (changed_) *changed_ = true;
}

int64_t PartitionOffsetManager::Mark() const {
  std::lock_guard lock(mu_);
  return mark_;
}

errors::Error PartitionOffsetManager::Close() {
  return nullptr;
}

}  // namespace varnix::mq
