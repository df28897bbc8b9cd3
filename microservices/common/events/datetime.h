// Date-times of the event records: RFC 3339 texts that keep their UTC offset, and the event
// time form ("2024-03-05 17:08:09") of file events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "shared/errors/errors.h"
#include "shared/logging/format.h"

namespace varnix::events {

// DateTime is an instant with nanosecond precision together with the UTC offset it was written
// with. The default value is the zero time, 0001-01-01T00:00:00Z.
class DateTime {
 public:
  constexpr DateTime() = default;

  // FromUnix makes the instant `sec` seconds (plus `nsec` nanoseconds, 0..999999999) after
  // 1970-01-01T00:00:00Z, shown at `offsetSec` seconds east of UTC.
  static DateTime FromUnix(int64_t sec, int32_t nsec = 0, int32_t offsetSec = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }

  // RFC 3339 text: the fraction of a second with up to nine digits and no trailing zeros (none
  // when zero), the offset as Z when it is zero, else as +hh:mm or -hh:mm.
  std::string RFC3339() const;
  // Writes the RFC 3339 text into buf (kMaxRFC3339 bytes at least) and returns its length.
  size_t FormatRFC3339(char* buf) const;
  static constexpr size_t kMaxRFC3339 = 48;

  // Same instant and same offset.
  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // 0..999999999
  int32_t offset_ = 0;  // seconds east of UTC
};

// ParseRFC3339 reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)". The letters T and Z are
// upper case; a fraction longer than nine digits is cut to nanoseconds. Impossible dates and
// times (month 13, February 30, hour 24, minute or second 60, offset hour 24) are rejected.
// On failure `out` is left unchanged.
[[nodiscard]] errors::Error ParseRFC3339(std::string_view text, DateTime& out);

// timeStringToEpoch reads the event time form "YYYY-MM-DD h:mm:ss" (hour with one or two
// digits, an optional fraction after a point or a comma, which is dropped) as UTC and returns
// the whole seconds since 1970-01-01T00:00:00Z, negative before 1970. On failure it returns 0
// and the parse error.
[[nodiscard]] std::pair<int64_t, errors::Error> timeStringToEpoch(std::string_view text);

}  // namespace varnix::events

namespace varnix::logging {

// Date-times print as their RFC 3339 text in %v and %+v.
template <>
struct ValueFormatter<events::DateTime> {
  static void Format(std::string& out, const events::DateTime& t, bool /*plus*/) {
    char buf[events::DateTime::kMaxRFC3339];
    out.append(buf, t.FormatRFC3339(buf));
  }
};

}  // namespace varnix::logging
