#include "tools/deadletters/commands.h"

#include <map>
#include <set>

#include "tools/deadletters/kafka_io.h"
#include "tools/deadletters/record.h"

namespace varnix::deadletters {

namespace {

// Every partition of the topic from its oldest retained record to its end as it stands now.
std::pair<std::vector<Range>, errors::Error> WholeTopic(Reader& reader, const std::string& topic) {
  auto [count, err] = reader.Partitions(topic);
  if (err) return {{}, err};
  std::vector<Range> ranges;
  for (int32_t p = 0; p < count; ++p) {
    Range r{p, 0, 0};
    if (auto wErr = reader.Watermarks(topic, p, r.start, r.end)) return {{}, wErr};
    ranges.push_back(r);
  }
  return {ranges, nullptr};
}

std::string Position(int32_t partition, int64_t offset) {
  return std::to_string(partition) + ":" + std::to_string(offset);
}

}  // namespace

errors::Error List(const Options& o, std::ostream& out) {
  auto [reader, err] = Reader::Open(o.connection, o.group);
  if (err) return err;
  const std::string& topic = o.connection.topic;
  auto [ranges, rangeErr] = WholeTopic(*reader, topic);
  if (rangeErr) return rangeErr;
  std::map<int32_t, int64_t> reached;
  return reader->Read(
      topic, ranges,
      [&](const Record& r) -> errors::Error {
        if (Matches(o.filter, r)) out << (o.json ? JsonLine(r) : ListLine(r)) << std::flush;
        return nullptr;
      },
      reached);
}

errors::Error Show(const Options& o, std::ostream& out) {
  auto [reader, err] = Reader::Open(o.connection, o.group);
  if (err) return err;
  const std::string& topic = o.connection.topic;
  auto [count, countErr] = reader->Partitions(topic);
  if (countErr) return countErr;
  if (!o.partition && count > 1) {
    return UsageError("the topic " + topic + " has " + std::to_string(count) +
                      " partitions: give --partition");
  }
  const int32_t partition = o.partition.value_or(0);
  if (partition >= count) {
    return UsageError("the topic " + topic + " has no partition " + std::to_string(partition) +
                      " (it has " + std::to_string(count) + ")");
  }
  int64_t low = 0, high = 0;
  if (auto wErr = reader->Watermarks(topic, partition, low, high)) return wErr;
  auto missing = [&] {
    std::string held = low < high
                           ? "offsets " + std::to_string(low) + " to " + std::to_string(high - 1)
                           : "no record";
    return errors::New("no record at offset " + std::to_string(o.offset) + " of partition " +
                       std::to_string(partition) + " of " + topic + " (it holds " + held + ")");
  };
  if (o.offset < low || o.offset >= high) return missing();
  bool found = false;
  std::map<int32_t, int64_t> reached;
  auto readErr = reader->Read(
      topic, {Range{partition, o.offset, o.offset + 1}},
      [&](const Record& r) -> errors::Error {
        found = true;
        out << (o.json ? JsonLine(r) : ShowText(r));
        return nullptr;
      },
      reached);
  if (readErr) return readErr;
  return found ? nullptr : missing();
}

std::pair<ReplayCounts, errors::Error> Replay(const Options& o, std::ostream& out,
                                              std::ostream& err) {
  ReplayCounts counts;
  auto [reader, openErr] = Reader::Open(o.connection, o.group);
  if (openErr) return {counts, openErr};
  const std::string& topic = o.connection.topic;
  auto [ranges, rangeErr] = WholeTopic(*reader, topic);
  if (rangeErr) return {counts, rangeErr};
  auto [targetPartitions, targetErr] = reader->Partitions(o.to);
  if (targetErr) return {counts, targetErr};

  // Where the group stands: reading starts there, within what the partition still holds.
  std::map<int32_t, int64_t> committed;
  for (const Range& r : ranges) committed[r.partition] = -1;
  if (auto cErr = reader->Committed(topic, committed)) return {counts, cErr};
  for (Range& r : ranges) {
    const int64_t at = committed[r.partition];
    if (at < 0) continue;  // nothing committed: from the oldest retained record
    if (at < r.start) {
      err << "note: the group " << o.group << " stood at offset " << at << " of partition "
          << r.partition << ", before the oldest retained record " << r.start
          << ": the records between are gone\n";
    } else if (at > r.end) {
      err << "note: the group " << o.group << " stood at offset " << at << " of partition "
          << r.partition << ", beyond its end " << r.end
          << " (the topic was made again?): reading from its oldest record\n";
    } else {
      r.start = at;
    }
  }

  std::unique_ptr<Producer> producer;
  if (!o.dryRun) {
    auto [p, pErr] = Producer::Open(o.connection);
    if (pErr) return {counts, pErr};
    producer = std::move(p);
  }
  // The position of every record sent, by the tag the producer reports failures with.
  std::vector<std::pair<int32_t, int64_t>> sent;
  std::map<int32_t, int64_t> reached;
  std::set<SourcePosition> sources;
  errors::Error readErr = reader->Read(
      topic, ranges,
      [&](const Record& r) -> errors::Error {
        if (!Matches(o.filter, r)) {
          ++counts.leftOut;
          return nullptr;
        }
        // The service writes a message again when it reads it again after a restart: one
        // replay sends each refused message once.
        if (auto at = r.Source(); at && !sources.insert(*at).second) {
          ++counts.duplicates;
          return nullptr;
        }
        // Back to the partition the message was read from when the target has it; else where
        // the producer's partitioner puts its key.
        auto source = r.SourcePartition();
        const int32_t partition =
            source && *source < targetPartitions ? *source : RD_KAFKA_PARTITION_UA;
        out << ListLine(r);
        ++counts.chosen;
        if (!producer) return nullptr;
        if (auto sErr = producer->Send(o.to, partition, r, sent.size())) return sErr;
        sent.emplace_back(r.partition, r.offset);
        return nullptr;
      },
      reached);

  // A partition's position goes no further than its first record that was not delivered.
  std::vector<std::pair<size_t, std::string>> failed;
  errors::Error finishErr;
  if (producer) finishErr = producer->Finish(failed);
  if (finishErr) {
    // Without every report it is unknown what arrived: nothing is committed.
    return {counts, errors::New(finishErr->Error() + "; nothing committed: a new replay sends "
                                                     "these records again")};
  }
  for (const auto& [tag, why] : failed) {
    const auto& [p, offset] = sent[tag];
    err << "record " << Position(p, offset) << " was not delivered: " << why << "\n";
    reached[p] = std::min(reached[p], offset);
  }
  counts.replayed = static_cast<int64_t>(sent.size() - failed.size());

  if (o.dryRun) {
    out << "would replay " << counts.chosen << " records to " << o.to
        << " (dry run: nothing sent, nothing committed)\n";
  } else {
    out << "replayed " << counts.replayed << " records\n";
  }
  if (counts.duplicates > 0) {
    err << (o.dryRun ? "would skip " : "skipped ") << counts.duplicates
        << " records of messages already taken in this replay (the same source topic, "
           "partition and offset)\n";
  }
  if (counts.leftOut > 0) {
    err << (o.dryRun ? "would leave out " : "left out ") << counts.leftOut
        << " records the filter did not take: the group " << o.group
        << (o.dryRun ? " would pass" : " has passed")
        << " them and will not offer them again (replay them with a filter that takes them "
           "and another --group, which starts at the oldest record)\n";
  }
  if (!o.dryRun) {
    std::map<int32_t, int64_t> positions;
    for (const Range& r : ranges) {
      if (reached[r.partition] != committed[r.partition]) {
        positions[r.partition] = reached[r.partition];
      }
    }
    if (auto cErr = reader->Commit(topic, positions)) {
      return {counts, errors::New(cErr->Error() + ": a new replay sends the records again")};
    }
  }
  if (readErr) return {counts, readErr};
  if (!failed.empty()) {
    return {counts,
            errors::New(std::to_string(failed.size()) + " of " + std::to_string(sent.size()) +
                        " records were not delivered; a new replay sends them again")};
  }
  return {counts, nullptr};
}

int Run(const std::vector<std::string>& args, const Environment& env, std::ostream& out,
        std::ostream& err) {
  auto text = [](const errors::Error& e) {
    const auto* t = errors::As<errors::ErrorT>(e);
    return t != nullptr ? t->Message() : e->Error();
  };
  auto [o, parseErr] = ParseArgs(args, env, clk::Current().Now());
  if (parseErr) {
    err << "varnix-deadletters: " << text(parseErr)
        << "\nusage: varnix-deadletters list|show OFFSET|replay [OPTIONS] (--help tells more)\n";
    return 2;
  }
  errors::Error result;
  switch (o.command) {
    case Command::kHelp:
      out << kUsage;
      return 0;
    case Command::kList:
      result = List(o, out);
      break;
    case Command::kShow:
      result = Show(o, out);
      break;
    case Command::kReplay:
      result = Replay(o, out, err).second;
      break;
  }
  out << std::flush;
  if (!result) return 0;
  err << "varnix-deadletters: " << text(result) << "\n";
  return IsUsageError(result) ? 2 : 1;
}

}  // namespace varnix::deadletters
