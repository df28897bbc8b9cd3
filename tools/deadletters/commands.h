// The commands of varnix-deadletters: list, show and replay the records of the dead-letter
// topic, and Run, which reads a command line and runs its command.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"
#include "tools/deadletters/options.h"

namespace varnix::deadletters {

// Runs the command line (the arguments after the program name) and returns the exit status: 0
// done, 1 failure, 2 a command line that is not understood. Results go to `out`, errors and
// notes to `err`.
int Run(const std::vector<std::string>& args, const Environment& env, std::ostream& out,
        std::ostream& err);

// Every record of the topic, from the oldest retained to the end as it stands when the command
// starts, that the filter takes: one list line (or JSON line) each.
[[nodiscard]] errors::Error List(const Options& o, std::ostream& out);

// The record at o.offset of o.partition (partition 0 when the topic has only that one).
[[nodiscard]] errors::Error Show(const Options& o, std::ostream& out);

struct ReplayCounts {
  int64_t chosen = 0;    // records the filter took
  int64_t replayed = 0;  // of them, delivered (0 in a dry run)
  int64_t leftOut = 0;   // records the filter left out
  // Records of a message an earlier record of the same replay already took (the service
  // writes a message again when it reads it again after a restart).
  int64_t duplicates = 0;
};

// Produces the records after the group's committed position (the oldest retained record when
// nothing is committed) up to the end as it stands, that the filter takes, to o.to, and commits
// the position after them once they are delivered. The records the filter leaves out are
// passed by the group as well (and counted in a note): a later replay of the same group does not
// offer them again. A record not delivered holds its partition's position at its offset, so a
// later replay sends it (and the ones after it) again. A dry run prints what would go and
// neither sends nor commits anything. A message the topic holds twice (same source topic,
// partition and offset) is sent once per replay.
[[nodiscard]] std::pair<ReplayCounts, errors::Error> Replay(const Options& o, std::ostream& out,
                                                            std::ostream& err);

}  // namespace varnix::deadletters
