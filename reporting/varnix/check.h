// `varnix --check`: reads the settings the way the service does (ZooKeeper first, the
// environment where ZooKeeper has no value), prints the values in effect with secrets masked,
// and tries every neighbour the service talks to with the service's own TLS set-up: each
// ZooKeeper server, a ZooKeeper session, each Kafka broker and each search-store address. One
// line per check with the reason of a failure; the exit status is 0 only when all pass.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnix::shell {

struct CheckOptions {
  // The limit of one connection attempt (TCP, TLS handshake, first answer).
  std::chrono::milliseconds attemptLimit = std::chrono::seconds(5);
  // The limit for a Kafka broker to answer a metadata request.
  std::chrono::milliseconds kafkaLimit = std::chrono::seconds(10);
};

struct CheckLine {
  std::string what;  // "ZooKeeper 127.0.0.1:2281"
  bool ok = false;
  std::string detail;  // what was found, or why it failed
};

struct CheckReport {
  // Setting name and the value in effect, with where it came from; no secret appears here.
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<CheckLine> checks;

  bool Passed() const;
  // The line of the check named `what`, or null.
  const CheckLine* Find(std::string_view what) const;
};

// Runs every check. Talks to the configuration store through its process-wide session, which
// stays open afterwards.
CheckReport RunChecks(const CheckOptions& options = {});

// The report as printed: a header, the settings, one line per check and a summary.
std::string FormatReport(const CheckReport& report);

// The whole check mode: keeps the service's own log lines out of the output, runs the checks,
// prints the report on `out` and returns the exit status (0 when every check passed, else 1).
int RunCheckMode(std::ostream& out, const CheckOptions& options = {});

// An address list with the password of any "user:password@" part replaced by "***".
std::string MaskCredentials(std::string_view uris);

}  // namespace varnix::shell
