#include "reporting/varnix/readiness.h"

#include "reporting/varnix/watchdog.h"
#include "shared/configstore/configstore.h"

namespace varnix::shell {

Readiness ServiceReadiness() {
  const WatchdogStatus w = CurrentWatchdogStatus();
  if (!w.consuming) return {false, w.reason};
  // A running consumer can go on for a while without the store; the log level and a restart of
  // the consumer cannot.
  if (std::string zk = configstore::SessionProblem(); !zk.empty()) {
    return {false, "ZooKeeper unreachable: " + zk};
  }
  return {true, "consuming"};
}

void ServeReadiness() {
  SetReadinessSource(ServiceReadiness);
}

}  // namespace varnix::shell
