// The service's readiness as /readyz tells it: ready while a consumer runs and the configuration
// store is connected; otherwise not, with the first reason found. It is put together from what
// the watchdog and the configuration store already know; nothing is probed for it.
#pragma once

#include <memory>
#include <string>

#include "reporting/varnix/data/processor.h"
#include "reporting/varnix/pprof.h"
#include "reporting/varnix/watchdog.h"

namespace varnix::shell {

// Readiness from what is known: the watchdog's status, the configuration store's session
// problem (empty: none) and the reason a commit is stalled (empty: none), in that order.
Readiness ReadinessOf(const WatchdogStatus& watchdog, const std::string& sessionProblem,
                      const std::string& commitStall);

// Readiness from the watchdog's status on `watchdog`, the configuration store and the handler
// ServePending gave.
Readiness ServiceReadiness(const WatchdogStatusBoard& watchdog);

// Makes `handler` the source of /debug/pending and of the stalled-commit reason of /readyz;
// null stops both (call it before the handler goes).
void ServePending(std::shared_ptr<data::EventHandler> handler);

// Makes ServiceReadiness of `watchdog` the source of the profiling server's /readyz; null stops
// it (call it before the board goes).
void ServeReadiness(const WatchdogStatusBoard* watchdog);

}  // namespace varnix::shell
