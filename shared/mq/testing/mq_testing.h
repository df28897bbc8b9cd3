// Test helpers of the consumer tests: an in-process Kafka cluster (librdkafka's mock cluster,
// real wire protocol on loopback), the configuration store answering its broker address,
// captured log lines and a clock that records the pauses it is asked for.
#pragma once

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/clock/clock.h"
#include "shared/configstore/configstore.h"
#include "shared/logging/logging.h"

namespace varnix::mq::testutil {

inline const std::string kTopic = "ReportingEvents";
inline const std::string kGroup = "varnix";

// One mock broker holding the topic with one partition (or `partitions`), and a producer for it.
class MockKafka {
 public:
  explicit MockKafka(int partitions = 1) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
    rd_kafka_mock_topic_create(cluster_, kTopic.c_str(), partitions, 1);
    bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_);
    conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap_.c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap_.c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "group.id", kGroup.c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    groupReader_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  }
  ~MockKafka() {
    rd_kafka_destroy(groupReader_);
    rd_kafka_destroy(producer_);
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(owner_);
  }
  MockKafka(const MockKafka&) = delete;
  MockKafka& operator=(const MockKafka&) = delete;

  const std::string& Bootstrap() const { return bootstrap_; }
  rd_kafka_mock_cluster_t* Cluster() { return cluster_; }

  // A record as read back from a topic.
  struct Read {
    int32_t partition = 0;
    int64_t offset = 0;
    std::optional<std::string> key;
    std::string value;
    std::vector<std::pair<std::string, std::string>> headers;
    // The value of the header named `name`; absent when there is none.
    std::optional<std::string> Header(const std::string& name) const {
      for (const auto& [n, v] : headers) {
        if (n == name) return v;
      }
      return std::nullopt;
    }
  };

  // Every record the topic holds now, partition by partition, read up to each partition's high
  // watermark as the broker tells it.
  std::vector<Read> ReadAll(const std::string& topic) { return ReadFrom(bootstrap_, topic); }

  // The same from any cluster, by its bootstrap address.
  static std::vector<Read> ReadFrom(const std::string& bootstrap, const std::string& topic) {
    std::vector<Read> out;
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "group.id", "reader", errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    int partitions = 0;
    const rd_kafka_metadata_t* md = nullptr;
    EXPECT_EQ(rd_kafka_metadata(rk, 1, nullptr, &md, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    for (int i = 0; md != nullptr && i < md->topic_cnt; ++i) {
      if (topic == md->topics[i].topic) partitions = md->topics[i].partition_cnt;
    }
    if (md != nullptr) rd_kafka_metadata_destroy(md);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions + 1);
    int64_t left = 0;
    for (int32_t p = 0; p < partitions; ++p) {
      int64_t low = 0, high = 0;
      EXPECT_EQ(rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &low, &high, 10000),
                RD_KAFKA_RESP_ERR_NO_ERROR);
      left += high - low;
      rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = low;
    }
    EXPECT_EQ(rd_kafka_assign(rk, list), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_topic_partition_list_destroy(list);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (left > 0 && std::chrono::steady_clock::now() < end) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        Read r;
        r.partition = m->partition;
        r.offset = m->offset;
        if (m->key != nullptr) r.key.emplace(static_cast<const char*>(m->key), m->key_len);
        r.value.assign(static_cast<const char*>(m->payload), m->len);
        rd_kafka_headers_t* hdrs = nullptr;
        if (rd_kafka_message_headers(m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
          const char* name;
          const void* value;
          size_t size;
          for (size_t i = 0; !rd_kafka_header_get_all(hdrs, i, &name, &value, &size); ++i) {
            r.headers.emplace_back(name, std::string(static_cast<const char*>(value), size));
          }
        }
        out.push_back(std::move(r));
        --left;
      }
      rd_kafka_message_destroy(m);
    }
    EXPECT_EQ(left, 0) << "records of " << topic << " not read back";
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    return out;
  }

  // Produces the values to the partition and waits until the broker has them.
  void Produce(const std::vector<std::string>& values, int32_t partition = 0) {
    for (const auto& v : values) {
      rd_kafka_resp_err_t err = rd_kafka_producev(
          producer_, RD_KAFKA_V_TOPIC(kTopic.c_str()), RD_KAFKA_V_PARTITION(partition),
          RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
      ASSERT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR);
    }
    ASSERT_EQ(rd_kafka_flush(producer_, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  void ProduceN(const std::string& prefix, int n, int32_t partition = 0) {
    std::vector<std::string> values;
    for (int i = 0; i < n; ++i) values.push_back(prefix + std::to_string(i));
    Produce(values, partition);
  }

  // The offset and metadata committed for the group, as the coordinator answers them.
  std::pair<int64_t, std::string> Committed(int32_t partition = 0) {
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, kTopic.c_str(), partition);
    EXPECT_EQ(rd_kafka_committed(groupReader_, list, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    std::pair<int64_t, std::string> out{list->elems[0].offset, ""};
    if (list->elems[0].metadata) {
      out.second.assign(static_cast<const char*>(list->elems[0].metadata),
                        list->elems[0].metadata_size);
    }
    rd_kafka_topic_partition_list_destroy(list);
    return out;
  }

  // Commits an offset for the group from outside the service.
  void Commit(int64_t offset, const std::string& metadata, int32_t partition = 0) {
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    auto* tp = rd_kafka_topic_partition_list_add(list, kTopic.c_str(), partition);
    tp->offset = offset;
    tp->metadata = malloc(metadata.size() + 1);
    memcpy(tp->metadata, metadata.data(), metadata.size());
    tp->metadata_size = metadata.size();
    EXPECT_EQ(rd_kafka_commit(groupReader_, list, 0), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_topic_partition_list_destroy(list);
  }

 private:
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  rd_kafka_t* producer_ = nullptr;
  rd_kafka_t* groupReader_ = nullptr;
  std::string bootstrap_;
};

// The configuration store answering the given settings; names not listed fail like an unknown
// setting. Remembers which names were asked.
class StoreValues {
 public:
  explicit StoreValues(std::map<std::string, std::string> values, bool reachable = true) {
    configstore::SetParamSourceForTest([this, values, reachable](std::string_view name) {
      std::lock_guard lock(mu_);
      asked_.emplace_back(name);
      if (!reachable) {
        return std::pair<std::string, errors::Error>{"", errors::New("zk: could not connect")};
      }
      auto it = values.find(std::string(name));
      if (it == values.end()) {
        return std::pair<std::string, errors::Error>{"", errors::New("Invalid config parameter")};
      }
      return std::pair<std::string, errors::Error>{it->second, nullptr};
    });
  }
  ~StoreValues() { configstore::SetParamSourceForTest(nullptr); }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// Captures the log lines for one test.
class LogCapture {
 public:
  LogCapture() {
    logging::ResetForTest();
    logging::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return true;
    });
  }
  ~LogCapture() {
    logging::ResetForTest();
    logging::SetOutput(nullptr);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines of the level whose message is exactly `msg`.
  int Count(std::string_view level, std::string_view msg) {
    std::string want = "level=\"" + std::string(level) + "\" msg=";
    logging::AppendQuoted(want, msg);
    int n = 0;
    for (const auto& l : Lines()) {
      if (l.rfind(want, 0) == 0 && (l.size() == want.size() || l[want.size()] == ' ')) ++n;
    }
    return n;
  }
  // Lines of the level whose message begins with `prefix`.
  std::vector<std::string> Starting(std::string_view level, std::string_view prefix) {
    std::string want = "level=\"" + std::string(level) + "\" msg=";
    logging::AppendQuoted(want, prefix);
    want.pop_back();  // the closing quote
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.rfind(want, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A clock whose sleeps return at once, moving its time forward and recording the pause.
class RecordingClock final : public clk::Clock {
 public:
  clk::WallTime Now() override {
    std::lock_guard lock(mu_);
    return clk::WallTime{} + (mono_ - clk::MonoTime{});
  }
  clk::MonoTime MonoNow() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool SleepUntil(clk::MonoTime deadline, std::stop_token = {}) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_));
    if (deadline > mono_) mono_ = deadline;
    return true;
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  clk::MonoTime mono_{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A loopback address on which nothing listens.
inline std::string ClosedAddress() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Polls `cond` every 10 ms for up to `limit` of real time.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace varnix::mq::testutil
