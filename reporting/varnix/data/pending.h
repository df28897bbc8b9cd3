// What holds the commit: for each partition of the current consumer, the last committed offset,
// the lowest message not yet delivered and how long it has waited, and for the oldest pending
// messages of all partitions, what each still waits for, as told by the holders of its hold
// (a batcher and its request, a chunk queue, the message task, a partition being released).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/clock/clock.h"
#include "shared/offsets/tracker.h"

namespace varnix::data {

// How many pending messages a report describes at most, the oldest of all partitions.
inline constexpr size_t kPendingReportLimit = 100;
// A commit that has not moved for longer than this while messages are pending is stalled.
inline constexpr clk::Duration kCommitStallAfter = std::chrono::minutes(1);

struct PendingPartition {
  int32_t partition = 0;
  std::optional<int64_t> committed;  // the last offset committed through the tracker
  clk::Duration sinceCommit{};       // since it moved (or since the tracker began)
  size_t pending = 0;
  size_t lost = 0;
  bool fenced = false;
  std::optional<int64_t> lowest;  // the lowest pending message
  clk::Duration oldestAge{};      // how long it has waited
  // While the partition is being released: how long until it is fenced.
  std::optional<clk::Duration> releaseLeft;

  // How long the commit has stood still with messages pending (zero without any).
  clk::Duration Stalled() const;
};

struct PendingEntry {
  int32_t partition = 0;
  int64_t offset = 0;
  clk::Duration age{};
  bool lost = false;
  std::vector<offsets::HolderReport> holders;
};

struct PendingReport {
  std::vector<PendingPartition> partitions;
  std::vector<PendingEntry> messages;  // oldest first
  size_t pending = 0;                  // in all partitions
};

// The page in text (one line per partition, then per message and holder) and in JSON.
std::string PendingText(const PendingReport& report);
std::string PendingJSON(const PendingReport& report);

// One line naming the first partition whose commit has stood still for longer than `after` with
// messages pending, and what its lowest message waits for; empty when there is none.
std::string CommitStallReason(const PendingReport& report, clk::Duration after = kCommitStallAfter);

}  // namespace varnix::data
