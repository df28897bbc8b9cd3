// raw-consume [-X NAME=VALUE ...] [--work-us N] BROKERS TOPIC [PARTITION]
// Reads the partition (default 0) from its first to its last message with a bare librdkafka
// consumer on librdkafka's default settings (only the brokers and a group name, which an
// assignment needs, are set) and prints one JSON line:
//   {"messages":N,"bytes":B,"seconds":S,"per_second":R}
// where S runs from the first message received to the last one. The ceiling of the pipeline
// benchmark (bench/pipeline/run.py): what reading alone costs, without handling or storing.
//
// For looking at consumer settings: -X sets a librdkafka property (for example
// -X queued.min.messages=256 -X debug=fetch, whose lines go to stderr), and --work-us keeps the
// reading loop busy that long per message, as a handler would.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Fail(const char* what, const char* why) {
  std::fprintf(stderr, "raw-consume: %s: %s\n", what, why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> extra;
  std::vector<const char*> positional;
  long workMicros = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-X" && i + 1 < argc) {
      const std::string kv = argv[++i];
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) return Fail("-X", "expects NAME=VALUE");
      extra.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (arg == "--work-us" && i + 1 < argc) {
      workMicros = std::atol(argv[++i]);
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() < 2 || positional.size() > 3) {
    std::fprintf(stderr, "usage: %s [-X NAME=VALUE ...] [--work-us N] BROKERS TOPIC [PARTITION]\n",
                 argv[0]);
    return 2;
  }
  const char* topic = positional[1];
  const int partition = positional.size() == 3 ? std::atoi(positional[2]) : 0;
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  extra.insert(extra.begin(),
               {{"bootstrap.servers", positional[0]}, {"group.id", "varnix-bench-raw"}});
  for (const auto& [name, value] : extra) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Fail(name.c_str(), errstr);
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return Fail("consumer", errstr);
  }
  rd_kafka_poll_set_consumer(rk);

  int64_t low = 0, high = 0;
  if (rd_kafka_resp_err_t err =
          rd_kafka_query_watermark_offsets(rk, topic, partition, &low, &high, 10000)) {
    rd_kafka_destroy(rk);
    return Fail("watermarks", rd_kafka_err2str(err));
  }
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic, partition)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_resp_err_t err = rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  if (err) {
    rd_kafka_destroy(rk);
    return Fail("assign", rd_kafka_err2str(err));
  }

  int64_t messages = 0, bytes = 0;
  Clock::time_point first, last;
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  int status = 0;
  while (high > low && messages < high - low) {
    if (Clock::now() > deadline) {
      status = Fail("reading", "the partition was not read to its end within 5 minutes");
      break;
    }
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 500);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      last = Clock::now();
      if (messages == 0) first = last;
      ++messages;
      bytes += static_cast<int64_t>(m->len);
      if (workMicros > 0) {
        const auto until = Clock::now() + std::chrono::microseconds(workMicros);
        while (Clock::now() < until) {
        }
      }
    } else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      std::fprintf(stderr, "raw-consume: %s\n", rd_kafka_message_errstr(m));
    }
    rd_kafka_message_destroy(m);
  }
  const double seconds = std::chrono::duration<double>(last - first).count();
  std::printf("{\"messages\":%lld,\"bytes\":%lld,\"seconds\":%.6f,\"per_second\":%.1f}\n",
              static_cast<long long>(messages), static_cast<long long>(bytes), seconds,
              seconds > 0 ? static_cast<double>(messages - 1) / seconds : 0.0);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return status;
}
