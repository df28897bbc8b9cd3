/*
 * Converts between date-time texts and counts of seconds with integer arithmetic alone,
 * independent of locale and of the machine's time zone. Both parsers move a Cursor from left to
 * right: ReadDate gives the day number, then come the time of day and the fraction, and text left
 * over is an error. ParseRFC3339 subtracts the offset to get the UTC instant, and FormatRFC3339
 * adds it back to show the local time. DateTime counts from year 1 but the parsers from 1970, so
 * FromUnix and Unix shift by kUnixToInternal.
 */
#include "microservices/common/events/datetime.h"

#include <algorithm>
#include <charconv>

namespace varnix::events {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so January and February belong to the year before and the leap day
  // comes last. 2000-03-01 is day 0 of era 5: 5 * 146097 - 719468 = 11017.
  y -= m <= 2;
  // Division cuts toward zero, so negative years are moved down first: -1 gives era -1 and yoe
  // 399, never a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, this is (146096
  // - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. Day 31 of the year gives mp = 157 / 153 = 1 and d = 31 - 31 + 1,
  // which is April 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = -DaysFromCivil(1, 1, 1) * kSecondsPerDay;
// Also checks DaysFromCivil at build time: 719162 days of 86400 seconds.
static_assert(kUnixToInternal == 62135596800);

constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  // Rounds down where plain division cuts toward zero: -1 / 86400 is 0, but the floor is -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

constexpr bool IsLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned DaysIn(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is used as an index, so it must already be 1..12; ReadDate checks it before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text being parsed; every reader returns false when the text does not match.
struct Cursor {
  std::string_view s;
  // Never passes s.size(), because a character is tested before it is stepped over.
  size_t i = 0;

  bool AtEnd() const { return i == s.size(); }
  bool Digit(size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
  // Exactly n digits.
  bool Fixed(int n, unsigned& v) {
    v = 0;
    for (int k = 0; k < n; ++k) {
      // A failure does not rewind: i stays after the digits already read and v holds a partial
      // number, so callers must give up.
      if (!Digit(i)) return false;
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    }
    return true;
  }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // A point or comma (as allowed) followed by digits; keeps the first nine as nanoseconds.
  bool Fraction(bool commaToo, int32_t& nsec, bool& present) {
    nsec = 0;
    present = false;
    // No separator is a success with nsec 0, since the fraction is optional. A separator without a
    // digit after it fails.
    if (i >= s.size() || !(s[i] == '.' || (commaToo && s[i] == ','))) return true;
    if (!Digit(i + 1)) return false;
    ++i;
    present = true;
    int digits = 0;
    while (Digit(i)) {
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    // Scales to nanoseconds: ".25" reads as 25 with two digits, and seven more steps make it
    // 250000000.
    for (; digits < 9; ++digits) nsec *= 10;
    return true;
  }
};

[[nodiscard]] errors::Error ParseError(std::string_view text, std::string_view form,
                                       std::string_view why) {
  // Bounds the error text however long the input is.
  constexpr size_t kShown = 64;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return logging::Errorf("parsing time \"%s\" as %s: %s", shown, form, why);
}

struct Clock {
  unsigned hour = 0, minute = 0, second = 0;
};

// Date "YYYY-MM-DD" with its range checks; returns the reason of a failure or empty.
std::string_view ReadDate(Cursor& c, int64_t& days) {
  unsigned y = 0, m = 0, d = 0;
  if (!c.Fixed(4, y)) return "expected a four-digit year";
  if (!c.Lit('-') || !c.Fixed(2, m)) return "expected a two-digit month after the year";
  if (!c.Lit('-') || !c.Fixed(2, d)) return "expected a two-digit day after the month";
  // The month check must precede the DaysIn call. For 2023-02-29 DaysIn gives 28, so the day is
  // refused; days is written only once all checks pass.
  if (m < 1 || m > 12) return "month out of range";
  if (d < 1 || d > DaysIn(y, m)) return "day out of range";
  days = DaysFromCivil(y, m, d);
  return {};
}

std::string_view CheckClock(const Clock& t) {
  if (t.hour > 23) return "hour out of range";
  if (t.minute > 59) return "minute out of range";
  // Second 60 is refused, so leap seconds do not parse.
  if (t.second > 59) return "second out of range";
  return {};
}

constexpr std::string_view kRFC3339Form = "RFC 3339";
constexpr std::string_view kEventForm = "\"YYYY-MM-DD hh:mm:ss\"";

}  // namespace

DateTime DateTime::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSec) {
  DateTime t;
  // Far beyond any year a text can name, and far from overflowing when the offset is added.
  constexpr int64_t kLimit = int64_t{1} << 55;
  // Clamps before shifting, as a sec near the int64_t maximum would overflow the addition.
  t.sec_ = std::clamp(sec, -kLimit, kLimit) + kUnixToInternal;
  // Excess nanoseconds are capped, not carried into the seconds: 1500000000 becomes 999999999.
  t.nsec_ = nsec < 0 ? 0 : (nsec > 999999999 ? 999999999 : nsec);
  t.offset_ = offsetSec;
  return t;
}

int64_t DateTime::Unix() const {
  return sec_ - kUnixToInternal;
}

// The clamp in FromUnix holds the year to ten digits, so the longest text is 1 + 10 + 15 + 10 + 6
// = 42 bytes for sign, year, rest of date and time, fraction and offset. No terminating zero is
// written.
size_t DateTime::FormatRFC3339(char* buf) const {
  const int64_t local = Unix() + offset_;
  // Rounding down keeps secOfDay in 0..86399 before 1970 too: -1 gives day -1 and second 86399, or
  // 1969-12-31T23:59:59.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  char* p = buf;
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  int64_t year = c.year;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  if (year < 10000) {
    // Two halves pad the year to four digits: 987 prints as 09 and 87.
    two(static_cast<unsigned>(year / 100));
    two(static_cast<unsigned>(year % 100));
  } else {
    p = std::to_chars(p, buf + kMaxRFC3339, year).ptr;
  }
  *p++ = '-';
  two(c.month);
  *p++ = '-';
  two(c.day);
  *p++ = 'T';
  two(static_cast<unsigned>(secOfDay / 3600));
  *p++ = ':';
  two(static_cast<unsigned>(secOfDay / 60 % 60));
  *p++ = ':';
  two(static_cast<unsigned>(secOfDay % 60));
  if (nsec_ != 0) {
    char frac[9];
    int32_t n = nsec_;
    for (int k = 8; k >= 0; --k, n /= 10) frac[k] = static_cast<char>('0' + n % 10);
    // Cutting trailing zeros must end, because a non-zero nsec_ has a non-zero digit. 250000000
    // prints as .25.
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *p++ = '.';
    for (int k = 0; k < len; ++k) *p++ = frac[k];
  }
  // An offset read as +00:00 or -00:00 is also zero and so prints as Z.
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    int32_t off = offset_;
    *p++ = off < 0 ? '-' : '+';
    // The sign is already written, so the division works on a positive value: -12600 becomes 210
    // minutes and prints -03:30.
    if (off < 0) off = -off;
    const int32_t minutes = off / 60;
    two(static_cast<unsigned>(minutes / 60));
    *p++ = ':';
    two(static_cast<unsigned>(minutes % 60));
  }
  return static_cast<size_t>(p - buf);
}

std::string DateTime::RFC3339() const {
  char buf[kMaxRFC3339];
  return std::string(buf, FormatRFC3339(buf));
}

errors::Error ParseRFC3339(std::string_view text, DateTime& out) {
  Cursor c{text};
  int64_t days = 0;
  if (auto why = ReadDate(c, days); !why.empty()) return ParseError(text, kRFC3339Form, why);
  if (!c.Lit('T')) return ParseError(text, kRFC3339Form, "expected the letter T after the date");
  Clock t;
  if (!c.Fixed(2, t.hour) || !c.Lit(':') || !c.Fixed(2, t.minute) || !c.Lit(':') ||
      !c.Fixed(2, t.second)) {
    return ParseError(text, kRFC3339Form, "expected the time of day as hh:mm:ss");
  }
  if (auto why = CheckClock(t); !why.empty()) return ParseError(text, kRFC3339Form, why);
  int32_t nsec = 0;
  bool hasFraction = false;
  if (!c.Fraction(false, nsec, hasFraction)) {
    return ParseError(text, kRFC3339Form, "expected digits after the decimal point");
  }
  int32_t offset = 0;
  if (c.Lit('Z')) {
    offset = 0;
  } else if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
    const bool negative = text[c.i++] == '-';
    unsigned oh = 0, om = 0;
    if (!c.Fixed(2, oh) || !c.Lit(':') || !c.Fixed(2, om)) {
      return ParseError(text, kRFC3339Form, "expected the offset as +hh:mm or -hh:mm");
    }
    if (oh > 23) return ParseError(text, kRFC3339Form, "offset hour out of range");
    if (om > 59) return ParseError(text, kRFC3339Form, "offset minute out of range");
    // The cast comes before the sign, since an unsigned product times -1 would wrap. "-03:30"
    // gives -12600.
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return ParseError(text, kRFC3339Form, "expected Z or an offset after the time");
  }
  if (!c.AtEnd()) return ParseError(text, kRFC3339Form, "extra text after the offset");
  const int64_t local = days * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
  // The first write to out, after every check. 1970-01-01T00:00:00+01:00 has local 0 and offset
  // 3600, so its instant is -3600.
  out = DateTime::FromUnix(local - offset, nsec, offset);
  return nullptr;
}

std::pair<int64_t, errors::Error> timeStringToEpoch(std::string_view text) {
  Cursor c{text};
  int64_t days = 0;
  if (auto why = ReadDate(c, days); !why.empty()) return {0, ParseError(text, kEventForm, why)};
  if (!c.Lit(' ')) return {0, ParseError(text, kEventForm, "expected one blank after the date")};
  Clock t;
  // The hour has one or two digits; minute and second two each.
  const bool hourOk = c.Digit(c.i) && (c.Digit(c.i + 1) ? c.Fixed(2, t.hour) : c.Fixed(1, t.hour));
  // Hour 7 is read as one digit because a colon follows. In "123:00:00" two digits are taken and
  // the colon test then meets the 3 and fails.
  if (!hourOk || !c.Lit(':') || !c.Fixed(2, t.minute) || !c.Lit(':') || !c.Fixed(2, t.second)) {
    return {0, ParseError(text, kEventForm, "expected the time of day as h:mm:ss or hh:mm:ss")};
  }
  if (auto why = CheckClock(t); !why.empty()) return {0, ParseError(text, kEventForm, why)};
  int32_t nsec = 0;
  bool hasFraction = false;
  // Read only to check it and step past it; nsec is not used in the result.
  if (!c.Fraction(true, nsec, hasFraction)) {
    return {0, ParseError(text, kEventForm, "expected digits after the decimal separator")};
  }
  if (!c.AtEnd()) return {0, ParseError(text, kEventForm, "extra text after the time")};
  // Before 1970 days is negative while the time of day still counts forward: 1969-12-31 23:59:59
  // is -86400 + 86399 = -1.
  return {days * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second, nullptr};
}

}  // namespace varnix::events
