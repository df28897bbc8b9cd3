// raw-consume [-X NAME=VALUE ...] [--work-us N] BROKERS TOPIC [PARTITION | all]
// Reads the partition (default 0), or with "all" every partition of the topic, from its first
// to its last message with a bare librdkafka consumer on librdkafka's default settings (only the
// brokers and a group name, which an assignment needs, are set) and prints one JSON line:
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

struct Args {
  std::vector<std::pair<std::string, std::string>> extra;
  std::vector<const char*> positional;
  long workMicros = 0;
};

// Reads the command line; false when the usage must be shown.
bool ParseArgs(int argc, char** argv, Args& args, int& status) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-X" && i + 1 < argc) {
      const std::string kv = argv[++i];
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) {
        status = Fail("-X", "expects NAME=VALUE");
        return false;
      }
      args.extra.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (arg == "--work-us" && i + 1 < argc) {
      args.workMicros = std::atol(argv[++i]);
    } else {
      args.positional.push_back(argv[i]);
    }
  }
  if (args.positional.size() < 2 || args.positional.size() > 3) {
    std::fprintf(stderr,
                 "usage: %s [-X NAME=VALUE ...] [--work-us N] BROKERS TOPIC [PARTITION | all]\n",
                 argv[0]);
    status = 2;
    return false;
  }
  return true;
}

// A consumer with the given settings; null after printing why when it cannot be made.
rd_kafka_t* NewConsumer(const char* brokers,
                        std::vector<std::pair<std::string, std::string>> extra) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  extra.insert(extra.begin(), {{"bootstrap.servers", brokers}, {"group.id", "varnix-bench-raw"}});
  for (const auto& [name, value] : extra) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      Fail(name.c_str(), errstr);
      return nullptr;
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    Fail("consumer", errstr);
    return nullptr;
  }
  rd_kafka_poll_set_consumer(rk);
  return rk;
}

struct Reading {
  int64_t messages = 0, bytes = 0;
  Clock::time_point first, last;
  int status = 0;
};

// Reads the assigned partitions from their oldest messages until `count` messages (the sum of
// what they held at start) have come, busy for workMicros after each message.
Reading ReadToEnd(rd_kafka_t* rk, int64_t count, long workMicros) {
  Reading r;
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (r.messages < count) {
    if (Clock::now() > deadline) {
      r.status = Fail("reading", "the partition was not read to its end within 5 minutes");
      break;
    }
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 500);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      r.last = Clock::now();
      if (r.messages == 0) r.first = r.last;
      ++r.messages;
      r.bytes += static_cast<int64_t>(m->len);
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
  return r;
}

}  // namespace

// The partitions to read: the one named, or with "all" every partition in the broker's metadata
// of the topic; empty after printing why.
std::vector<int32_t> PartitionsToRead(rd_kafka_t* rk, const char* topic, const char* which) {
  if (which == nullptr) return {0};
  if (std::string(which) != "all") return {static_cast<int32_t>(std::atoi(which))};
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic, nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, rkt, &md, 10000);
  std::vector<int32_t> out;
  if (!err && md->topic_cnt == 1) err = md->topics[0].err;
  if (err) {
    Fail("metadata", rd_kafka_err2str(err));
  } else {
    for (int i = 0; i < md->topics[0].partition_cnt; ++i)
      out.push_back(md->topics[0].partitions[i].id);
  }
  if (md != nullptr) rd_kafka_metadata_destroy(md);
  rd_kafka_topic_destroy(rkt);
  return out;
}

int main(int argc, char** argv) {
  Args args;
  int status = 0;
  if (!ParseArgs(argc, argv, args, status)) return status;
  const char* topic = args.positional[1];
  rd_kafka_t* rk = NewConsumer(args.positional[0], args.extra);
  if (rk == nullptr) return 1;
  const std::vector<int32_t> partitions =
      PartitionsToRead(rk, topic, args.positional.size() == 3 ? args.positional[2] : nullptr);
  if (partitions.empty()) {
    rd_kafka_destroy(rk);
    return 1;
  }

  int64_t count = 0;
  rd_kafka_topic_partition_list_t* list =
      rd_kafka_topic_partition_list_new(static_cast<int>(partitions.size()));
  for (int32_t partition : partitions) {
    int64_t low = 0, high = 0;
    if (rd_kafka_resp_err_t err =
            rd_kafka_query_watermark_offsets(rk, topic, partition, &low, &high, 10000)) {
      rd_kafka_topic_partition_list_destroy(list);
      rd_kafka_destroy(rk);
      return Fail("watermarks", rd_kafka_err2str(err));
    }
    count += high > low ? high - low : 0;
    rd_kafka_topic_partition_list_add(list, topic, partition)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_resp_err_t err = rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  if (err) {
    rd_kafka_destroy(rk);
    return Fail("assign", rd_kafka_err2str(err));
  }

  const Reading r = ReadToEnd(rk, count, args.workMicros);
  const double seconds = std::chrono::duration<double>(r.last - r.first).count();
  std::printf("{\"messages\":%lld,\"bytes\":%lld,\"seconds\":%.6f,\"per_second\":%.1f}\n",
              static_cast<long long>(r.messages), static_cast<long long>(r.bytes), seconds,
              seconds > 0 ? static_cast<double>(r.messages - 1) / seconds : 0.0);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return r.status;
}
