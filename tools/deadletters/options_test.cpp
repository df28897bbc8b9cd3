/*
 * Checks how command lines, ages and --since values are read, using a fixed clock and an
 * environment made from a map, so that neither the time of day nor the process environment can
 * change a result. Accepted command lines are compared field by field in the returned Options;
 * refused ones must give a usage error whose text contains a given piece. ParseAge and ParseSince
 * are then called directly for their own forms and limits.
 */
#include "tools/deadletters/options.h"

#include <gtest/gtest.h>

#include <map>

namespace varnix::deadletters {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Ages are counted back from here: "2h" must give 06:30:00Z.
const clk::WallTime kNow = clk::WallTime{} + seconds(1797582600);  // 2026-12-18T08:30:00Z

// The map is captured by value, so the returned function stays usable after the argument is gone.
// A name missing from the map reads as not set, while a name mapped to "" reads as set but empty.
Environment EnvOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// With brokers and a topic present, a bare `list` succeeds, so a refused case fails for its own
// arguments. The topic's name matters too: `--to dl` is refused below because it equals this one.
const Environment kEnv = EnvOf({{"KAFKA_BROKERS", "env:9092"}, {"KAFKA_DEAD_LETTER_TOPIC", "dl"}});

TEST(ParseArgs, UnderstoodCommandLines) {
  {
    auto [o, err] = ParseArgs({"list"}, kEnv, kNow);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(o.command, Command::kList);
    EXPECT_EQ(o.connection.brokers, "env:9092");
    EXPECT_EQ(o.connection.topic, "dl");
    EXPECT_FALSE(o.connection.tls);
    EXPECT_TRUE(o.filter.Empty());
  }
  {
    // Options override the environment, in either form, before or after the command.
    auto [o, err] =
        ParseArgs({"--brokers=a:1,b:2", "list", "--topic", "other", "--reason",
                   "decode,item_refused", "--reason=missing_id", "--since", "2h", "--json"},
                  kEnv, kNow);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(o.connection.brokers, "a:1,b:2");
    EXPECT_EQ(o.connection.topic, "other");
    // Comma lists and repeated options add up in the order given: two names from the first
    // --reason, one from the second.
    EXPECT_EQ(o.filter.reasons, (std::vector<std::string>{"decode", "item_refused", "missing_id"}));
    EXPECT_EQ(o.filter.since, kNow - hours(2));
    EXPECT_TRUE(o.json);
  }
  {
    auto [o, err] = ParseArgs({"show", "42", "--partition", "3"}, kEnv, kNow);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(o.command, Command::kShow);
    EXPECT_EQ(o.offset, 42);
    EXPECT_EQ(o.partition, 3);
  }
  {
    auto [o, err] =
        ParseArgs({"replay", "--to", "Other", "--group", "g2", "--dry-run"}, kEnv, kNow);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(o.command, Command::kReplay);
    EXPECT_EQ(o.to, "Other");
    EXPECT_EQ(o.group, "g2");
    EXPECT_TRUE(o.dryRun);
  }
  {
    auto [o, err] = ParseArgs({"replay"}, kEnv, kNow);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(o.to, "ReportingEvents");
    EXPECT_EQ(o.group, "varnix-deadletters");
    EXPECT_FALSE(o.dryRun);
  }
  {
    // Any TLS file switches TLS on; the others stay to be looked up as the service does.
    auto [o, err] = ParseArgs({"list", "--key", "/k.pem"}, kEnv, kNow);
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(o.connection.tls);
    EXPECT_EQ(o.connection.keyFile, "/k.pem");
    EXPECT_EQ(o.connection.caFile, "");
    auto [t, tErr] = ParseArgs({"list", "--tls"}, kEnv, kNow);
    ASSERT_EQ(tErr, nullptr);
    EXPECT_TRUE(t.connection.tls);
  }
  // The first element spells out its type, and the braced lists after it take the same one. The
  // environment is empty, so help must be recognised without brokers or a topic, even after
  // `list`.
  for (const auto& help : {std::vector<std::string>{"--help"}, {"help"}, {"list", "-h"}, {}}) {
    auto [o, err] = ParseArgs(help, EnvOf({}), kNow);
    if (help.empty()) {
      EXPECT_TRUE(IsUsageError(err));  // no command
      continue;
    }
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(o.command, Command::kHelp);
  }
}

TEST(ParseArgs, RefusedCommandLines) {
  // Limits worth keeping: "decode," splits into "decode" and an empty name, which is refused; "-1"
  // must reach the offset check and not be taken for an unknown option; 2147483648 is one more
  // than an int32_t holds.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"lst"}, "unknown command \"lst\""},
      {{"list", "--bogus"}, "unknown option --bogus"},
      {{"list", "extra"}, "list takes no argument \"extra\""},
      {{"list", "--reason"}, "--reason needs a value"},
      {{"list", "--reason", "Decode"}, "--reason \"Decode\" is not a reason class"},
      {{"list", "--reason", "decode,"}, "--reason \"\" is not a reason class"},
      {{"list", "--since", "yesterday"}, "is neither an RFC 3339 time"},
      {{"list", "--since", "2h", "--since", "1h"}, "--since given twice"},
      {{"list", "--partition", "1"}, "--partition does not apply to list"},
      {{"list", "--json=yes"}, "--json takes no value"},
      {{"list", "--dry-run"}, "--dry-run does not apply to list"},
      {{"show"}, "show takes one OFFSET"},
      {{"show", "1", "2"}, "show takes one OFFSET"},
      {{"show", "-1"}, "\"-1\" is not an offset"},
      {{"show", "1x"}, "\"1x\" is not an offset"},
      {{"show", "1", "--partition", "2147483648"}, "\"2147483648\" is not a partition"},
      {{"show", "1", "--reason", "decode"}, "--reason does not apply to show"},
      {{"replay", "--json"}, "--json does not apply to replay"},
      {{"replay", "--to", ""}, "--to needs a topic"},
      {{"replay", "--to", "dl"}, "--to names the dead-letter topic itself"},
      {{"replay", "--group="}, "--group needs a name"},
      {{"list", "--ca", ""}, "--ca needs a file name"},
  };
  for (const auto& c : cases) {
    auto [o, err] = ParseArgs(c.args, kEnv, kNow);
    // ASSERT ends the test on a null error, since the checks below dereference it.
    ASSERT_NE(err, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(IsUsageError(err));
    EXPECT_NE(err->Error().find(c.error), std::string::npos)
        << ::testing::PrintToString(c.args) << ": " << err->Error();
  }
  // Without brokers or topic, from neither the options nor the environment (empty counts as
  // unset).
  auto [o1, noBrokers] =
      ParseArgs({"list"}, EnvOf({{"KAFKA_BROKERS", ""}, {"KAFKA_DEAD_LETTER_TOPIC", "dl"}}), kNow);
  ASSERT_NE(noBrokers, nullptr);
  EXPECT_NE(noBrokers->Error().find("no brokers"), std::string::npos);
  // The reverse of the case above: the option supplies the brokers, and only the topic is missing.
  auto [o2, noTopic] = ParseArgs({"list", "--brokers", "b:1"}, EnvOf({}), kNow);
  ASSERT_NE(noTopic, nullptr);
  EXPECT_NE(noTopic->Error().find("no dead-letter topic"), std::string::npos);
}

TEST(ParseAge, Forms) {
  // A `want` of nullopt means the text must be refused. The twenty-digit number does not fit 64
  // bits. 40000d is about 109 years, which 64-bit nanoseconds could still hold, so a tighter limit
  // on ages applies.
  const struct {
    const char* text;
    std::optional<clk::Duration> want;
  } cases[] = {
      {"2h", hours(2)},
      {"90m", minutes(90)},
      {"1h30m", minutes(90)},
      {"45s", seconds(45)},
      {"7d", hours(7 * 24)},
      {"0s", seconds(0)},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"h", std::nullopt},
      {"2w", std::nullopt},
      {"-2h", std::nullopt},
      {"1.5h", std::nullopt},
      {"99999999999999999999d", std::nullopt},
      {"40000d", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseAge(c.text);
    if (c.want) {
      ASSERT_EQ(err, nullptr) << c.text;
      EXPECT_EQ(d, *c.want) << c.text;
    } else {
      EXPECT_NE(err, nullptr) << c.text;
    }
  }
}

TEST(ParseSince, TimesAndAges) {
  auto [t, err] = ParseSince("2026-12-18T07:30:00.5+01:00", kNow);
  ASSERT_EQ(err, nullptr);
  // 07:30:00.5 at +01:00 is 06:30:00.5Z: two hours before kNow, plus the half second. This covers
  // both the zone offset and the fraction.
  EXPECT_EQ(t, kNow - hours(2) + std::chrono::milliseconds(500));
  auto [a, aErr] = ParseSince("30m", kNow);
  ASSERT_EQ(aErr, nullptr);
  EXPECT_EQ(a, kNow - minutes(30));
  EXPECT_NE(ParseSince("2026-02-30T00:00:00Z", kNow).second, nullptr);
  // Well formed, but 64-bit nanoseconds since 1970 end in the year 2262, so the clock cannot hold
  // it.
  EXPECT_NE(ParseSince("9999-01-01T00:00:00Z", kNow).second, nullptr);
}

}  // namespace
}  // namespace varnix::deadletters
