// kafka-mock-broker: a Kafka broker for tests, the local run and benchmarks, on librdkafka's
// mock cluster (it speaks the Kafka wire protocol, group coordination included). It creates the
// topic "ReportingEvents" with one partition, or N with --partitions N, prints its bootstrap
// address on one line when ready, and runs until it gets SIGINT or SIGTERM. Committed offsets
// and messages live in memory only.
//
// Usage: kafka-mock-broker [--partitions N]
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The partition count of the command line: 1 without arguments, 0 when they are not understood.
int PartitionsArg(int argc, char** argv) {
  if (argc == 1) return 1;
  if (argc != 3 || std::strcmp(argv[1], "--partitions") != 0) return 0;
  char* end = nullptr;
  const long n = std::strtol(argv[2], &end, 10);
  if (argv[2][0] == '\0' || *end != '\0' || n < 1 || n > 1000) return 0;
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const int partitions = PartitionsArg(argc, argv);
  if (partitions == 0) {
    std::fprintf(stderr, "usage: kafka-mock-broker [--partitions N]   (N from 1 to 1000)\n");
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
  std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);

  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}
