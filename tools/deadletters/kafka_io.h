// The tool's two Kafka clients on librdkafka: a reader that reads given offset ranges of a topic
// and keeps a consumer group's positions without ever joining the group, and a producer with
// idempotence and acknowledgement by every in-sync replica that waits for each delivery.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"
#include "tools/deadletters/options.h"
#include "tools/deadletters/record.h"

namespace varnix::deadletters {

// The offsets [start, end) of one partition.
struct Range {
  int32_t partition = 0;
  int64_t start = 0;
  int64_t end = 0;
};

// What librdkafka's callbacks report to a client: the last broker error (for error texts) and
// the deliveries that failed.
struct ClientState;

struct HandleFree {
  void operator()(rd_kafka_t* rk) const;
};
using HandlePtr = std::unique_ptr<rd_kafka_t, HandleFree>;

class Reader {
 public:
  // A consumer handle of `group` (used only for reading and committing its positions). Fails
  // when a TLS file cannot be read or librdkafka refuses the settings.
  [[nodiscard]] static std::pair<std::unique_ptr<Reader>, errors::Error> Open(
      const Connection& connection, const std::string& group);
  ~Reader();

  // The topic's partition count; an error when the topic does not exist or the brokers cannot
  // be reached.
  [[nodiscard]] std::pair<int32_t, errors::Error> Partitions(const std::string& topic);
  // The oldest retained offset and the offset the next record will get.
  [[nodiscard]] errors::Error Watermarks(const std::string& topic, int32_t partition, int64_t& low,
                                         int64_t& high);
  // Reads the records of every range in offset order per partition and hands each to
  // `onRecord` (an error from it ends the read). `reached` holds, per partition, the offset up
  // to which everything was handed over (on failure too). Ends with an error when no record
  // and no position change came for 30 seconds.
  [[nodiscard]] errors::Error Read(const std::string& topic, const std::vector<Range>& ranges,
                                   const std::function<errors::Error(const Record&)>& onRecord,
                                   std::map<int32_t, int64_t>& reached);
  // The group's committed position of each partition, -1 where nothing is committed.
  [[nodiscard]] errors::Error Committed(const std::string& topic,
                                        std::map<int32_t, int64_t>& positions);
  // Commits the positions for the group (synchronously).
  [[nodiscard]] errors::Error Commit(const std::string& topic,
                                     const std::map<int32_t, int64_t>& positions);

 private:
  Reader() = default;
  std::unique_ptr<ClientState> state_;  // outlives the handle
  HandlePtr rk_;
};

class Producer {
 public:
  [[nodiscard]] static std::pair<std::unique_ptr<Producer>, errors::Error> Open(
      const Connection& connection);
  ~Producer();

  // Queues the record's key and value (exactly, without headers) for `topic`, on `partition`
  // or, when it is RD_KAFKA_PARTITION_UA, where the partitioner puts the key. `tag` names the
  // record in the failures Finish reports.
  [[nodiscard]] errors::Error Send(const std::string& topic, int32_t partition, const Record& r,
                                   size_t tag);
  // Waits until every queued record is delivered or has failed; the failed ones by tag.
  [[nodiscard]] errors::Error Finish(std::vector<std::pair<size_t, std::string>>& failed);

 private:
  Producer() = default;
  std::unique_ptr<ClientState> state_;  // outlives the handle
  HandlePtr rk_;
  size_t queued_ = 0;
};

}  // namespace varnix::deadletters
