// The command line of varnix-deadletters: the command, where the dead-letter topic is, how to
// reach the brokers, and which records a command takes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/clock/clock.h"
#include "shared/errors/errors.h"

namespace varnix::deadletters {

inline constexpr std::string_view kDefaultReplayTopic = "ReportingEvents";
inline constexpr std::string_view kDefaultGroup = "varnix-deadletters";

enum class Command { kHelp, kList, kShow, kReplay };

// The records a command takes: every one without conditions. A record passes when its reason is
// one of `reasons` (any when empty) and its time is at or after `since` (when given).
struct Filter {
  std::vector<std::string> reasons;
  std::optional<clk::WallTime> since;
  bool Empty() const { return reasons.empty() && !since; }
};

// Where the brokers are and how to speak to them. With TLS, an empty file name stands for the
// file the service itself uses (certs/ of the working directory, else of /etc/opt/pravik/zelt/).
struct Connection {
  std::string brokers;
  std::string topic;  // the dead-letter topic
  bool tls = false;
  std::string caFile, certFile, keyFile;
};

struct Options {
  Command command = Command::kHelp;
  Connection connection;
  Filter filter;
  bool json = false;                 // list, show
  int64_t offset = -1;               // show
  std::optional<int32_t> partition;  // show
  std::string to = std::string(kDefaultReplayTopic);
  std::string group = std::string(kDefaultGroup);
  bool dryRun = false;
};

// Reads an environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
Environment ProcessEnvironment();

// The text `--help` prints, also printed after a usage error.
extern const std::string_view kUsage;

// Reads the arguments after the program name. `now` anchors a --since given as an age. A
// command line that is not understood yields an error with code ErrInvalidInput naming what
// is wrong.
[[nodiscard]] std::pair<Options, errors::Error> ParseArgs(const std::vector<std::string>& args,
                                                          const Environment& env,
                                                          clk::WallTime now);

// An age such as "2h", "90m", "1h30m", "45s" or "7d": whole numbers with the units d, h, m, s.
[[nodiscard]] std::pair<clk::Duration, errors::Error> ParseAge(std::string_view text);

// A --since value: an RFC 3339 time, or an age counted back from `now`.
[[nodiscard]] std::pair<clk::WallTime, errors::Error> ParseSince(std::string_view text,
                                                                 clk::WallTime now);

// True when the error is a usage error (exit status 2).
bool IsUsageError(const errors::Error& err);

// A usage error with the given text.
errors::Error UsageError(std::string text);

}  // namespace varnix::deadletters
