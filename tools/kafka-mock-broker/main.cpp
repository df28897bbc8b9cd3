// kafka-mock-broker: a Kafka broker for tests, the local run and benchmarks, on librdkafka's
// mock cluster (it speaks the Kafka wire protocol, group coordination included). It creates the
// topic "ReportingEvents" with one partition, or N with --partitions N, and each topic named by
// --topic NAME with one partition (a dead-letter topic, for instance), prints its bootstrap
// address on one line when ready, and runs until it gets SIGINT or SIGTERM. Committed offsets
// and messages live in memory only.
//
// Usage: kafka-mock-broker [--partitions N] [--topic NAME]...
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Args {
  int partitions = 1;  // of "ReportingEvents"; 0 when the command line is not understood
  std::vector<std::string> topics;  // more topics, one partition each
};

Args ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return {0, {}};
    const char* value = argv[i + 1];
    if (std::strcmp(argv[i], "--partitions") == 0) {
      char* end = nullptr;
      const long n = std::strtol(value, &end, 10);
      if (value[0] == '\0' || *end != '\0' || n < 1 || n > 1000) return {0, {}};
      a.partitions = static_cast<int>(n);
    } else if (std::strcmp(argv[i], "--topic") == 0 && value[0] != '\0') {
      a.topics.emplace_back(value);
    } else {
      return {0, {}};
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  const int partitions = args.partitions;
  if (partitions == 0) {
    std::fprintf(stderr,
                 "usage: kafka-mock-broker [--partitions N] [--topic NAME]...   (N from 1 to "
                 "1000)\n");
    return 2;
  }
  // The signals are taken by sigwait below; every thread librdkafka starts inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The cluster's own handle connects nowhere; keep its notices about that off stderr.
  rd_kafka_conf_set(conf, "log_level", "4", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka-mock-broker: %s\n", errstr);
    rd_kafka_conf_destroy(conf);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, 1);
  if (cluster == nullptr) {
    std::fprintf(stderr, "kafka-mock-broker: cannot start the mock cluster\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  if (rd_kafka_resp_err_t err =
          rd_kafka_mock_topic_create(cluster, "ReportingEvents", partitions, 1)) {
    std::fprintf(stderr, "kafka-mock-broker: cannot create the topic: %s\n", rd_kafka_err2str(err));
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(rk);
    return 1;
  }
  for (const std::string& topic : args.topics) {
    if (rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, topic.c_str(), 1, 1)) {
      std::fprintf(stderr, "kafka-mock-broker: cannot create the topic %s: %s\n", topic.c_str(),
                   rd_kafka_err2str(err));
      rd_kafka_mock_cluster_destroy(cluster);
      rd_kafka_destroy(rk);
      return 1;
    }
  }
  std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);

  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}
