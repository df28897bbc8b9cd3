/*
 * Runs the service from start to teardown and turns its outcome into an exit code. Listen
 * addresses come from the environment, with the defaults in ServiceOptions as fallback input.
 * RunService then starts two servers, initializes analytics with retries, and hands an event
 * handler to the Kafka loop. Whatever happens there, control falls through to the same shutdown of
 * both servers. Metrics are fed separately, through observers set on the ZooKeeper and message
 * queue clients.
 */
#include "reporting/varnix/service.h"

#include "microservices/common/analytics/init.h"
#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/lag.h"
#include "reporting/varnix/readiness.h"
#include "reporting/varnix/servers.h"
#include "reporting/varnix/watchdog.h"
#include "shared/logging/logging.h"
#include "shared/mq/type.h"
#include "shared/zookeeper/client.h"

namespace varnix::shell {

namespace {
logging::LogFields log;
constexpr int kInitAttempts = 3;
constexpr clk::Duration kInitPause = std::chrono::seconds(3);
}  // namespace

// Metrics are registered before the observers are set, so no callback can report to a metric that
// is not registered yet. The lambdas capture nothing and so depend on no object's lifetime.
void InstallServiceMetrics() {
  metrics::RegisterServiceMetrics();
  zookeeper::SetStateObserver([](zookeeper::State state, bool newSession) {
    switch (state) {
      case zookeeper::State::kDisconnected:
        metrics::ZooKeeperState(metrics::ZkState::kDisconnected);
        break;
      case zookeeper::State::kConnecting:
        metrics::ZooKeeperState(metrics::ZkState::kConnecting);
        break;
      case zookeeper::State::kHasSession:
        metrics::ZooKeeperState(metrics::ZkState::kConnected);
        break;
      case zookeeper::State::kClosed:
        metrics::ZooKeeperState(metrics::ZkState::kClosed);
        break;
    }
    // Counted apart from the state gauge: the flag decides this, whichever state arrived with it.
    if (newSession) metrics::ZooKeeperConnected();
  });
  mq::SetCommitObserver(
      [](int32_t partition, int64_t offset) { metrics::OffsetCommitted(partition, offset); });
}

// Both addresses are read before either is stored, so on an error the returned options still hold
// only defaults, even if the liveness address was good.
std::pair<ServiceOptions, errors::Error> ServiceOptionsFromEnvironment() {
  ServiceOptions options;
  auto [liveness, err] = ListenAddressFromEnvironment(
      "VARNIX_LIVENESS_ADDRESS", ListenAddress{options.livenessHost, options.livenessPort});
  if (err) return {options, err};
  auto [profiling, perr] = ListenAddressFromEnvironment(
      "VARNIX_PROFILING_ADDRESS", ListenAddress{options.profilingHost, options.profilingPort});
  if (perr) return {options, perr};
  options.livenessHost = std::move(liveness.host);
  options.livenessPort = liveness.port;
  options.profilingHost = std::move(profiling.host);
  options.profilingPort = profiling.port;
  return {std::move(options), nullptr};
}

int RunService(StopSignals& stop, const ServiceOptions& options) {
  // Lives on this frame, which outlasts the inner call that borrows it.
  WatchdogStatusBoard watchdog;
  return RunService(stop, watchdog, options);
}

int RunService(StopSignals& stop, WatchdogStatusBoard& watchdog, const ServiceOptions& options) {
  ServerTask liveness(ServerTask::Kind::kLiveness, options.livenessHost, options.livenessPort);
  liveness.Start();
  ServerTask profiling(ServerTask::Kind::kProfiling, options.profilingHost, options.profilingPort);
  profiling.Start();

  errors::Error failure;
  errors::Error err;
  // Success leaves err empty and skips the pause. Three failures add 3 x 3 = 9 seconds of pauses
  // before the service gives up, with both servers already started.
  for (int attempt = 0; attempt < kInitAttempts; ++attempt) {
    err = analytics::Init();
    if (!err) break;
    clk::Current().SleepFor(kInitPause);  // also after the last failed attempt
  }
  if (err) {
    log.Errorf("Varnix: Error while initializing OpenSearch: %s\nVarnix: Going down", err);
    failure = err;
  } else {
    std::shared_ptr<data::EventHandler> handler = data::NewEventHandler();
    // Declared after handler, so it is destroyed first, while the handler it was built on still
    // exists.
    LagSampler lag(*handler);
    ServePending(handler);
    err = startOrStopKafka(*handler, stop, watchdog);
    // Withdraws the handler on success and failure alike, before its consumer is closed below.
    ServePending(nullptr);
    if (err) {
      log.Errorf("Varnix: Error while initializing kafka: %s\nVarnix: Going down", err);
      failure = err;
    }
    // A consumer left in the handler after a failed start is closed before the handler goes.
    // Its outcome is not looked at: the service is going down either way.
    if (auto c = std::dynamic_pointer_cast<mq::Consumer>(handler->GetMQConsumer())) {
      (void)c->Close();
    }
  }

  if (errors::Error e = profiling.Shutdown()) {
    log.Infof("Unable to shutdown server on port %d: %s", options.profilingPort, e);
    // The first error is kept: a shutdown error never replaces an earlier one, but on its own it
    // still makes the exit code 1.
    if (!failure) failure = e;
  }
  if (errors::Error e = liveness.Shutdown()) {
    log.Errorf("Unable to shutdown server on port %d: %s", options.livenessPort, e);
    if (!failure) failure = e;
  }
  return failure ? 1 : 0;
}

}  // namespace varnix::shell
