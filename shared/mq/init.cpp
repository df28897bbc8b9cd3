#include "shared/mq/init.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "shared/clock/clock.h"
#include "shared/configstore/configstore.h"
#include "shared/logging/logging.h"
#include "shared/trace/trace.h"

namespace varnix::mq {

namespace {

const logging::LogFields log;

constexpr int kClientAttempts = 3;
constexpr auto kClientRetryPause = std::chrono::seconds(3);
// How long the message loop waits for the queue before it looks at its flags again. Close and
// `kill` wake it at once; this only bounds a missed wake-up.
constexpr int kLoopPollMs = 500;

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// What the loop took from the partition consumer's queue.
struct Taken {
  enum Kind { kNothing, kMessage, kEmpty, kError } kind = kNothing;
  Message message;
  std::string error;
  bool stopped = false;  // the error stopped the partition consumer
};

// Copies the entry out and destroys it.
Taken take(rd_kafka_message_t* entry, const std::string& topic) {
  Taken t;
  if (entry == nullptr) return t;
  if (entry->err) {
    t.kind = Taken::kError;
    t.error = rd_kafka_message_errstr(entry);
    t.stopped = entry->err == RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET;
  } else if (entry->rkt == nullptr) {
    t.kind = Taken::kEmpty;
  } else {
    t.kind = Taken::kMessage;
    if (entry->key != nullptr) {
      t.message.HasKey = true;
      t.message.Key.assign(static_cast<const char*>(entry->key), entry->key_len);
    }
    if (entry->payload != nullptr) {
      t.message.Value.assign(static_cast<const char*>(entry->payload), entry->len);
    }
    t.message.Topic = topic;
    t.message.Offset = entry->offset;
    t.message.Partition = entry->partition;
  }
  rd_kafka_message_destroy(entry);
  return t;
}

}  // namespace

// ---- Settings ----

std::tuple<std::string, bool, errors::Error> getConfig() {
  auto [uri, err] = configstore::GetConfigParam("kafkauri");
  std::string secureMode;
  if (err || uri.empty()) {
    uri = EnvOr("KAFKA_URI");
    secureMode = EnvOr("KAFKA_SECURE_MODE");
  } else {
    auto [mode, modeErr] = configstore::GetConfigParam("kafkasecuremode");
    secureMode = std::move(mode);
    err = std::move(modeErr);
  }
  log.Debugf("Configured Kafka URI: %v, Secure mode: %v \n", uri, secureMode);
  if (!uri.empty() && !secureMode.empty()) {
    return {uri, lower(secureMode) != "no", nullptr};
  }
  log.Errorf("Invalid Kafka details: %v\n", err);
  return {"", true, errors::MakeErrorT(errors::ErrInvalidInput, "Invalid Kafka details", err)};
}

DeadLetterSetting GetDeadLetterTopic() {
  DeadLetterSetting out;
  auto [value, err] = configstore::GetConfigParam("deadlettertopic");
  out.storeErr = err;
  out.topic = std::string(TrimSpace(value));
  out.fromStore = !err && !out.topic.empty();
  if (!out.fromStore) out.topic = std::string(TrimSpace(EnvOr("KAFKA_DEAD_LETTER_TOPIC")));
  return out;
}

std::pair<tlscipher::ClientTlsSettings, errors::Error> initTLS() {
  tlscipher::ClientTlsSettings tls;
  tlscipher::ClientTlsStep failed = tlscipher::ClientTlsStep::kNone;
  if (auto err = tlscipher::BuildClientTlsSettings(tls, &failed)) {
    if (failed == tlscipher::ClientTlsStep::kReadCA) {
      log.Errorf("Error while reading CA cert file, %v\n", err);
    } else {
      log.Errorf("Error while loading certificate and key pair, %v\n", err);
    }
    return {tls, err};
  }
  return {tls, nullptr};
}

Settings ClientSettingsFor(const std::string& topic) {
  const std::string clientID = "ZELT" + topic + "Consumer";
  return {
      {"client.id", clientID},
      // librdkafka's consumer needs a group name to take an assignment. This handle never joins
      // it, commits to it or reads offsets from it; offsets live in the offset manager's group.
      {"group.id", clientID},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      // A position the broker no longer accepts stops the partition consumer (a consumer error)
      // instead of moving silently.
      {"auto.offset.reset", "error"},
      {"enable.partition.eof", "false"},
      // Request versions are negotiated per broker; 2.1.0 is the assumed broker version when the
      // negotiation is not possible.
      {"api.version.request", "true"},
      {"broker.version.fallback", "2.1.0"},
      // Full cluster metadata, refreshed every 10 minutes; after a lost leader the metadata is
      // asked again 2 s later (librdkafka then backs off further on its own).
      {"topic.metadata.refresh.interval.ms", "600000"},
      {"topic.metadata.refresh.sparse", "false"},
      {"topic.metadata.refresh.fast.interval.ms", "2000"},
      // Network: 30 s to connect, 30 s per request; 5 requests in flight per connection.
      {"socket.connection.setup.timeout.ms", "30000"},
      {"socket.timeout.ms", "30000"},
      {"max.in.flight.requests.per.connection", "5"},
      // Fetching: at least 1 byte, 1 MiB per partition, the broker waits at most 500 ms; a
      // failed fetch is retried after 2 s.
      {"fetch.min.bytes", "1"},
      {"max.partition.fetch.bytes", "1048576"},
      {"fetch.wait.max.ms", "500"},
      {"fetch.error.backoff.ms", "2000"},
      // Read-ahead is bounded by bytes, not by a message count. librdkafka stops fetching for
      // about a second whenever the partition's queue holds more than either bound; one fetch of
      // 1 MiB brings thousands of small events, so a bound of a few hundred messages made the
      // consumer idle most of every second while the handler had nothing left to read. 16 MiB
      // is well over a second of events at full speed, so the queue never runs dry while the
      // fetcher waits, and still keeps the read-ahead's memory small and fixed. The message
      // threshold stays at librdkafka's default, which the byte bound always reaches first.
      {"queued.max.messages.kbytes", "16384"},
  };
}

Settings GroupSettings() {
  return {
      // Partitions move one by one: a member keeps reading what it keeps while others join or
      // leave, and the stickiness keeps each partition where it is when it can.
      {"partition.assignment.strategy", "cooperative-sticky"},
      // A member that stopped without leaving (killed, cut off) loses its partitions to the
      // others after 10 s without a heartbeat.
      {"session.timeout.ms", "10000"},
      {"heartbeat.interval.ms", "3000"},
  };
}

Settings TlsSettings(const tlscipher::ClientTlsSettings& tls) {
  return {
      {"security.protocol", "ssl"},
      // The CA bundle is the only trust store (no system roots are loaded when it is given).
      {"ssl.ca.location", tls.caFile},
      {"ssl.certificate.location", tls.certFile},
      {"ssl.key.location", tls.keyFile},
      {"enable.ssl.certificate.verification", "true"},
      {"ssl.endpoint.identification.algorithm", "https"},
      {"ssl.curves.list", tlscipher::CurveList(tls.profile.curves)},
  };
}

std::vector<std::string> SplitBrokers(const std::string& uri) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = uri.find(',', start);
    out.push_back(
        uri.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---- Building ----

std::pair<std::shared_ptr<Consumer>, errors::Error> NewConsumer(
    std::string topic, std::vector<ConsumerOption> options) {
  auto c = std::make_shared<Consumer>();
  c->topic = std::move(topic);

  auto [uri, secure, err] = getConfig();
  if (err) {
    log.Errorf("Error while getting configured Kafka details, %v\n", err);
    return {c, err};
  }
  auto [plan, planErr] = getPartitionsConfig();
  if (planErr) {
    log.Errorf("Error while getting configured Kafka details, %v\n", planErr);
    return {c, planErr};
  }
  c->plan = std::move(plan);
  const bool member = c->plan.mode == PartitionPlan::Mode::kGroup;

  Settings settings = ClientSettingsFor(c->topic);
  if (member) {
    for (auto& kv : GroupSettings()) settings.push_back(std::move(kv));
  }
  if (secure) {
    auto [tls, tlsErr] = initTLS();
    if (tlsErr) {
      log.Errorf("Error while initializing TLS, %v\n", tlsErr);
      return {c, tlsErr};
    }
    for (auto& kv : TlsSettings(tls)) settings.push_back(std::move(kv));
  }

  const std::vector<std::string> brokers = SplitBrokers(uri);
  errors::Error clientErr;
  for (int attempt = 0; attempt < kClientAttempts; ++attempt) {
    std::tie(c->Client, clientErr) =
        Client::Connect(brokers, settings, member ? std::string(kConsumerGroup) : std::string());
    if (!clientErr) break;
    clk::Current().SleepFor(kClientRetryPause);
  }
  if (clientErr) {
    log.Errorf("Error while initializing new Kafka client, %v\n", clientErr);
    return {c, clientErr};
  }

  auto [kc, kcErr] = KafkaConsumer::New(c->Client);
  c->Consumer = kc;
  if (kcErr) {
    log.Errorf("Error while initializing new Kafka consumer, %v\n", kcErr);
    return {c, kcErr};
  }

  c->offset = kOffsetNewest;
  c->kill = std::stop_source();

  for (auto& option : options) {
    auto [next, optErr] = option(c);
    if (optErr) {
      log.Errorf("Error while initializing new Kafka consumer with custom options, %v\n", optErr);
      return {next, optErr};
    }
    c = std::move(next);
  }
  return {c, nullptr};
}

std::pair<std::shared_ptr<Consumer>, errors::Error> Manual(std::shared_ptr<Consumer> consumer) {
  consumer->manualCommit = true;
  return {consumer, nullptr};
}

ConsumerOption ManageOffset(std::string group) {
  return [group = std::move(group)](
             std::shared_ptr<Consumer> c) -> std::pair<std::shared_ptr<Consumer>, errors::Error> {
    auto [om, err] = OffsetManager::New(group, c->Client);
    c->offmanager = om;
    if (err) {
      log.Errorf("Error while initializing offset manager , %v\n", err);
      return {c, err};
    }
    // A group member reads a partition's position when the coordinator hands it over; its
    // plan lists none.
    for (int32_t partition : c->plan.partitions) {
      if (auto pomErr = c->ManagePartition(partition)) return {c, pomErr};
    }
    return {c, nullptr};
  };
}

errors::Error Consumer::ManagePartition(int32_t partition) {
  auto [pom, err] = offmanager->ManagePartition(topic, partition);
  if (err) {
    log.Errorf("Error while initializing partition offset manager for topic %v, %v\n", topic, err);
    return err;
  }
  auto [next, metadata] = pom->NextOffset();
  std::lock_guard lock(mu);
  if (partition == kPartition) {
    partoffmanager = pom;
    offset = next;
  }
  Assigned& a = assigned_[partition];
  a.pom = pom;
  a.offset = next;
  if (partition == kPartition) {
    log.Debugf("Next offset to consume %v: %v\n", metadata, next);
  } else {
    log.Debugf("Next offset to consume of partition %v %v: %v\n", partition, metadata, next);
  }
  return nullptr;
}

// ---- Consuming ----

errors::Error Consumer::Handle(MessageHandler handler) {
  if (!handler) return EmptyMessageHandler;
  if (!Consumer) return errors::New("the Kafka consumer was not built");
  {
    std::lock_guard lock(loopMu_);
    if (closing_) return errors::New("the Kafka consumer is closed");
    if (Partconsumer) return errors::New("the Kafka consumer is already consuming");
  }
  std::shared_ptr<PartitionConsumer> pc;
  errors::Error err;
  if (plan.mode == PartitionPlan::Mode::kGroup) {
    // The coordinator's decisions arrive while the loop polls; each partition handed over
    // starts where Requested and ResolveStart say.
    // Told while the loop polls or while Close closes the client; the destructor takes the
    // hook away once the loop has ended.
    Client->SetRebalance(
        [this](rd_kafka_t* rk, rd_kafka_resp_err_t e, rd_kafka_topic_partition_list_t* parts) {
          Rebalance(rk, e, parts);
        });
    std::tie(pc, err) = Consumer->Subscribe(topic);
  } else {
    std::vector<std::pair<int32_t, int64_t>> starts;
    for (int32_t partition : plan.partitions) {
      auto [start, startErr] = ResolveStart(partition, Requested(partition));
      if (startErr) return startErr;
      starts.emplace_back(partition, start);
    }
    {
      std::lock_guard lock(mu);
      for (const auto& [partition, start] : starts) assigned_[partition].offset = start;
    }
    std::tie(pc, err) = Consumer->ConsumePartitions(topic, starts);
  }
  Partconsumer = pc;
  if (err) return err;
  loop_ = std::thread([this, handler = std::move(handler), pc = pc] { Loop(handler, pc); });
  return nullptr;
}

int64_t Consumer::Requested(int32_t partition) {
  std::lock_guard lock(mu);
  int64_t& requested = partition == kPartition ? offset : assigned_[partition].offset;
  if (fromBegining && requested == kOffsetNewest) {
    log.Errorf("oldest setting enabled: setting offset to %d", kOffsetOldest);
    requested = kOffsetOldest;
  }
  return requested;
}

std::pair<int64_t, errors::Error> Consumer::ResolveStart(int32_t partition, int64_t requested) {
  int64_t oldest = 0, newest = 0;
  if (auto err = Client->Watermarks(topic, partition, oldest, newest)) return {0, err};
  PartitionStart told;
  told.partition = partition;
  told.newest = newest;
  {
    std::lock_guard lock(mu);
    auto it = assigned_.find(partition);
    if (it != assigned_.end() && it->second.pom)
      told.committed = it->second.pom->NextOffset().first;
  }
  // The newest and oldest offsets are resolved here, so that a message produced after the
  // start is always read. A position below the oldest retained message starts at the oldest
  // one: everything still on the topic is read. A position beyond the newest starts at the
  // newest.
  bool outOfRange = false;
  if (requested == kOffsetNewest) {
    told.start = newest;
  } else if (requested == kOffsetOldest) {
    told.start = oldest;
  } else if (requested >= oldest && requested <= newest) {
    told.start = requested;
  } else {
    outOfRange = true;
    told.start = requested > newest ? newest : oldest;
  }
  // The owner may refuse; then nothing starts and the stored position stays.
  if (OnPartitionStart) {
    if (auto err = OnPartitionStart(told)) return {0, err};
  }
  if (!outOfRange) return {told.start, nullptr};
  if (partition == kPartition) {
    log.Errorf(
        "Offset %d of topic %v is out of range (oldest retained %d, newest %d): consuming from "
        "offset %d",
        requested, topic, oldest, newest, told.start);
  } else {
    log.Errorf(
        "Offset %d of partition %d of topic %v is out of range (oldest retained %d, newest %d): "
        "consuming from offset %d",
        requested, partition, topic, oldest, newest, told.start);
  }
  if (requested > newest) RewindStoredPosition(partition, told.start);
  return {told.start, nullptr};
}

void Consumer::RewindStoredPosition(int32_t partition, int64_t start) {
  // The stored position lies beyond every offset the partition will have for a long time, and
  // marks only ever grow: without moving it back, no later commit would reach the group, and
  // every later consumer would again start at the newest offset, skipping what came meanwhile.
  std::shared_ptr<OffsetManager> om;
  {
    std::lock_guard lock(mu);
    auto it = assigned_.find(partition);
    if (it == assigned_.end() || !it->second.pom) return;
    it->second.pom->ResetMark(start, kOffsetMetadata);
    om = offmanager;
  }
  // Committed at once rather than within the second, so that a consumer started after an
  // abrupt end finds the new position. A failed commit is logged by the manager and tried
  // again once a second.
  if (om) (void)om->CommitNow();
}

void Consumer::Rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                         rd_kafka_topic_partition_list_t* parts) {
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    // The coordinator has answered the member: commits held back since one was refused for the
    // rebalance go out now, before the partitions handed over are looked at.
    std::shared_ptr<OffsetManager> om;
    {
      std::lock_guard lock(mu);
      om = offmanager;
    }
    if (om) om->RebalanceDone();
    AssignGiven(rk, parts);
  } else if (err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
    RevokeTaken(rk, parts);
  } else {
    log.Errorf("Rebalance of topic %v failed, %v\n", topic,
               std::string_view(rd_kafka_err2str(err)));
    rd_kafka_assign(rk, nullptr);
  }
}

void Consumer::AssignGiven(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* parts) {
  bool closing;
  {
    std::lock_guard lock(loopMu_);
    closing = closing_;
  }
  std::string names;
  for (int i = 0; i < parts->cnt; ++i) {
    rd_kafka_topic_partition_t& tp = parts->elems[i];
    names += (names.empty() ? "" : ",") + std::to_string(tp.partition);
    // Where the group's position says, or where librdkafka finds it when it could not be read
    // or resolved here: a position the broker refuses then ends the loop, and the watchdog
    // starts a new consumer.
    tp.offset = RD_KAFKA_OFFSET_STORED;
    if (closing) continue;
    std::shared_ptr<OffsetManager> om;
    {
      std::lock_guard lock(mu);
      om = offmanager;
    }
    if (OnPartitionAssigned) OnPartitionAssigned(tp.partition);
    errors::Error failed =
        om ? ManagePartition(tp.partition) : errors::New("the consumer has no offset manager");
    int64_t start = 0;
    if (!failed) std::tie(start, failed) = ResolveStart(tp.partition, Requested(tp.partition));
    if (failed) {
      // Read without a known position (or refused by the owner), the partition could be
      // neither committed nor counted exactly: nothing of it is handed over, and the loop
      // ends so that the watchdog starts a new consumer, which is handed it anew.
      log.Errorf("Cannot start partition %d of topic %v, %v\n", tp.partition, topic, failed);
      restartWanted_ = true;
      std::lock_guard lock(mu);
      assigned_[tp.partition];
      continue;
    }
    tp.offset = start;
    std::lock_guard lock(mu);
    assigned_[tp.partition].offset = start;
  }
  log.Infof("Partitions %v of topic %v assigned", names, topic);
  if (rd_kafka_error_t* e = rd_kafka_incremental_assign(rk, parts)) {
    log.Errorf("Assigning partitions %v of topic %v failed, %v\n", names, topic,
               std::string_view(rd_kafka_error_string(e)));
    rd_kafka_error_destroy(e);
  }
}

void Consumer::RevokeTaken(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* parts) {
  bool closing;
  {
    std::lock_guard lock(loopMu_);
    closing = closing_;
  }
  // Lost: the membership ended (the session expired); the partitions may already be read by
  // another member, and no commit of this one would be taken.
  const bool lost = rd_kafka_assignment_lost(rk) != 0;
  std::string names;
  std::vector<int32_t> partitions;
  for (int i = 0; i < parts->cnt; ++i) {
    partitions.push_back(parts->elems[i].partition);
    names += (names.empty() ? "" : ",") + std::to_string(parts->elems[i].partition);
  }
  // The owner finishes what it can of the partitions and commits what was delivered; then
  // whatever is left gives up, and the last marks go to the group before the partitions go.
  if (!closing && OnPartitionRevoked) OnPartitionRevoked(partitions, lost);
  for (const int32_t partition : partitions) {
    Assigned a;
    std::shared_ptr<OffsetManager> om;
    {
      std::lock_guard lock(mu);
      auto it = assigned_.find(partition);
      if (it == assigned_.end()) continue;
      a = std::move(it->second);
      assigned_.erase(it);
      if (partition == kPartition) partoffmanager = nullptr;
      om = offmanager;
    }
    a.closing->request_stop();
    if (om && a.pom) {
      if (auto err = om->Release(a.pom, !lost)) {
        log.Errorf("Error while committing offset for topic %v, %v\n", topic, err);
      }
    }
  }
  log.Infof("Partitions %v of topic %v revoked%v", names, topic, lost ? " (lost)" : "");
  if (rd_kafka_error_t* e = rd_kafka_incremental_unassign(rk, parts)) {
    log.Errorf("Unassigning partitions %v of topic %v failed, %v\n", names, topic,
               std::string_view(rd_kafka_error_string(e)));
    rd_kafka_error_destroy(e);
  }
}

void Consumer::NotifyLoop() {
  { std::lock_guard lock(loopMu_); }
  loopCv_.notify_all();
}

void Consumer::Loop(const MessageHandler& handler, const std::shared_ptr<PartitionConsumer>& pc) {
  std::stop_token killed = kill.get_token();
  for (;;) {
    {
      std::unique_lock lock(loopMu_);
      // Once Close has begun, wait for the closed queue or `kill` without taking messages.
      loopCv_.wait(lock, [&] { return !closing_ || killed.stop_requested() || pc->Closed(); });
      if (killed.stop_requested()) break;
      if (pc->Closed()) {
        log.Errorf("Partition consumer message channel closed.\n");
        break;
      }
      polling_ = true;
    }
    // Everything needed is copied out of the entry before the client is let go of, so that
    // Close may close the client as soon as it sees the loop outside the client.
    rd_kafka_message_t* entry = pc->Poll(kLoopPollMs);
    Taken taken = take(entry, topic);
    bool closing;
    {
      std::lock_guard lock(loopMu_);
      polling_ = false;
      closing = closing_;
    }
    loopCv_.notify_all();
    if (restartWanted_) {
      // A partition handed over could not be started exactly (see AssignGiven): this consumer
      // hands nothing more over; the next one is handed the partitions anew.
      log.Errorf("Kafka message loop of topic %v ends: a partition could not be started\n", topic);
      pc->Stopped();
      break;
    }
    if (taken.kind == Taken::kNothing) {
      FlushCommits();
      continue;
    }
    if (closing) continue;  // no message is handed over once Close has begun

    if (taken.kind == Taken::kError) {
      log.Errorf("Partition consumer error in topic %v, %v\n", topic, taken.error);
      if (taken.stopped) {
        // The broker no longer accepts the position: the partition consumer has stopped.
        pc->Stopped();
        log.Errorf("Partition consumer message channel closed.\n");
        break;
      }
      continue;
    }
    if (taken.kind == Taken::kEmpty) {
      log.Errorf("Partition consumer error in topic %v, %v\n", topic, EmptyMessage);
      continue;
    }
    const Message& msg = taken.message;
    if (handler(msg)) {
      log.Errorf("error in topic %v handler\n", topic);
      continue;
    }
    if (!manualCommit) CommitPartitionOffset(msg.Partition, msg.Offset);
    // The loop owns the handle's polling: the answer to a commit in flight is settled here and
    // the marks it held back go out.
    FlushCommits();
  }
  loopEnded_ = true;
}

bool Consumer::CommitOffset(int64_t committed) {
  return CommitPartitionOffset(kPartition, committed);
}

bool Consumer::CommitPartitionOffset(int32_t partition, int64_t committed) {
  trace::Instant("CommitOffset", "mq");
  std::shared_ptr<OffsetManager> om;
  {
    std::lock_guard lock(mu);
    if (partition == kPartition) offset = committed;
    auto it = assigned_.find(partition);
    if (it == assigned_.end()) return false;
    it->second.offset = committed;
    if (!it->second.pom || !it->second.pom->MarkOffset(committed + 1, kOffsetMetadata)) {
      return false;
    }
    om = offmanager;
  }
  // Sent now, without waiting for the answer, unless a commit is in flight.
  if (om) om->Tick();
  return true;
}

void Consumer::FlushCommits() {
  std::shared_ptr<OffsetManager> om;
  {
    std::lock_guard lock(mu);
    om = offmanager;
  }
  if (om) om->Tick();
}

std::stop_token Consumer::PartitionClosing(int32_t partition) const {
  std::lock_guard lock(mu);
  auto it = assigned_.find(partition);
  // A partition not read (any more) has nothing left to wait for.
  if (it == assigned_.end()) {
    std::stop_source done;
    done.request_stop();
    return done.get_token();
  }
  return it->second.closing->get_token();
}

void Consumer::CloseAllPartitions() {
  std::lock_guard lock(mu);
  for (auto& [partition, a] : assigned_) a.closing->request_stop();
}

int64_t Consumer::CurrentOffset() {
  std::lock_guard lock(mu);
  return offset;
}

std::vector<int32_t> Consumer::Partitions() {
  std::vector<int32_t> out;
  std::lock_guard lock(mu);
  for (const auto& [partition, a] : assigned_) out.push_back(partition);
  return out;
}

int64_t Consumer::PartitionOffset(int32_t partition) {
  std::lock_guard lock(mu);
  auto it = assigned_.find(partition);
  return it == assigned_.end() ? -1 : it->second.offset;
}

void Consumer::StopConsuming() {
  closingSrc_.request_stop();
  CloseAllPartitions();
  {
    std::unique_lock lock(loopMu_);
    closing_ = true;
    if (Partconsumer) Partconsumer->Wake();
    loopCv_.wait(lock, [&] { return !polling_; });
  }
  if (Partconsumer) {
    (void)Partconsumer->Close();  // it cannot fail; Close reports the consumer's outcome
    NotifyLoop();
  }
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

errors::Error Consumer::Close() {
  // Work still waiting for a message of this consumer gives up at once.
  closingSrc_.request_stop();
  CloseAllPartitions();
  // From here on the loop hands over no further message. A Poll in progress is woken and
  // awaited (with the copying out of what it returned), so that nothing uses the client while
  // it is being closed below.
  {
    std::unique_lock lock(loopMu_);
    closing_ = true;
    if (Partconsumer) Partconsumer->Wake();
    loopCv_.wait(lock, [&] { return !polling_; });
  }

  // 1 and 2: the offset managers, under the lock that CommitOffset holds, so that no mark goes
  // to a manager that is being closed; a later CommitOffset marks nothing.
  std::shared_ptr<OffsetManager> om;
  std::shared_ptr<PartitionOffsetManager> pom;
  {
    std::lock_guard lock(mu);
    om = std::move(offmanager);
    offmanager = nullptr;
    pom = partoffmanager;
    partoffmanager = nullptr;
    // Nothing is marked any more.
    for (auto& [partition, a] : assigned_) a.pom = nullptr;
  }
  if (om) {
    if (auto err = om->Close()) return err;  // commits the current mark one last time
  }
  if (pom) {
    if (auto err = pom->Close()) {
      std::lock_guard lock(mu);
      partoffmanager = pom;
      return err;
    }
  }
  // 3: the partition consumer; the loop ends at its closed queue.
  if (Partconsumer) {
    if (auto err = Partconsumer->Close()) return err;
    NotifyLoop();
  }
  // 4 and 5.
  if (Consumer) {
    if (auto err = Consumer->Close()) return err;
  }
  if (Client) {
    if (auto err = Client->Close()) return err;
  }
  // 6.
  if (kill.stop_possible()) kill.request_stop();
  NotifyLoop();

  // The loop of a closed consumer never overlaps the next consumer's: wait for it (a handler
  // that was busy finishes first).
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  return nullptr;
}

Consumer::~Consumer() {
  // A consumer let go of without Close: its loop is stopped and joined here.
  if (loop_.joinable()) StopConsuming();
  // Nothing may reach this consumer through the client any more.
  if (Client) Client->SetRebalance(nullptr);
}

}  // namespace varnix::mq
