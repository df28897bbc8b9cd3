// Which partitions of the topic this instance reads: the setting "kafkapartitions" (environment
// fallback KAFKA_PARTITIONS). Empty keeps the one partition 0, assigned by hand; a list such as
// "0,1,2" assigns those partitions by hand; "group" lets the consumer group's coordinator hand
// this instance its share of the partitions.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"

namespace varnix::mq {

struct PartitionPlan {
  enum class Mode { kDefault, kList, kGroup };
  Mode mode = Mode::kDefault;
  // kDefault: {0}; kList: the listed ones in the order given; kGroup: empty (the coordinator
  // decides). A plan built without parsing is the default one.
  std::vector<int32_t> partitions{0};

  friend bool operator==(const PartitionPlan&, const PartitionPlan&) = default;
};

// Parses the "kafkapartitions" value: surrounding white space (a trailing newline from `echo`) is
// ignored. "" -> kDefault; "group" (any case) -> kGroup; "0,1,2" (blanks around entries allowed)
// -> kList. Anything else (empty entries, signs, non-digits, numbers beyond 2147483647,
// duplicates) is an error naming the value and what is expected; the plan returned with it is the
// default one and must not be used.
[[nodiscard]] std::pair<PartitionPlan, errors::Error> ParsePartitions(std::string_view text);

// The setting in effect: the configuration store's "kafkapartitions"; the environment's
// KAFKA_PARTITIONS when the store has no value (its read failed, or it holds nothing but white
// space), the way getConfig falls back for the broker list. Neither set: the default plan. An
// error names where the value came from. Logs nothing.
[[nodiscard]] std::pair<PartitionPlan, errors::Error> getPartitionsConfig();

// White space at both ends removed (space, tab, newline, carriage return, vertical tab, form
// feed).
std::string_view TrimSpace(std::string_view s);

}  // namespace varnix::mq
