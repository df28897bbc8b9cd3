// A dead-letter record as read from the topic, what the service's headers say about it, and the
// three ways the tool prints one: a list line, a JSON line, and the full text of `show`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shared/clock/clock.h"
#include "tools/deadletters/options.h"

namespace varnix::deadletters {

// The headers the service writes on every dead-letter record.
inline constexpr std::string_view kHeaderSourceTopic = "varnix.source.topic";
inline constexpr std::string_view kHeaderSourcePartition = "varnix.source.partition";
inline constexpr std::string_view kHeaderSourceOffset = "varnix.source.offset";
inline constexpr std::string_view kHeaderReason = "varnix.reason";
inline constexpr std::string_view kHeaderErrorType = "varnix.error.type";
inline constexpr std::string_view kHeaderErrorReason = "varnix.error.reason";
inline constexpr std::string_view kHeaderIndex = "varnix.index";
inline constexpr std::string_view kHeaderDocumentId = "varnix.document.id";
inline constexpr std::string_view kHeaderTime = "varnix.time";
inline constexpr std::string_view kHeaderVersion = "varnix.version";

struct Header {
  std::string name;
  std::optional<std::string> value;  // nullopt: the header has no value
};

// Where a refused message was read: source topic, partition and offset.
using SourcePosition = std::tuple<std::string, int32_t, int64_t>;

struct Record {
  int32_t partition = 0;
  int64_t offset = 0;
  int64_t timestampMs = -1;  // the broker's or producer's timestamp; -1 when none
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::vector<Header> headers;

  // The value of the first header of that name; nullptr when there is none or it has no value.
  const std::string* Find(std::string_view name) const;
  // When the service refused the message: its time header when that is an RFC 3339 time, else
  // the record's timestamp; nullopt when neither is there.
  std::optional<clk::WallTime> When() const;
  // The partition the header names for the refused message, when it names one.
  std::optional<int32_t> SourcePartition() const;
  // The source topic, partition and offset, when the headers name all three.
  std::optional<SourcePosition> Source() const;
};

bool Matches(const Filter& filter, const Record& r);

// The list line: time, source partition@offset, reason, document id and the record's own
// partition:offset, separated by tabs, ending with a newline. Absent fields are empty (the time
// is "-" when unknown). Control characters and bytes that are not UTF-8 are written as escapes,
// so that nothing read from the topic acts on the terminal or splits the line.
std::string ListLine(const Record& r);

// One JSON object on one line: partition, offset, timestamp, key, value, headers (an object of
// header name to text, null for a header without value). Text that is not valid UTF-8 has each
// invalid byte replaced by U+FFFD; the key and value then also appear exactly as
// "key_base64" / "value_base64".
std::string JsonLine(const Record& r);

// Everything about one record for `show`: position, timestamp, key, one line per header, then
// the value; escaped as in ListLine, the value keeping its line breaks.
std::string ShowText(const Record& r);

// `text` with control characters (line breaks too unless `keepLineBreaks`) and bytes that are
// not UTF-8 written as \xNN escapes (C1 controls as \u0080 ... \u009f).
std::string Printable(std::string_view text, bool keepLineBreaks = false);

// The time as the service writes it: 2026-12-18T05:01:02.345Z.
std::string TimeText(clk::WallTime t);

}  // namespace varnix::deadletters
