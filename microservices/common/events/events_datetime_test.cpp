/*
 * Pins down the two time texts the events use: the blank-separated form that timeStringToEpoch
 * turns into seconds, and the RFC 3339 form that DateTime reads and writes. Each reader has one
 * table of accepted texts and one of rejected texts, and a loop runs every row. The rejected rows
 * also check what is left behind: 0 seconds from timeStringToEpoch, an untouched target from
 * ParseRFC3339. The last test covers the zero time, instants at the ends of the int64_t range and
 * rendering through Sprintf.
 */
#include <gtest/gtest.h>

#include "microservices/common/events/datetime.h"

namespace varnix::events {
namespace {

TEST(TimeStringToEpoch, Accepted) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Times are read as UTC: 17:08:09 is 61689 seconds into the day, and 1709596800 + 61689 gives
  // 1709658489. Instants before 1970 are negative, so -1 is a valid result and not an error mark.
  const Case cases[] = {
      {"2024-03-05 17:08:09", 1709658489},
      {"2024-03-05 17:08:09.750", 1709658489},  // fraction dropped
      {"2024-03-05 17:08:09,999999999999", 1709658489},
      {"2024-03-05 7:08:09", 1709622489},  // one-digit hour
      {"2024-03-05 07:08:09", 1709622489},
      {"2024-02-29 00:00:00", 1709164800},  // leap day
      {"1970-01-01 00:00:00", 0},
      {"1969-12-31 23:59:59", -1},
      {"1900-01-01 00:00:00", -2208988800},
      {"0000-01-01 00:00:00", -62167219200},
      {"9999-12-31 23:59:59", 253402300799},
  };
  for (const auto& c : cases) {
    auto [secs, err] = timeStringToEpoch(c.text);
    EXPECT_EQ(err, nullptr) << c.text << ": " << errors::Text(err);
    EXPECT_EQ(secs, c.want) << c.text;
  }
}

TEST(TimeStringToEpoch, Rejected) {
  // Each row departs from the accepted form in one respect, named beside it. The hour is the one
  // part that may have a single digit; "7:08:09" passes in the table above, while "17:8:09" fails
  // here.
  const char* cases[] = {
      "",
      "2024-03-05T17:08:09",   // T separator
      "2024-3-05 17:08:09",    // one-digit month
      "2024-03-5 17:08:09",    // one-digit day
      "24-03-05 17:08:09",     // short year
      "2024-13-05 17:08:09",   // month 13
      "2024-00-05 17:08:09",   // month 0
      "2024-02-30 17:08:09",   // February 30
      "2023-02-29 17:08:09",   // not a leap year
      "2024-03-00 17:08:09",   // day 0
      "2024-03-05 24:00:00",   // hour 24
      "2024-03-05 17:60:09",   // minute 60
      "2024-03-05 17:08:60",   // second 60
      "2024-03-05 117:08:09",  // three-digit hour
      "2024-03-05 17:8:09",    // one-digit minute
      "2024-03-05  17:08:09",  // two blanks
      " 2024-03-05 17:08:09",  // leading blank
      "2024-03-05 17:08:09 ",  // trailing blank
      "2024-03-05 17:08:09Z",  // zone
      "2024-03-05 17:08:09.",  // separator without digits
      "2024-03-05 17:08",      // no seconds
      "2024-03-05",            // no time
      "2024-03-05 17:08:09+01:00",
  };
  for (const char* text : cases) {
    auto [secs, err] = timeStringToEpoch(text);
    EXPECT_NE(err, nullptr) << "accepted: \"" << text << "\"";
    // Failure gives 0, which is also the valid result for 1970-01-01 00:00:00, so callers must
    // look at the error to tell the two apart.
    EXPECT_EQ(secs, 0) << text;
  }
}

TEST(TimeStringToEpoch, ErrorNamesTextAndReason) {
  auto [secs, err] = timeStringToEpoch("2024-02-30 17:08:09");
  ASSERT_NE(err, nullptr);
  // The message quotes the whole input, then the expected layout, then the reason. February 30
  // fails on the day although 30 lies within 1 to 31, because the month's own length is applied.
  EXPECT_EQ(err->Error(),
            "parsing time \"2024-02-30 17:08:09\" as \"YYYY-MM-DD hh:mm:ss\": day out of range");
}

TEST(RFC3339, RoundTrip) {
  struct Case {
    const char* text;
    // The text RFC3339() gives back. It differs from the input where the input is not in shortest
    // form: "+00:00" and "-00:00" become "Z", and trailing zeros of the fraction go.
    const char* written;
    // Seconds in UTC, with the offset taken out: 17:08:09+01:00 is 16:08:09 UTC, so 1709658489 -
    // 3600 = 1709654889.
    int64_t unix;
    int32_t offset;
  };
  // Fraction digits past the ninth are cut, not rounded: .1234567899 is written as .123456789.
  // Seconds round down, so half a second before 1970 has Unix() -1 with a fraction of .5. The last
  // instant of year 9999 at -23:59 falls in year 10000 in UTC and must still be written with its
  // local year.
  const Case cases[] = {
      {"2024-03-05T17:08:09Z", "2024-03-05T17:08:09Z", 1709658489, 0},
      {"2024-03-05T17:08:09+01:00", "2024-03-05T17:08:09+01:00", 1709654889, 3600},
      {"2024-03-05T17:08:09.750+05:30", "2024-03-05T17:08:09.75+05:30", 1709638689, 19800},
      {"2024-03-05T17:08:09.123456789-07:00", "2024-03-05T17:08:09.123456789-07:00", 1709683689,
       -25200},
      {"2024-03-05T17:08:09.000Z", "2024-03-05T17:08:09Z", 1709658489, 0},
      {"2024-03-05T17:08:09.1234567899Z", "2024-03-05T17:08:09.123456789Z", 1709658489, 0},
      {"2024-03-05T17:08:09.000000001Z", "2024-03-05T17:08:09.000000001Z", 1709658489, 0},
      {"2024-03-05T17:08:09+00:00", "2024-03-05T17:08:09Z", 1709658489, 0},
      {"2024-03-05T17:08:09-00:00", "2024-03-05T17:08:09Z", 1709658489, 0},
      {"2024-03-05T00:30:00+01:00", "2024-03-05T00:30:00+01:00", 1709595000, 3600},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -1, 0},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00", -62167222800, 3600},
      {"9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59-23:59", 253402387139, -86340},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0},
  };
  for (const auto& c : cases) {
    DateTime t;
    ASSERT_EQ(ParseRFC3339(c.text, t), nullptr) << c.text;
    EXPECT_EQ(t.RFC3339(), c.written) << c.text;
    EXPECT_EQ(t.Unix(), c.unix) << c.text;
    EXPECT_EQ(t.OffsetSeconds(), c.offset) << c.text;
    DateTime again;
    ASSERT_EQ(ParseRFC3339(t.RFC3339(), again), nullptr) << c.text;
    // The shortened text must read back to an equal value, so what was dropped in writing, such as
    // trailing zeros, carried no information.
    EXPECT_EQ(again, t) << c.text;
  }
}

TEST(RFC3339, Rejected) {
  const char* cases[] = {
      "",
      "2024-03-05 17:08:09",  // event time form
      "2024-03-05t17:08:09Z",
      "2024-03-05T17:08:09z",
      "2024-03-05T17:08:09",  // no zone
      "2024-03-05T17:08:09+0100",
      "2024-03-05T17:08:09+01",
      "2024-03-05T17:08:09+24:00",
      "2024-03-05T17:08:09+01:60",
      "2024-02-30T17:08:09Z",
      "2024-13-05T17:08:09Z",
      "2024-03-05T24:00:00Z",
      "2024-03-05T17:60:09Z",
      "2024-03-05T17:08:60Z",
      "2024-03-05T7:08:09Z",
      "2024-03-05T17:08:09,5Z",
      "2024-03-05T17:08:09.Z",
      "2024-03-05T17:08:09Z ",
      "2024-03-05T17:08:09ZZ",
      "+2024-03-05T17:08:09Z",
  };
  for (const char* text : cases) {
    // A value other than the zero time, so that a parser which resets or partly fills its target
    // before failing is caught by the comparison below.
    const DateTime before = DateTime::FromUnix(5);
    DateTime t = before;
    EXPECT_NE(ParseRFC3339(text, t), nullptr) << "accepted: \"" << text << "\"";
    EXPECT_EQ(t, before) << text;
  }
}

TEST(DateTime, ZeroTime) {
  const DateTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  // The zero time is the start of year 1, not the Unix epoch, so a time of 0 seconds counts as
  // set.
  EXPECT_FALSE(DateTime::FromUnix(0).IsZero());
  EXPECT_EQ(DateTime::FromUnix(0).RFC3339(), "1970-01-01T00:00:00Z");
  // Out-of-range instants are clamped, never overflow.
  EXPECT_FALSE(DateTime::FromUnix(INT64_MAX, 0, 86340).RFC3339().empty());
  EXPECT_FALSE(DateTime::FromUnix(INT64_MIN, 0, -86340).RFC3339().empty());
  // The third argument is the offset in seconds: 17:08:09 UTC at -3600 is shown as 16:08:09-01:00.
  // Both %v and %+v give the plain RFC 3339 text.
  EXPECT_EQ(logging::Sprintf("%v|%+v", zero, DateTime::FromUnix(1709658489, 0, -3600)),
            "0001-01-01T00:00:00Z|2024-03-05T16:08:09-01:00");
}

}  // namespace
}  // namespace varnix::events
