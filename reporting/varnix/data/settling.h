// Store steps of the event handler tried again after growing pauses until they settle, on the
// store's loop (SettleOnLoop), and which failures are worth another attempt.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "microservices/common/analytics/executor.h"
#include "reporting/varnix/common/types.h"
#include "shared/clock/clock.h"
#include "shared/errors/errors.h"

namespace varnix::data {

// An exchange that got no answer, or an answer with a status other than 2xx.
bool ExchangeFailed(const errors::Error& err);

// A look-up that got no usable answer (no answer, or any status but 404) says nothing about what
// is stored: it is tried again rather than taken as "not stored".
bool LookUpRetried(const errors::Error& err);

// One store step tried again until it settles. `what` and `failureFormat` name texts that live
// as long as the program.
struct Settling {
  std::string_view what;
  cache::StoreCut cut;
  bool (*retry)(const errors::Error&);
  std::string_view failureFormat;
  clk::Backoff backoff{};
  errors::Error last{};

  // Checked before every attempt, the first included: work of a consumer that has closed must
  // not reach the store after that consumer's last commit.
  bool CutNow() const;
  errors::Error GivenUp() const;
  // What follows an attempt that ended with `err`: the end, the end because the deadline comes
  // before the next attempt could, or a pause (logged) before the next attempt.
  enum class Next { kEnd, kCancel, kPause };
  Next After(errors::Error err, clk::Duration& pause);
};

// An attempt of a step on the loop: it calls back, on the loop, with the attempt's error.
using LoopStep = std::function<void(std::function<void(errors::Error)>)>;
using Settled = std::function<void(errors::Error, bool cancelled)>;

// Runs `step` on the loop until it settles: pauses are the loop's sleeps, cut short by the step's
// stop. Called on the loop.
void SettleOnLoop(analytics::Executor& loop, std::shared_ptr<Settling> s, LoopStep step,
                  Settled done);

}  // namespace varnix::data
