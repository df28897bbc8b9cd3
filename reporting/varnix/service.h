// The service's run from start to exit status: endpoints, search-store set-up, event handler,
// watchdog, and the orderly shutdown.
#pragma once

#include <string>
#include <utility>

#include "reporting/varnix/signals.h"
#include "reporting/varnix/watchdog.h"
#include "shared/errors/errors.h"

namespace varnix::shell {

// Where the two endpoints listen; an empty host is every interface. Every member has its own
// initializer, so that options naming only the ports ({.livenessPort = 0, .profilingPort = 0})
// keep the default hosts.
struct ServiceOptions {
  std::string livenessHost = "0.0.0.0";
  int livenessPort = 8089;
  std::string profilingHost{};
  int profilingPort = 6060;
};

// The endpoints' addresses from VARNIX_LIVENESS_ADDRESS and VARNIX_PROFILING_ADDRESS ("host:port"),
// each the default above when its variable is unset or empty. An error names the variable and
// its value; the service then starts nothing.
[[nodiscard]] std::pair<ServiceOptions, errors::Error> ServiceOptionsFromEnvironment();

// Registers the service's metric families and lets the ZooKeeper clients and the consumer's
// commits report to them. Call once, first thing.
void InstallServiceMetrics();

// Runs the service until a stop signal or a fatal error, its watchdog keeping `watchdog` current.
// Returns the process exit status: 1 when the run failed, 0 otherwise.
int RunService(StopSignals& stop, WatchdogStatusBoard& watchdog,
               const ServiceOptions& options = {});
// The same with a status board nobody reads.
int RunService(StopSignals& stop, const ServiceOptions& options = {});

}  // namespace varnix::shell
