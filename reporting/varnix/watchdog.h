// The watchdog that ties consumption to the search store's health: every 30 seconds it probes
// the cluster; at the first answer it ensures the indices; while the cluster answers a consumer
// of "ReportingEvents" runs, and while it does not, no consumer runs. A consumer starts only once
// the chunk version generation was read from the configuration store (and raised when the
// group's stored position lies beyond the topic's newest offset); when the store cannot say,
// the consumer is closed again and the next tick tries anew.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "microservices/common/analytics/connection.h"
#include "reporting/varnix/data/processor.h"
#include "reporting/varnix/signals.h"
#include "shared/clock/clock.h"
#include "shared/errors/errors.h"

namespace varnix::shell {

inline constexpr std::string_view kTopic = "ReportingEvents";
inline constexpr std::string_view kOffsetGroup = "varnix";
inline constexpr clk::Duration kProbePeriod = std::chrono::seconds(30);

// The watchdog's two flags, reported after every tick (for tests).
struct WatchdogState {
  bool indicesEnsured = false;
  bool consumerOff = true;
  int ticks = 0;
};
using TickObserver = std::function<void(const WatchdogState&)>;

// What the watchdog found last, for the readiness page: whether a consumer runs and, while none
// does, why not (one line).
struct WatchdogStatus {
  bool consuming = false;
  std::string reason;
};

// Where the watchdog leaves its status and the readiness page reads it, from any thread.
class WatchdogStatusBoard {
 public:
  [[nodiscard]] WatchdogStatus Get() const;
  void Set(bool consuming, std::string reason);

 private:
  mutable std::mutex mu_;
  WatchdogStatus status_{false, "starting: the search store has not been probed yet"};
};

// Runs until a stop signal (returns no error, having closed the running consumer) or a fatal
// error (indices not ensured, consumer not built or not started), which it returns. It probes
// the store through `conn` and keeps `status` current.
[[nodiscard]] errors::Error startOrStopKafka(data::EventHandler& handler, StopSignals& stop,
                                             WatchdogStatusBoard& status,
                                             analytics::OpenSearch& conn = analytics::OSConn,
                                             const TickObserver& afterTick = {});

}  // namespace varnix::shell
