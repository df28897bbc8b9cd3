#include "reporting/varnix/readiness.h"

#include <mutex>

#include "shared/configstore/configstore.h"

namespace varnix::shell {

namespace {
std::mutex g_handlerMu;
std::weak_ptr<data::EventHandler> g_handler;  // under g_handlerMu

std::shared_ptr<data::EventHandler> PendingHandler() {
  std::lock_guard lock(g_handlerMu);
  return g_handler.lock();
}
}  // namespace

Readiness ReadinessOf(const WatchdogStatus& watchdog, const std::string& sessionProblem,
                      const std::string& commitStall) {
  if (!watchdog.consuming) return {false, watchdog.reason};
  // A running consumer can go on for a while without the store; the log level and a restart of
  // the consumer cannot.
  if (!sessionProblem.empty()) return {false, "ZooKeeper unreachable: " + sessionProblem};
  // Consuming, but nothing reaches the store: the commit holds at a message that waits.
  if (!commitStall.empty()) return {false, commitStall};
  return {true, "consuming"};
}

Readiness ServiceReadiness(const WatchdogStatusBoard& watchdog) {
  const WatchdogStatus w = watchdog.Get();
  std::string stall;
  if (w.consuming) {
    if (auto handler = PendingHandler()) stall = data::CommitStallReason(handler->Pending());
  }
  return ReadinessOf(w, configstore::SessionProblem(), stall);
}

void ServeReadiness(const WatchdogStatusBoard* watchdog) {
  if (watchdog == nullptr) {
    SetReadinessSource(nullptr);
    return;
  }
  SetReadinessSource([watchdog] { return ServiceReadiness(*watchdog); });
}

void ServePending(std::shared_ptr<data::EventHandler> handler) {
  {
    std::lock_guard lock(g_handlerMu);
    g_handler = handler;
  }
  if (!handler) {
    SetPendingSource(nullptr);
    return;
  }
  SetPendingSource([](bool json) -> std::string {
    auto h = PendingHandler();
    const data::PendingReport report = h ? h->Pending() : data::PendingReport{};
    return json ? data::PendingJSON(report) : data::PendingText(report);
  });
}

}  // namespace varnix::shell
