/*
 * Repeats an asynchronous store step until it succeeds, fails in a way not worth retrying, or is
 * cut off by a stop or deadline. SettleOnLoop runs an attempt, After judges its error, and a loop
 * sleep leads back into SettleOnLoop. The shared Settling carries the last error and the backoff
 * from round to round.
 */
#include "reporting/varnix/data/settling.h"

#include "microservices/common/analytics/exec.h"
#include "shared/logging/logging.h"

namespace varnix::data {

namespace {
using logging::Sprintf;
const logging::LogFields log;
}  // namespace

bool ExchangeFailed(const errors::Error& err) {
  return analytics::IsTransient(err) ||
         errors::As<analytics::UnsuccessfulStatusCodeError>(err) != nullptr;
}

bool LookUpRetried(const errors::Error& err) {
  return !cache::NotStored(err) && ExchangeFailed(err);
}

bool Settling::CutNow() const {
  return cut.stop.stop_requested() || (cut.deadline && clk::Current().MonoNow() >= *cut.deadline);
}

errors::Error Settling::GivenUp() const {
  // No error is held when the cut comes before the first attempt, so one is made up; later cuts
  // report the latest failure.
  return last ? last : errors::New(Sprintf("%s given up: the consumer is closing", what));
}

Settling::Next Settling::After(errors::Error err, clk::Duration& pause) {
  last = std::move(err);
  if (!last || !retry(last)) return Next::kEnd;
  if (!failureFormat.empty()) log.Errorf(failureFormat, last);
  pause = backoff.Next();
  // A pause ending exactly on the deadline also cancels: with 2s left, a 2s pause is not begun.
  if (cut.deadline && clk::Current().MonoNow() + pause >= *cut.deadline) return Next::kCancel;
  log.Errorf("***Varnix***: %s failed, trying again in %s : %s", what, clk::DurationString(pause),
             last);
  return Next::kPause;
}

void SettleOnLoop(analytics::Executor& loop, std::shared_ptr<Settling> s, LoopStep step,
                  Settled done) {
  if (s->CutNow()) {
    done(s->GivenUp(), true);
    return;
  }
  // Building the callback moves step away before the call runs, so calling step itself would find
  // it empty.
  auto attempt = step;  // the step is used again by the next attempt
  attempt([&loop, s, step = std::move(step), done = std::move(done)](errors::Error err) mutable {
    clk::Duration pause{};
    switch (s->After(std::move(err), pause)) {
      case Settling::Next::kEnd:
        done(s->last, false);
        return;
      case Settling::Next::kCancel:
        done(s->last, true);
        return;
      case Settling::Next::kPause:
        break;
    }
    std::stop_token stop = s->cut.stop;
    loop.SleepFor(pause, std::move(stop),
                  [&loop, s, step = std::move(step), done = std::move(done)](bool slept) mutable {
                    if (!slept) {
                      done(s->last, true);
                      return;
                    }
                    // Re-entering checks the cut again before the next attempt.
                    SettleOnLoop(loop, s, std::move(step), std::move(done));
                  });
  });
}

}  // namespace varnix::data
