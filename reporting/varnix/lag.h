// Refreshes the consumer metrics once a second from the consumer the watchdog runs: the
// partition's high watermark, the offset read next and the lag between them, and from the
// handler's trackers how long each partition's lowest pending message has waited. Nothing is asked
// of the broker: the watermark comes with every fetch answer.
#pragma once

#include <thread>

#include "reporting/varnix/data/processor.h"
#include "shared/clock/clock.h"

namespace varnix::shell {

inline constexpr clk::Duration kLagPeriod = std::chrono::seconds(1);

// Samples the handler's current consumer every kLagPeriod on a task of its own, from
// construction until destruction (which stops and joins the task).
class LagSampler {
 public:
  explicit LagSampler(data::EventHandler& handler);
  ~LagSampler();
  LagSampler(const LagSampler&) = delete;
  LagSampler& operator=(const LagSampler&) = delete;

  // One sample (the task calls it every period).
  void Sample();

 private:
  data::EventHandler& handler_;
  std::jthread task_;
};

}  // namespace varnix::shell
