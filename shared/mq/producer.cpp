#include "shared/mq/producer.h"

#include <simdjson.h>

#include <mutex>

#include "shared/clock/clock.h"
#include "shared/logging/logging.h"
#include "shared/mq/init.h"

namespace varnix::mq {

namespace {

const logging::LogFields log;

// How long the thread serving delivery reports waits for one before it looks at its stop flag
// again; the destructor wakes it at once, so this only bounds a missed wake-up.
constexpr int kServePollMs = 1000;
// How long the purged records' reports may take to be served when the producer goes.
constexpr int kPurgeLimitMs = 5000;

[[nodiscard]] errors::Error KafkaError(rd_kafka_resp_err_t err) {
  return errors::New(rd_kafka_err2str(err));
}

void QuietLog(const rd_kafka_t*, int, const char* facility, const char* text) {
  log.Debugf("kafka producer %v: %v", std::string_view(facility), std::string_view(text));
}

}  // namespace

// What librdkafka's callbacks reach through the handle's opaque: the first client error (for
// the check) and whether the idempotent producer has its producer id (from the statistics).
struct Producer::Shared {
  std::mutex mu;
  std::string firstError;
  bool fatal = false;
  bool idAssigned = false;
  // Requested once the producer id came or a fatal error ended all hope of it.
  std::stop_source settled;
};

namespace {

void OnError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  auto* shared = static_cast<Producer::Shared*>(rd_kafka_opaque(rk));
  (void)opaque;
  const bool fatal = err == RD_KAFKA_RESP_ERR__FATAL;
  log.Debugf("Kafka producer error: %v", std::string_view(reason));
  if (shared == nullptr) return;
  std::lock_guard lock(shared->mu);
  if (shared->firstError.empty()) shared->firstError = reason;
  shared->fatal = shared->fatal || fatal;
  if (fatal) shared->settled.request_stop();
}

// The statistics tell the idempotent producer's state ("eos": {"idemp_state": ...}).
int OnStats(rd_kafka_t* rk, char* json, size_t len, void*) {
  auto* shared = static_cast<Producer::Shared*>(rd_kafka_opaque(rk));
  simdjson::dom::parser parser;
  std::string_view state;
  if (shared != nullptr &&
      !parser.parse(json, len).at_pointer("/eos/idemp_state").get_string().get(state) &&
      state == "Assigned") {
    std::lock_guard lock(shared->mu);
    shared->idAssigned = true;
    shared->settled.request_stop();
  }
  return 0;  // librdkafka frees the text
}

// Each record carries its callback as the message's opaque; the report calls and frees it.
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  std::unique_ptr<Delivered> done(static_cast<Delivered*>(m->_private));
  if (!done) return;
  (*done)(m->err ? KafkaError(m->err) : nullptr);
}

}  // namespace

Settings ProducerSettings(const std::string& clientID) {
  return {
      {"client.id", clientID},
      // Every record once and in order per partition, acknowledged by all in-sync replicas.
      {"enable.idempotence", "true"},
      {"acks", "all"},
      // A record is failed (and its owner tries it again later) when it is not acknowledged in
      // time; the client retries within that time on its own.
      {"message.timeout.ms", std::to_string(kDeliveryLimit.count())},
      // A topic that does not exist is an error to report, never one to create.
      {"allow.auto.create.topics", "false"},
      // A topic the cluster did not have is looked for again this often, so that records sent
      // again after it was created find it.
      {"topic.metadata.refresh.interval.ms", "10000"},
      // Records are sent as soon as they come: they are few, and their owner waits for them.
      {"linger.ms", "5"},
      {"api.version.request", "true"},
      {"broker.version.fallback", "2.1.0"},
      {"socket.connection.setup.timeout.ms", "30000"},
      {"socket.timeout.ms", "30000"},
  };
}

std::pair<std::shared_ptr<Producer>, errors::Error> Producer::New(
    const std::vector<std::string>& brokers, const Settings& settings) {
  std::shared_ptr<Producer> p(new Producer());
  p->shared_ = std::make_shared<Shared>();
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [key, value] : settings) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return {nullptr, errors::New(std::string("setting ") + key + ": " + errstr)};
    }
  }
  rd_kafka_conf_set_opaque(conf, p->shared_.get());
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_conf_set_error_cb(conf, OnError);
  rd_kafka_conf_set_stats_cb(conf, OnStats);
  rd_kafka_conf_set_log_cb(conf, QuietLog);
  p->rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (p->rk_ == nullptr) {
    rd_kafka_conf_destroy(conf);  // not taken over on failure
    return {nullptr, errors::New(errstr)};
  }
  int added = 0;
  for (const auto& b : brokers) added += rd_kafka_brokers_add(p->rk_, b.c_str());
  if (added == 0) return {nullptr, errors::New("no usable broker address")};
  p->poller_ = std::thread([raw = p.get()] { raw->Serve(); });
  return {p, nullptr};
}

void Producer::Serve() {
  while (!stopping_.load()) rd_kafka_poll(rk_, kServePollMs);
}

Producer::~Producer() {
  if (rk_ == nullptr) return;
  if (poller_.joinable()) {
    stopping_ = true;
    rd_kafka_yield(rk_);
    poller_.join();
  }
  // What is still on its way is failed, and told so, before the handle goes.
  rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  (void)rd_kafka_flush(rk_, kPurgeLimitMs);
  rd_kafka_destroy(rk_);
}

void Producer::Produce(Record record, Delivered done) {
  ++inFlight_;
  auto* told = new Delivered([this, done = std::move(done)](errors::Error err) {
    --inFlight_;
    done(std::move(err));
  });
  rd_kafka_headers_t* headers = rd_kafka_headers_new(record.headers.size());
  for (const auto& [name, value] : record.headers) {
    rd_kafka_header_add(headers, name.data(), static_cast<ssize_t>(name.size()), value.data(),
                        static_cast<ssize_t>(value.size()));
  }
  const void* key = record.key ? record.key->data() : nullptr;
  const size_t keyLen = record.key ? record.key->size() : 0;
  const rd_kafka_resp_err_t err = rd_kafka_producev(
      rk_, RD_KAFKA_V_TOPIC(record.topic.c_str()), RD_KAFKA_V_KEY(const_cast<void*>(key), keyLen),
      RD_KAFKA_V_VALUE(record.value.data(), record.value.size()),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_HEADERS(headers),
      RD_KAFKA_V_OPAQUE(told), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // Not taken: the headers stay ours and the report never comes.
    rd_kafka_headers_destroy(headers);
    std::unique_ptr<Delivered> own(told);
    (*own)(KafkaError(err));
  }
}

errors::Error Producer::CheckWritable(const std::string& topic, std::chrono::milliseconds limit) {
  const clk::MonoTime until = clk::Current().MonoNow() + limit;
  auto left = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::Current().MonoNow());
    return static_cast<int>(std::max<int64_t>(ms.count(), 0));
  };
  auto firstError = [&] {
    std::lock_guard lock(shared_->mu);
    return shared_->firstError;
  };
  // The metadata of all topics: asking for the one topic alone could create it.
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TIMED_OUT;
  while (left() > 0) {
    err = rd_kafka_metadata(rk_, 1, nullptr, &md, std::min(left(), 500));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
    if (!firstError().empty()) break;
  }
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    const std::string first = firstError();
    return errors::New(first.empty() ? rd_kafka_err2str(err) : first);
  }
  std::string why;
  const rd_kafka_metadata_topic_t* found = nullptr;
  for (int i = 0; i < md->topic_cnt; ++i) {
    if (topic == md->topics[i].topic) found = &md->topics[i];
  }
  if (found == nullptr || found->err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART) {
    why = "the topic " + topic + " does not exist";
  } else if (found->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    why = "the topic " + topic + ": " + rd_kafka_err2str(found->err);
  } else if (found->partition_cnt == 0) {
    why = "the topic " + topic + " has no partition";
  } else {
    for (int p = 0; p < found->partition_cnt; ++p) {
      if (found->partitions[p].leader < 0) {
        why = "partition " + std::to_string(found->partitions[p].id) + " of the topic " + topic +
              " has no leader";
        break;
      }
    }
  }
  rd_kafka_metadata_destroy(md);
  if (!why.empty()) return errors::New(why);
  // The producer id comes from the cluster shortly after the first connection; the statistics
  // (kStateStatistics in the settings) tell when it has.
  (void)clk::Current().SleepUntil(until, shared_->settled.get_token());
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->idAssigned) return nullptr;
    if (shared_->fatal) return errors::New(shared_->firstError);
  }
  const std::string first = firstError();
  return errors::New("no producer id from the cluster for the idempotent producer" +
                     (first.empty() ? std::string() : ": " + first));
}

std::pair<std::shared_ptr<Producer>, errors::Error> NewProducer(const std::string& clientID) {
  auto [uri, secure, err] = getConfig();
  if (err) return {nullptr, err};
  Settings settings = ProducerSettings(clientID);
  if (secure) {
    auto [tls, tlsErr] = initTLS();
    if (tlsErr) return {nullptr, tlsErr};
    for (auto& kv : TlsSettings(tls)) settings.push_back(std::move(kv));
  }
  return Producer::New(SplitBrokers(uri), settings);
}

}  // namespace varnix::mq
