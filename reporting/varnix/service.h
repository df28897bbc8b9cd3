// The service's run from start to exit status: endpoints, search-store set-up, event handler,
// watchdog, and the orderly shutdown.
#pragma once

#include "reporting/varnix/signals.h"

namespace varnix::shell {

struct ServiceOptions {
  int livenessPort = 8089;
  int profilingPort = 6060;
};

// Returns the process exit status: 1 when the run failed, 0 otherwise.
// Registers the service's metric families and lets the ZooKeeper clients and the consumer's
// commits report to them. Call once, first thing.
void InstallServiceMetrics();

int RunService(StopSignals& stop, const ServiceOptions& options = {});

}  // namespace varnix::shell
