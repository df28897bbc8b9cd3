/*
 * Turns a finished PendingReport into a text page, a JSON document or a one-line stall reason. The
 * report is a snapshot whose ages were computed when it was built, so nothing here takes a lock or
 * reads a clock. All three forms take the length of a standstill from Stalled(), and the two text
 * forms share WhatHolds to tell what a message waits for.
 */
#include "reporting/varnix/data/pending.h"

#include <algorithm>

#include "shared/json/writer.h"

namespace varnix::data {

namespace {

int64_t Seconds(clk::Duration d) {
  return std::chrono::floor<std::chrono::seconds>(d).count();
}

std::string Took(clk::Duration d) {
  return clk::DurationString(std::chrono::floor<std::chrono::seconds>(d));
}

// "holder key=value ...", strings quoted as JSON strings.
std::string HolderLine(const offsets::HolderReport& h) {
  std::string out = h.holder;
  for (const auto& d : h.details) {
    out += ' ';
    out += d.key;
    out += '=';
    // A number's text goes out as it stands, here and through Raw in PendingJSON, so the holder
    // must supply text that is a valid JSON number.
    if (d.number) {
      out += d.value;
    } else {
      json::AppendString(out, d.value);
    }
  }
  return out;
}

std::string WhatHolds(const PendingEntry& m) {
  // Being lost goes before the holders: the text forms then leave them out, while PendingJSON
  // still lists them beside the lost flag.
  if (m.lost) return "an effect given up (read again by the next consumer)";
  if (m.holders.empty()) return "no labelled holder";
  std::string out;
  for (const auto& h : m.holders) {
    if (!out.empty()) out += "; ";
    out += HolderLine(h);
  }
  return out;
}

}  // namespace

clk::Duration PendingPartition::Stalled() const {
  if (pending == 0) return clk::Duration::zero();
  // The smaller of the two, so that idle time before the message came does not count: a commit
  // that last moved 600 s ago with a message begun 5 s ago has stalled for 5 s.
  return std::min(sinceCommit, oldestAge);
}

std::string PendingText(const PendingReport& report) {
  std::string out;
  if (report.partitions.empty()) out += "no partition is read\n";
  for (const auto& p : report.partitions) {
    out += "partition " + std::to_string(p.partition) + ": committed ";
    out += p.committed ? std::to_string(*p.committed) : std::string("nothing yet");
    out += ", " + std::to_string(p.pending) + " pending (" + std::to_string(p.lost) + " lost)";
    if (p.lowest) {
      out += ", lowest " + std::to_string(*p.lowest) + " waiting for " + Took(p.oldestAge);
      out += ", commit unchanged for " + Took(p.Stalled());
    }
    if (p.releaseLeft) out += ", being released: fenced in " + Took(*p.releaseLeft);
    if (p.fenced) out += ", fenced";
    out += '\n';
  }
  for (const auto& m : report.messages) {
    out += "offset " + std::to_string(m.offset) + " of partition " + std::to_string(m.partition) +
           ", pending for " + Took(m.age) + ": " + WhatHolds(m) + '\n';
  }
  // The report describes a limited number of messages but counts them all: with a limit of 100 and
  // 250 pending, the line reads 100 of 250.
  if (report.messages.size() < report.pending) {
    out += "the " + std::to_string(report.messages.size()) + " oldest of " +
           std::to_string(report.pending) + " pending messages are shown\n";
  }
  return out;
}

std::string PendingJSON(const PendingReport& report) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("partitions").BeginArray();
  for (const auto& p : report.partitions) {
    w.BeginObject().Key("partition").Int(p.partition).Key("committed");
    // Null keeps "nothing committed yet" apart from offset 0, which is a real position.
    p.committed ? w.Int(*p.committed) : w.Null();
    w.Key("pending").Uint(p.pending).Key("lost").Uint(p.lost).Key("fenced").Bool(p.fenced);
    w.Key("lowest_pending");
    p.lowest ? w.Int(*p.lowest) : w.Null();
    w.Key("oldest_pending_age_seconds").Int(Seconds(p.oldestAge));
    w.Key("commit_unchanged_seconds").Int(Seconds(p.Stalled()));
    w.Key("releasing");
    if (p.releaseLeft) {
      w.BeginObject().Key("fenced_in_seconds").Int(Seconds(*p.releaseLeft)).EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray().Key("messages").BeginArray();
  for (const auto& m : report.messages) {
    w.BeginObject().Key("partition").Int(m.partition).Key("offset").Int(m.offset);
    w.Key("age_seconds").Int(Seconds(m.age)).Key("lost").Bool(m.lost).Key("holders").BeginArray();
    for (const auto& h : m.holders) {
      w.BeginObject().Key("holder").String(h.holder);
      for (const auto& d : h.details) {
        w.Key(d.key);
        d.number ? w.Raw(d.value) : w.String(d.value);
      }
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().Key("pending").Uint(report.pending).Key("shown").Uint(report.messages.size());
  w.EndObject();
  out += '\n';
  return out;
}

std::string CommitStallReason(const PendingReport& report, clk::Duration after) {
  for (const auto& p : report.partitions) {
    // Compared at full precision, before Took cuts to whole seconds: with a limit of 60 s, exactly
    // 60 s passes and 60.4 s is reported.
    if (p.Stalled() <= after) continue;
    std::string out = "commit stalled: partition " + std::to_string(p.partition) +
                      " has not committed for " + Took(p.Stalled()) + " with " +
                      std::to_string(p.pending) + " messages pending";
    // The lowest message may be missing here, cut by the report's limit; the line then goes out
    // without what it waits for.
    for (const auto& m : report.messages) {
      if (m.partition != p.partition || !p.lowest || m.offset != *p.lowest) continue;
      out += "; offset " + std::to_string(m.offset) + " waits for: " + WhatHolds(m);
      break;
    }
    return out + " (GET /debug/pending)";
  }
  return {};
}

}  // namespace varnix::data
