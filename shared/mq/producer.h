// A small Kafka producer for records that must be on the cluster before their owner goes on:
// idempotent, acknowledged by every in-sync replica (acks=all), one delivery report per record.
// It speaks to the consumer's brokers with the consumer's TLS settings.
//
// One thread of its own serves the client's delivery reports; the producer stops and joins it
// when it goes away, after failing (purging) whatever was still on its way, so that every record
// handed to it is told its outcome exactly once.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"
#include "shared/mq/type.h"

namespace varnix::mq {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One record to produce; its partition is chosen by the default partitioner from the key.
struct Record {
  std::string topic;
  std::optional<std::string> key;  // absent: a record without key
  std::string value;
  Headers headers;
};

// Told once per record: no error when the cluster acknowledged it, else why it was not.
using Delivered = std::function<void(errors::Error)>;

// How long a record may wait for its acknowledgement before it is reported as failed.
inline constexpr std::chrono::milliseconds kDeliveryLimit = std::chrono::seconds(30);

// The librdkafka settings of a producer named `clientID`, TLS aside.
Settings ProducerSettings(const std::string& clientID);
// Added to them for a producer whose CheckWritable is called: the statistics that tell the
// idempotent producer's state.
inline const std::pair<std::string, std::string> kStateStatistics{"statistics.interval.ms", "100"};

class Producer {
 public:
  // A producer of the brokers with the settings (ProducerSettings, and TlsSettings when TLS is
  // on); it connects in the background.
  [[nodiscard]] static std::pair<std::shared_ptr<Producer>, errors::Error> New(
      const std::vector<std::string>& brokers, const Settings& settings);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Hands the record to the client. `done` is told on the producer's thread once the cluster
  // acknowledged the record or it failed; a record the client does not take at all is told at
  // once, on the caller's thread.
  void Produce(Record record, Delivered done);

  // Whether records can be written to `topic`: the cluster's metadata lists it with partitions
  // that have leaders, and the idempotent producer got its producer id, within `limit` (the
  // settings must hold kStateStatistics). Writes nothing.
  [[nodiscard]] errors::Error CheckWritable(const std::string& topic,
                                            std::chrono::milliseconds limit);

  // Records handed over and not yet told their outcome.
  size_t InFlight() const { return inFlight_.load(); }

  // What the client's callbacks reach (see producer.cpp).
  struct Shared;

 private:
  Producer() = default;
  void Serve();

  std::shared_ptr<Shared> shared_;
  rd_kafka_t* rk_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> inFlight_{0};
  std::thread poller_;
};

// A producer of the consumer's brokers with the consumer's TLS settings: the store's "kafkauri"
// and "kafkasecuremode" (or KAFKA_URI and KAFKA_SECURE_MODE), as NewConsumer reads them.
[[nodiscard]] std::pair<std::shared_ptr<Producer>, errors::Error> NewProducer(
    const std::string& clientID);

}  // namespace varnix::mq
