// The service's readiness as /readyz tells it: ready while a consumer runs and the configuration
// store is connected; otherwise not, with the first reason found. It is put together from what
// the watchdog and the configuration store already know; nothing is probed for it.
#pragma once

#include "reporting/varnix/pprof.h"

namespace varnix::shell {

Readiness ServiceReadiness();

// Makes ServiceReadiness the source of the profiling server's /readyz.
void ServeReadiness();

}  // namespace varnix::shell
