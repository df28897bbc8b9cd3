// kafka-committed [--set OFFSET | --watch MS] BROKERS GROUP TOPIC [PARTITION]
// Prints the offset and metadata committed by GROUP for TOPIC's partition (default 0) as
// "<offset> <metadata>" on one line; -1 and an empty text when nothing is committed.
// With --set, commits OFFSET (without metadata) for GROUP first: a group that has committed
// nothing starts at the newest message, so a benchmark that preloads the partition sets 0.
// With --watch, asks every MS milliseconds and prints a line whenever the answer changes, until
// it is stopped; the pipeline benchmark follows a service's progress this way without asking
// the service itself.
// A tool for the local run, the end-to-end tests and the pipeline benchmark.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Asks for the committed offset of the list's partition; prints "<offset> <metadata>" unless it
// equals `last`, which it then becomes. False with the error printed when the broker failed.
bool PrintCommitted(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* list, std::string* last) {
  rd_kafka_resp_err_t err = rd_kafka_committed(rk, list, 10000);
  if (!err) err = list->elems[0].err;
  if (err) {
    std::fprintf(stderr, "kafka-committed: %s\n", rd_kafka_err2str(err));
    return false;
  }
  std::string meta;
  if (list->elems[0].metadata)
    meta.assign(static_cast<const char*>(list->elems[0].metadata), list->elems[0].metadata_size);
  const int64_t off = list->elems[0].offset < 0 ? -1 : list->elems[0].offset;
  std::string line = std::to_string(off) + " " + meta;
  if (last != nullptr && line == *last) return true;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (last != nullptr) *last = std::move(line);
  return true;
}

// A consumer of `group` that commits only when told to; null after printing why.
rd_kafka_t* NewClient(const char* brokers, const char* group) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "bootstrap.servers", brokers, errstr, sizeof errstr) !=
          RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "group.id", group, errstr, sizeof errstr) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr) !=
          RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "kafka-committed: %s\n", errstr);
    rd_kafka_conf_destroy(conf);
    return nullptr;
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    std::fprintf(stderr, "kafka-committed: %s\n", errstr);
    rd_kafka_conf_destroy(conf);
  }
  return rk;
}

}  // namespace

int main(int argc, char** argv) {
  const char* self = argv[0];
  long long setOffset = -1;
  long long watchMs = -1;
  if (argc >= 3 && (std::strcmp(argv[1], "--set") == 0 || std::strcmp(argv[1], "--watch") == 0)) {
    char* end = nullptr;
    long long n = std::strtoll(argv[2], &end, 10);
    if (argv[2][0] == '\0' || *end != '\0' || n < 0) n = -2;
    if (std::strcmp(argv[1], "--set") == 0) {
      setOffset = n;
    } else {
      watchMs = n;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 4 || argc > 5 || setOffset == -2 || watchMs == -2 || watchMs == 0) {
    std::fprintf(stderr, "usage: %s [--set OFFSET | --watch MS] BROKERS GROUP TOPIC [PARTITION]\n",
                 self);
    return 2;
  }
  const int partition = argc == 5 ? std::atoi(argv[4]) : 0;
  rd_kafka_t* rk = NewClient(argv[1], argv[2]);
  if (!rk) return 1;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, argv[3], partition);
  int status = 0;
  if (setOffset >= 0) {
    list->elems[0].offset = setOffset;
    rd_kafka_resp_err_t err = rd_kafka_commit(rk, list, 0);  // synchronous
    if (!err) err = list->elems[0].err;
    if (err) {
      std::fprintf(stderr, "kafka-committed: %s\n", rd_kafka_err2str(err));
      status = 1;
    }
  }
  if (status == 0 && watchMs > 0) {
    // Until stopped by a signal; a failed answer is printed and asked again.
    std::string last;
    for (;;) {
      PrintCommitted(rk, list, &last);
      std::this_thread::sleep_for(std::chrono::milliseconds(watchMs));
    }
  }
  if (status == 0 && !PrintCommitted(rk, list, nullptr)) status = 1;
  rd_kafka_topic_partition_list_destroy(list);
  rd_kafka_destroy(rk);
  return status;
}
