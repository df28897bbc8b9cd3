// Refreshes the consumer metrics once a second from the consumer the watchdog runs: the
// partition's high watermark, the offset read next and the lag between them, and from the
// handler's trackers how long each partition's lowest pending message has waited. Nothing is asked
// of the broker: the watermark comes with every fetch answer.
#pragma once

#include <stop_token>

#include "reporting/varnix/data/processor.h"
#include "shared/clock/clock.h"
#include "shared/clock/gate.h"

namespace varnix::shell {

inline constexpr clk::Duration kLagPeriod = std::chrono::seconds(1);

// Samples the handler's current consumer every kLagPeriod, as a timer of the handler's store
// loop (a sample asks nothing of the broker or the store, so it holds the loop only briefly),
// from construction until destruction, which waits for a sample in progress.
class LagSampler {
 public:
  explicit LagSampler(data::EventHandler& handler);
  ~LagSampler();
  LagSampler(const LagSampler&) = delete;
  LagSampler& operator=(const LagSampler&) = delete;

  // One sample (the timer calls it every period).
  void Sample();

 private:
  // Sets the timer for the next sample; the gate is held until its callback has run.
  void Arm();

  data::EventHandler& handler_;
  std::stop_source stop_;
  clk::Gate armed_;
};

}  // namespace varnix::shell
