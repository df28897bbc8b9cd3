// varnix: consumes ReportingEvents and keeps the reporting indices of the search store current.
// Settings come from the configuration store and the environment; the few arguments it takes
// (--help, --version, --check) are handled by cli.cpp. The endpoints' addresses are read first:
// a wrong one ends the process with status 1 before anything starts.
#include <iostream>

#include "reporting/varnix/check.h"
#include "reporting/varnix/cli.h"
#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/readiness.h"
#include "reporting/varnix/service.h"
#include "reporting/varnix/version.h"
#include "shared/configstore/configstore.h"

int main(int argc, char** argv) {
  namespace shell = varnix::shell;
  shell::Commands commands;
  commands.run = [argv] {
    auto [options, err] = shell::ServiceOptionsFromEnvironment();
    if (err) {
      std::cerr << "varnix: " << err->Error() << "\n" << std::flush;
      return 1;
    }
    shell::EnsureHeapSampling(argv);
    // Signals are taken over before any other thread exists, so that none of them receives one.
    shell::IgnoreBrokenPipes();
    shell::StopSignals stop;
    shell::InstallServiceMetrics();
    varnix::configstore::AttachLogLevelSource();
    varnix::metrics::BuildInfo(shell::Version(), shell::Revision());
    shell::WatchdogStatusBoard watchdog;
    shell::ServeReadiness(&watchdog);
    const int status = shell::RunService(stop, watchdog, options);
    shell::ServeReadiness(nullptr);
    return status;
  };
  commands.check = [](std::ostream& out) { return shell::RunCheckMode(out); };
  return shell::RunCommandLine(argc, argv, commands, std::cout, std::cerr);
}
