// kafka-committed [--set OFFSET | --watch MS] [--partition P | --all] BROKERS GROUP TOPIC
// [PARTITION] Prints the offset and metadata committed by GROUP for one partition of TOPIC
// (--partition P, or the trailing PARTITION; default 0) as "<offset> <metadata>" on one line; -1
// and an empty text when nothing is committed. With --all, every partition of the topic (as the
// broker's metadata lists them), one line each: "<partition> <offset> <metadata>". With --set,
// commits OFFSET (without metadata) for GROUP first, on the partition or, with
// --all, on every partition: a group that has committed nothing starts at the newest message, so
// a benchmark that preloads the topic sets 0. Only while no member of GROUP consumes.
// With --watch, asks every MS milliseconds and prints a line whenever an answer changes (with
// --all, the line of each partition whose answer changed), until it is stopped; the pipeline
// benchmark follows a service's progress this way without asking the service itself.
// A tool for the local run, the end-to-end and multi-instance tests and the pipeline benchmark.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Args {
  long long setOffset = -1;
  long long watchMs = -1;
  int partition = 0;
  bool all = false;
  std::vector<const char*> positional;  // BROKERS GROUP TOPIC [PARTITION]
};

// A number >= 0 of the whole text, else -1.
long long Count(const char* text) {
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  return text[0] == '\0' || *end != '\0' || n < 0 ? -1 : n;
}

// False when the command line is not understood.
bool ParseArgs(int argc, char** argv, Args& args) {
  bool partitionGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = arg == "--set" || arg == "--watch" || arg == "--partition";
    if (valued && i + 1 >= argc) return false;
    if (arg == "--set") {
      if ((args.setOffset = Count(argv[++i])) < 0) return false;
    } else if (arg == "--watch") {
      if ((args.watchMs = Count(argv[++i])) <= 0) return false;
    } else if (arg == "--partition") {
      const long long p = Count(argv[++i]);
      if (p < 0 || p > 0x7fffffff || partitionGiven) return false;
      args.partition = static_cast<int>(p);
      partitionGiven = true;
    } else if (arg == "--all") {
      args.all = true;
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      args.positional.push_back(argv[i]);
    }
  }
  if (args.positional.size() == 4) {
    const long long p = Count(args.positional[3]);
    if (p < 0 || p > 0x7fffffff || partitionGiven) return false;
    args.partition = static_cast<int>(p);
    partitionGiven = true;
    args.positional.pop_back();
  }
  if (args.setOffset >= 0 && args.watchMs > 0) return false;
  return args.positional.size() == 3 && !(args.all && partitionGiven);
}

// The line of one element: "<offset> <metadata>", with "<partition> " before it for --all.
std::string Line(const rd_kafka_topic_partition_t& elem, bool withPartition) {
  std::string meta;
  if (elem.metadata) meta.assign(static_cast<const char*>(elem.metadata), elem.metadata_size);
  const int64_t off = elem.offset < 0 ? -1 : elem.offset;
  std::string line = std::to_string(off) + " " + meta;
  return withPartition ? std::to_string(elem.partition) + " " + line : line;
}

// Asks for the committed offsets of the list's partitions; prints the line of each whose answer
// differs from `last` (every one when `last` is null), which then holds the new lines. False
// with the error printed when the broker failed.
bool PrintCommitted(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* list, bool withPartition,
                    std::vector<std::string>* last) {
  rd_kafka_resp_err_t err = rd_kafka_committed(rk, list, 10000);
  for (int i = 0; !err && i < list->cnt; ++i) err = list->elems[i].err;
  if (err) {
    std::fprintf(stderr, "kafka-committed: %s\n", rd_kafka_err2str(err));
    return false;
  }
  if (last != nullptr) last->resize(list->cnt);
  for (int i = 0; i < list->cnt; ++i) {
    std::string line = Line(list->elems[i], withPartition);
    if (last != nullptr && line == (*last)[i]) continue;
    std::printf("%s\n", line.c_str());
    if (last != nullptr) (*last)[i] = std::move(line);
  }
  std::fflush(stdout);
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

// The topic's partition count from the broker's metadata; 0 after printing why.
int PartitionCount(rd_kafka_t* rk, const char* topic) {
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic, nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, rkt, &md, 10000);
  int count = 0;
  if (!err && md->topic_cnt == 1) {
    err = md->topics[0].err;
    count = md->topics[0].partition_cnt;
  }
  if (err) std::fprintf(stderr, "kafka-committed: %s: %s\n", topic, rd_kafka_err2str(err));
  if (md != nullptr) rd_kafka_metadata_destroy(md);
  rd_kafka_topic_destroy(rkt);
  return err ? 0 : count;
}

int Run(rd_kafka_t* rk, const Args& args) {
  const char* topic = args.positional[2];
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  if (args.all) {
    const int count = PartitionCount(rk, topic);
    if (count == 0) {
      rd_kafka_topic_partition_list_destroy(list);
      return 1;
    }
    for (int p = 0; p < count; ++p) rd_kafka_topic_partition_list_add(list, topic, p);
  } else {
    rd_kafka_topic_partition_list_add(list, topic, args.partition);
  }
  int status = 0;
  if (args.setOffset >= 0) {
    for (int i = 0; i < list->cnt; ++i) list->elems[i].offset = args.setOffset;
    rd_kafka_resp_err_t err = rd_kafka_commit(rk, list, 0);  // synchronous
    for (int i = 0; !err && i < list->cnt; ++i) err = list->elems[i].err;
    if (err) {
      std::fprintf(stderr, "kafka-committed: %s\n", rd_kafka_err2str(err));
      status = 1;
    }
  }
  if (status == 0 && args.watchMs > 0) {
    // Until stopped by a signal; a failed answer is printed and asked again.
    std::vector<std::string> last;
    for (;;) {
      PrintCommitted(rk, list, args.all, &last);
      std::this_thread::sleep_for(std::chrono::milliseconds(args.watchMs));
    }
  }
  if (status == 0 && !PrintCommitted(rk, list, args.all, nullptr)) status = 1;
  rd_kafka_topic_partition_list_destroy(list);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: %s [--set OFFSET | --watch MS] [--partition P | --all] BROKERS GROUP "
                 "TOPIC [PARTITION]\n",
                 argv[0]);
    return 2;
  }
  rd_kafka_t* rk = NewClient(args.positional[0], args.positional[1]);
  if (!rk) return 1;
  const int status = Run(rk, args);
  rd_kafka_destroy(rk);
  return status;
}
