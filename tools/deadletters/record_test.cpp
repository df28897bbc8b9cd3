/*
 * Checks what is read from a record's headers, which records a filter takes, and the exact text
 * printed for list lines and times. Most records come from one helper with a fixed position and
 * timestamp, so a case states just the headers or the time it is about. Expected text is written
 * out in full, which makes a change in the output format show up here.
 */
#include "tools/deadletters/record.h"

#include <gtest/gtest.h>

namespace varnix::deadletters {
namespace {

// The default timestamp is 2026-12-18T05:01:02.345Z; -1 makes a record without one. The position
// 2:17 reappears at the end of the expected list line.
Record Letter(std::vector<Header> headers, int64_t timestampMs = 1797570062345) {
  Record r;
  r.partition = 2;
  r.offset = 17;
  r.timestampMs = timestampMs;
  r.value = "{}";
  r.headers = std::move(headers);
  return r;
}

TEST(Record, WhenPrefersTheTimeHeader) {
  // 2026-12-18T05:01:02.345Z as the header and as the timestamp.
  const clk::WallTime t = clk::WallTime{} + std::chrono::milliseconds(1797570062345);
  // The timestamp of 0 would give 1970, so the result can only come from the header, with its
  // +01:00 taken off.
  EXPECT_EQ(Letter({{"varnix.time", "2026-12-18T06:01:02.345+01:00"}}, 0).When(), t);
  EXPECT_EQ(Letter({}).When(), t);
  EXPECT_EQ(Letter({{"varnix.time", "not a time"}}).When(), t);
  EXPECT_EQ(Letter({{"varnix.time", std::nullopt}}).When(), t);
  EXPECT_EQ(Letter({}, -1).When(), std::nullopt);
}

TEST(Record, Matches) {
  const clk::WallTime at = clk::WallTime{} + std::chrono::milliseconds(1797570062345);
  const Record decode = Letter({{"varnix.reason", "decode"}});
  const Record noReason = Letter({});
  const Record untimed = Letter({{"varnix.reason", "decode"}}, -1);
  // The rows refer to the records above by reference, so those must be declared first and outlive
  // the table. `at` is the record's own time: equal to `since` passes, one millisecond later does
  // not. The untimed record fails even though nothing is asked of its reason.
  const struct {
    Filter filter;
    const Record& record;
    bool want;
  } cases[] = {
      {{}, noReason, true},
      {{{"decode"}, {}}, decode, true},
      {{{"missing_id", "decode"}, {}}, decode, true},
      {{{"missing_id"}, {}}, decode, false},
      {{{"decode"}, {}}, noReason, false},
      {{{}, at}, decode, true},
      {{{}, at + std::chrono::milliseconds(1)}, decode, false},
      {{{"decode"}, at - std::chrono::hours(1)}, decode, true},
      {{{}, at - std::chrono::hours(1)}, untimed, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Matches(cases[i].filter, cases[i].record), cases[i].want) << "case " << i;
  }
}

TEST(Record, TextFromTheTopicCannotActOnTheTerminal) {
  // Two inputs are built with a length, which the one holding a NUL needs to avoid being cut
  // short. The \x9b literal is split before "31m" because a hex escape would otherwise swallow the
  // digits 3 and 1.
  const struct {
    std::string in, out, outKeepingBreaks;
  } cases[] = {
      {"plain ütf-8", "plain ütf-8", "plain ütf-8"},
      {"a\tb\nc", "a\\x09b\\x0ac", "a\tb\nc"},
      {"\x1b[2Jred", "\\x1b[2Jred", "\\x1b[2Jred"},
      {"\r\x7f", "\\x0d\\x7f", "\\x0d\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m", "\\u009b31m"},
      {std::string("\xff\xfe", 2), "\\xff\\xfe", "\\xff\\xfe"},
      {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.in), c.out);
    EXPECT_EQ(Printable(c.in, true), c.outKeepingBreaks);
  }
  // A document id with a line break keeps the list line one line.
  const std::string line = ListLine(Letter({{"varnix.reason", "item_refused"},
                                            {"varnix.document.id", "id\n2"},
                                            {"varnix.source.partition", "0"},
                                            {"varnix.source.offset", "9"}}));
  // There is no time header, so the first column comes from the timestamp. The line break in the
  // id appears as \x0a, and the only real one ends the line.
  EXPECT_EQ(line, "2026-12-18T05:01:02.345Z\t0@9\titem_refused\tid\\x0a2\t2:17\n");
}

TEST(Record, TimeText) {
  EXPECT_EQ(TimeText(clk::WallTime{} + std::chrono::milliseconds(1797570062345)),
            "2026-12-18T05:01:02.345Z");
  EXPECT_EQ(TimeText(clk::WallTime{}), "1970-01-01T00:00:00.000Z");
  // Division toward zero would give second 0 and a fraction of -1 here; the seconds must round
  // down instead.
  EXPECT_EQ(TimeText(clk::WallTime{} - std::chrono::milliseconds(1)), "1969-12-31T23:59:59.999Z");
}

TEST(Record, SourcePartition) {
  EXPECT_EQ(Letter({{"varnix.source.partition", "3"}}).SourcePartition(), 3);
  // Empty, negative, not a number, trailing space, and one above INT32_MAX: each reads as no
  // partition at all.
  for (const char* bad : {"", "-1", "x", "3 ", "2147483648"}) {
    EXPECT_EQ(Letter({{"varnix.source.partition", bad}}).SourcePartition(), std::nullopt) << bad;
  }
  EXPECT_EQ(Letter({}).SourcePartition(), std::nullopt);
  const Record full = Letter({{"varnix.source.topic", "ReportingEvents"},
                              {"varnix.source.partition", "1"},
                              {"varnix.source.offset", "42"}});
  EXPECT_EQ(full.Source(), (SourcePosition{"ReportingEvents", 1, 42}));
  // Source is all or nothing: a missing topic or, below, a negative offset discards the parts that
  // were readable.
  EXPECT_EQ(Letter({{"varnix.source.partition", "1"}, {"varnix.source.offset", "42"}}).Source(),
            std::nullopt);
  EXPECT_EQ(Letter({{"varnix.source.topic", "ReportingEvents"},
                    {"varnix.source.partition", "1"},
                    {"varnix.source.offset", "-1"}})
                .Source(),
            std::nullopt);
}

}  // namespace
}  // namespace varnix::deadletters
