// varnix: consumes ReportingEvents and keeps the reporting indices of the search store current.
// It takes no arguments; settings come from the configuration store and the environment.
#include "reporting/varnix/pprof.h"
#include "reporting/varnix/service.h"
#include "shared/configstore/configstore.h"

int main(int /*argc*/, char** argv) {
  varnix::shell::EnsureHeapSampling(argv);
  // Signals are taken over before any other thread exists, so that none of them receives one.
  varnix::shell::StopSignals stop;
  varnix::shell::InstallServiceMetrics();
  varnix::configstore::AttachLogLevelSource();
  return varnix::shell::RunService(stop);
}
