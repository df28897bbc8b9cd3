/*
 * Turns the partition setting into a PartitionPlan or an error quoting the refused text.
 * getPartitionsConfig picks the source and hands the raw value to ParsePartitions, which settles
 * the empty and "group" forms first and reads whatever is left as a comma-separated list. Refuse
 * words each parse error, and getPartitionsConfig adds the name of the source.
 */
#include "shared/mq/partitions.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "shared/configstore/configstore.h"
#include "shared/logging/logging.h"

namespace varnix::mq {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// Only `a` is lowered, and only its ASCII letters, so `b` must be given in lower case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

errors::Error Refuse(std::string_view text, const std::string& why) {
  std::string msg;
  logging::AppendQuoted(msg, text);
  msg += " is not a partition setting: " + why +
         "; expected empty, \"group\" or partition numbers separated by \",\" such as \"0,1,2\"";
  return errors::New(std::move(msg));
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  // Without this return, substr would throw on npos for blank input.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::pair<PartitionPlan, errors::Error> ParsePartitions(std::string_view text) {
  const std::string_view value = TrimSpace(text);
  if (value.empty()) return {PartitionPlan{}, nullptr};
  if (EqualsIgnoringCase(value, "group")) {
    return {PartitionPlan{PartitionPlan::Mode::kGroup, {}}, nullptr};
  }
  // The empty braces replace the default {0}; with that left in, the list "0" would be refused as
  // a duplicate.
  PartitionPlan plan{PartitionPlan::Mode::kList, {}};
  size_t start = 0;
  for (int entry = 1;; ++entry) {
    // In "0," the second round starts at 2, the end of the value, where substr still gives an
    // empty piece: entry 2 is empty.
    const size_t comma = value.find(',', start);
    const std::string_view piece =
        TrimSpace(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    const std::string n = std::to_string(entry);
    if (piece.empty()) return {PartitionPlan{}, Refuse(text, "entry " + n + " is empty")};
    // Digits only: from_chars alone would take a leading "-".
    if (piece.find_first_not_of("0123456789") != std::string_view::npos) {
      std::string quoted;
      logging::AppendQuoted(quoted, piece);
      return {PartitionPlan{},
              Refuse(text, "entry " + n + " (" + quoted + ") is not a partition number")};
    }
    int32_t id = 0;
    // The piece is all digits by now, so what fails here is a number too large for int32_t, such
    // as 2147483648.
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    if (ec != std::errc() || end != piece.data() + piece.size()) {
      return {PartitionPlan{},
              Refuse(text, "entry " + n + " (" + std::string(piece) +
                               ") is beyond the highest partition number " +
                               std::to_string(std::numeric_limits<int32_t>::max()))};
    }
    // Numbers are compared, not their spelling: "3, 03" lists 3 twice.
    if (std::find(plan.partitions.begin(), plan.partitions.end(), id) != plan.partitions.end()) {
      return {PartitionPlan{},
              Refuse(text, "partition " + std::to_string(id) + " is listed twice")};
    }
    plan.partitions.push_back(id);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {std::move(plan), nullptr};
}

std::pair<PartitionPlan, errors::Error> getPartitionsConfig() {
  auto [value, err] = configstore::GetConfigParam("kafkapartitions");
  const char* source = "kafkapartitions";
  // A store value that is present but malformed does not lead here: it is parsed and refused under
  // the store's name.
  if (err || TrimSpace(value).empty()) {
    const char* env = std::getenv("KAFKA_PARTITIONS");
    // A std::string must not be built from null, so an unset variable becomes "", which parses to
    // the default plan.
    value = env == nullptr ? std::string() : std::string(env);
    source = "KAFKA_PARTITIONS";
  }
  auto [plan, parseErr] = ParsePartitions(value);
  if (parseErr) {
    return {PartitionPlan{}, errors::MakeErrorT(errors::ErrInvalidInput,
                                                std::string("Invalid ") + source, parseErr)};
  }
  return {std::move(plan), nullptr};
}

}  // namespace varnix::mq
