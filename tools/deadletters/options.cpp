/*
 * Turns the command line and the environment into a checked Options value, or into a usage error
 * that can be told from other failures. ParseArgs first sorts the arguments into positionals,
 * flags and options with values, then finds the command, and only then checks the options against
 * what that command accepts. The environment fills in brokers and topic where no option gave them.
 * The environment and the current time come in as parameters, so parsing itself reads no global
 * state.
 */
#include "tools/deadletters/options.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "microservices/common/events/datetime.h"

namespace varnix::deadletters {

namespace {

using namespace std::string_view_literals;

// What each command accepts besides the connection options.
struct Accepts {
  // The field filter stands for --reason and --since, and replay for --to, --group and --dry-run.
  bool filter = false, json = false, partition = false, replay = false;
};

// Fields not named in an initializer stay false, so a command refuses whatever is not listed for
// it. Help accepts nothing, but ParseArgs returns before it would ask.
Accepts AcceptsOf(Command c) {
  switch (c) {
    case Command::kList:
      return {.filter = true, .json = true};
    case Command::kShow:
      return {.json = true, .partition = true};
    case Command::kReplay:
      return {.filter = true, .replay = true};
    case Command::kHelp:
      break;
  }
  return {};
}

std::string_view NameOf(Command c) {
  switch (c) {
    case Command::kList:
      return "list";
    case Command::kShow:
      return "show";
    case Command::kReplay:
      return "replay";
    case Command::kHelp:
      break;
  }
  return "help";
}

// A whole number of the whole text within [0, max].
std::optional<int64_t> Number(std::string_view text, int64_t max) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must use up the whole text: "12x" stops early and is refused, as are "-5", a
  // leading plus sign or space, and a value too large for 64 bits. Leading zeros are fine, so
  // "007" is 7.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 || n > max) {
    return std::nullopt;
  }
  return n;
}

// A reason class as the service names them: lower-case letters, digits and underscores.
bool ReasonName(std::string_view r) {
  // Refusing the empty name also catches stray commas, since "a,,b" or "a," gives an empty part in
  // ParseArgs.
  if (r.empty()) return false;
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The value of the variable, nullopt when unset or empty.
std::optional<std::string> NonEmpty(const Environment& env, const std::string& name) {
  // An Environment without a function in it counts as one where nothing is set.
  if (!env) return std::nullopt;
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

// An option named here also has to be in kValued or kFlags inside ParseArgs, or it is refused as
// unknown.
const std::string_view kUsage =
    "usage: varnix-deadletters COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  list                 one line per dead-letter record: time, source partition@offset,\n"
    "                       reason, document id, and the record's own partition:offset\n"
    "  show OFFSET          the headers and value of the record at OFFSET\n"
    "  replay               produce the chosen records again, key and value as they came\n"
    "\n"
    "connection (every command):\n"
    "  --brokers HOST:PORT[,...]   the brokers (else $KAFKA_BROKERS)\n"
    "  --topic NAME                the dead-letter topic (else $KAFKA_DEAD_LETTER_TOPIC)\n"
    "  --tls                       speak TLS with the service's certificate files\n"
    "  --ca FILE --cert FILE --key FILE\n"
    "                              TLS with these files instead (each implies --tls)\n"
    "\n"
    "list and replay:\n"
    "  --reason R[,R...]           only records of these reasons (repeatable)\n"
    "  --since TIME                only records refused at or after TIME: RFC 3339\n"
    "                              (2026-12-18T05:00:00Z) or an age (2h, 1h30m, 7d)\n"
    "list and show:\n"
    "  --json                      one JSON object per record with every header, key and value\n"
    "show:\n"
    "  --partition P               the partition (needed when the topic has several)\n"
    "replay:\n"
    "  --to TOPIC                  where the records go (default ReportingEvents)\n"
    "  --group NAME                the consumer group keeping the replay's position\n"
    "                              (default varnix-deadletters)\n"
    "  --dry-run                   print what would go; send and commit nothing\n"
    "\n"
    "exit status: 0 done, 1 failure, 2 wrong command line\n";

// Copies the value, because the pointer from getenv may stop being valid when the environment
// changes. A variable set to nothing comes back as an empty string; NonEmpty is what treats it as
// unset.
Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Marks the error with the invalid-input code, by which IsUsageError recognises it later. A wrong
// command line must be reported through this function to be told from a failure at run time.
errors::Error UsageError(std::string text) {
  return errors::MakeErrorT(errors::ErrInvalidInput, std::move(text));
}

// Goes by the code alone, so another ErrorT with the invalid-input code counts as a usage error
// too.
bool IsUsageError(const errors::Error& err) {
  const auto* e = errors::As<errors::ErrorT>(err);
  return e != nullptr && e->Code() == errors::ErrInvalidInput;
}

// Adds up pairs of a number and a unit: "1h30m" gives 3600 + 30 * 60 = 5400 seconds. Units may
// come in any order and may repeat, so "1h1h" is two hours.
std::pair<clk::Duration, errors::Error> ParseAge(std::string_view text) {
  // At most about a century, so that the sum stays far inside the clock's range.
  constexpr int64_t kMaxSeconds = int64_t{100} * 366 * 86400;
  auto bad = [&] {
    return std::pair<clk::Duration, errors::Error>{
        clk::Duration{}, UsageError("\"" + std::string(text) +
                                    "\" is not an age (whole numbers with d, h, m or s: 2h, "
                                    "1h30m)")};
  };
  if (text.empty()) return bad();
  int64_t seconds = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // Refuses a unit without a number, as in "h", and a number without a unit, as in "30".
    if (j == i || j == text.size()) return bad();
    auto n = Number(text.substr(i, j - i), kMaxSeconds);
    if (!n) return bad();
    int64_t unit = 0;
    switch (text[j]) {
      case 'd':
        unit = 86400;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      default:
        return bad();
    }
    // Divides instead of multiplying so that the check itself cannot overflow. The limit is
    // 3,162,240,000 seconds: "36600d" just fits, "36601d" is refused, and "36600d1s" fails at its
    // second part because no seconds are left.
    if (*n > (kMaxSeconds - seconds) / unit) return bad();
    seconds += *n * unit;
    i = j + 1;
  }
  return {std::chrono::seconds(seconds), nullptr};
}

// Tries the text as a point in time first and as an age second. The caller passes now, from which
// an age is subtracted: "2h" gives the moment 7200 seconds before it.
std::pair<clk::WallTime, errors::Error> ParseSince(std::string_view text, clk::WallTime now) {
  events::DateTime t;
  if (ParseRFC3339(text, t) == nullptr) {
    // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    constexpr int64_t kLimit = 9'000'000'000;
    // The limit of 9,000,000,000 seconds is 9.0e18 nanoseconds, below the 64-bit maximum of about
    // 9.22e18, which leaves room for the fraction of a second added below.
    if (t.Unix() <= -kLimit || t.Unix() >= kLimit) {
      return {clk::WallTime{}, UsageError("--since " + std::string(text) + " is out of range")};
    }
    return {
        clk::WallTime{} + std::chrono::seconds(t.Unix()) + std::chrono::nanoseconds(t.Nanosecond()),
        nullptr};
  }
  auto [age, err] = ParseAge(text);
  // The message of ParseAge is replaced, since it speaks of ages alone and the user may have meant
  // a time.
  if (err) {
    return {clk::WallTime{},
            UsageError("--since \"" + std::string(text) +
                       "\" is neither an RFC 3339 time (2026-12-18T05:00:00Z) nor an age (2h, "
                       "1h30m, 7d)")};
  }
  return {now - std::chrono::duration_cast<clk::WallTime::duration>(age), nullptr};
}

// Options may stand before or after the command, so nothing that depends on the command can be
// checked while the arguments are being collected. On an error the returned options may be half
// filled and must not be used.
std::pair<Options, errors::Error> ParseArgs(const std::vector<std::string>& args,
                                            const Environment& env, clk::WallTime now) {
  Options o;
  auto fail = [&](std::string text) {
    return std::pair<Options, errors::Error>{o, UsageError(std::move(text))};
  };
  std::vector<std::string> positional;
  std::optional<std::string> brokers, topic;
  bool help = false, tls = false;
  std::vector<std::pair<std::string, std::string>> valued;  // in order, checked below
  std::vector<std::string> flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      continue;
    }
    // An argument with a single dash, such as "-x", counts as positional and not as an unknown
    // option. After a bare "--" everything is positional, even "--help".
    if (!arg.starts_with("--") || arg == "--") {
      if (arg == "--") {
        for (++i; i < args.size(); ++i) positional.push_back(args[i]);
        break;
      }
      positional.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inlineValue;
    // Splits at the first equals sign, so "--to=a=b" has the value "a=b". "--group=" counts as
    // given with an empty value, which is refused further down.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    static constexpr std::string_view kValued[] = {
        "--brokers", "--topic", "--ca",        "--cert", "--key",
        "--reason",  "--since", "--partition", "--to",   "--group"};
    static constexpr std::string_view kFlags[] = {"--tls", "--json", "--dry-run"};
    bool isValued = false, isFlag = false;
    for (auto v : kValued) isValued = isValued || name == v;
    for (auto f : kFlags) isFlag = isFlag || name == f;
    if (isFlag) {
      if (inlineValue) return fail(name + " takes no value");
      flags.push_back(name);
    } else if (isValued) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) return fail(name + " needs a value");
        // Takes the next argument whatever it looks like: in "--topic --help" the topic is
        // "--help" and no help is shown.
        inlineValue = args[++i];
      }
      valued.emplace_back(name, *inlineValue);
    } else {
      return fail("unknown option " + name);
    }
  }
  // Comes before the checks of command, brokers and topic, so help works without any of them. An
  // unknown option still fails, because the loop above returns at once.
  if (help) {
    o.command = Command::kHelp;
    return {o, nullptr};
  }
  if (positional.empty()) return fail("no command given");
  const std::string& command = positional[0];
  if (command == "list") {
    o.command = Command::kList;
  } else if (command == "show") {
    o.command = Command::kShow;
  } else if (command == "replay") {
    o.command = Command::kReplay;
  } else if (command == "help") {
    o.command = Command::kHelp;
    return {o, nullptr};
  } else {
    return fail("unknown command \"" + command + "\"");
  }
  const Accepts accepts = AcceptsOf(o.command);
  const std::string cmd(NameOf(o.command));
  if (o.command == Command::kShow) {
    // Two positionals are the command itself and the offset.
    if (positional.size() != 2) return fail("show takes one OFFSET");
    auto n = Number(positional[1], std::numeric_limits<int64_t>::max());
    if (!n) return fail("\"" + positional[1] + "\" is not an offset");
    o.offset = *n;
  } else if (positional.size() > 1) {
    return fail(cmd + " takes no argument \"" + positional[1] + "\"");
  }

  for (const auto& f : flags) {
    if (f == "--tls") {
      tls = true;
    } else if (f == "--json") {
      if (!accepts.json) return fail("--json does not apply to " + cmd);
      o.json = true;
    } else if (f == "--dry-run") {
      if (!accepts.replay) return fail("--dry-run does not apply to " + cmd);
      o.dryRun = true;
    }
  }
  // Goes through the options in the order given. A repeated --brokers, --topic, --to, --group,
  // --partition or file option takes the last value, repeated --reason options add up, and a
  // second --since is refused.
  for (const auto& [name, value] : valued) {
    if (name == "--brokers") {
      brokers = value;
    } else if (name == "--topic") {
      topic = value;
    } else if (name == "--ca" || name == "--cert" || name == "--key") {
      if (value.empty()) return fail(name + " needs a file name");
      (name == "--ca"     ? o.connection.caFile
       : name == "--cert" ? o.connection.certFile
                          : o.connection.keyFile) = value;
      // Naming one file is enough to switch TLS on; the files not named stay empty here and are
      // looked up when the connection is configured.
      tls = true;
    } else if (name == "--reason") {
      if (!accepts.filter) return fail("--reason does not apply to " + cmd);
      size_t start = 0;
      for (;;) {
        const size_t comma = value.find(',', start);
        // Without a further comma the rest of the value is taken. For "a,b_1" the first round
        // takes "a" and sets start to 2, and the second takes "b_1" and ends the loop.
        std::string r = value.substr(start, comma == std::string::npos ? comma : comma - start);
        if (!ReasonName(r)) {
          return fail("--reason \"" + r +
                      "\" is not a reason class (lower-case letters, digits, underscores)");
        }
        o.filter.reasons.push_back(std::move(r));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (name == "--since") {
      if (!accepts.filter) return fail("--since does not apply to " + cmd);
      if (o.filter.since) return fail("--since given twice");
      auto [since, err] = ParseSince(value, now);
      if (err) return {o, err};
      o.filter.since = since;
    } else if (name == "--partition") {
      if (!accepts.partition) return fail("--partition does not apply to " + cmd);
      // The limit is the largest 32-bit value, so the cast below cannot change the number.
      auto n = Number(value, std::numeric_limits<int32_t>::max());
      if (!n) return fail("\"" + value + "\" is not a partition");
      o.partition = static_cast<int32_t>(*n);
    } else if (name == "--to") {
      if (!accepts.replay) return fail("--to does not apply to " + cmd);
      if (value.empty()) return fail("--to needs a topic");
      o.to = value;
    } else if (name == "--group") {
      if (!accepts.replay) return fail("--group does not apply to " + cmd);
      if (value.empty()) return fail("--group needs a name");
      o.group = value;
    }
  }

  // The variable is consulted only when the option is missing. An option given with an empty value
  // is not replaced from the environment and fails in the check below.
  if (!brokers) brokers = NonEmpty(env, "KAFKA_BROKERS");
  if (!topic) topic = NonEmpty(env, "KAFKA_DEAD_LETTER_TOPIC");
  if (!brokers || brokers->empty()) return fail("no brokers: give --brokers or set KAFKA_BROKERS");
  if (!topic || topic->empty()) {
    return fail("no dead-letter topic: give --topic or set KAFKA_DEAD_LETTER_TOPIC");
  }
  o.connection.brokers = *brokers;
  o.connection.topic = *topic;
  o.connection.tls = tls;
  // Replaying into the topic being read would add the records to the dead letters again. The check
  // has to wait until here, because the topic may have come from the environment.
  if (o.command == Command::kReplay && o.to == o.connection.topic) {
    return fail("--to names the dead-letter topic itself");
  }
  return {o, nullptr};
}

}  // namespace varnix::deadletters
