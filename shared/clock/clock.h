// The time seam: every wait, tick, deadline and lifetime of the service goes through a Clock.
// Production uses the real clock; tests install a ManualClock so that long periods pass at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace varnix::clk {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock;

// Ticker delivers ticks every period. A tick missed while the receiver was busy is kept as at
// most one pending tick; further missed ticks are dropped, so ticks never pile up.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  // Blocks until the next tick. Returns false when `stop` was requested first.
  bool Wait(std::stop_token stop = {});
  Duration Period() const { return period_; }

 private:
  Clock& clock_;
  Duration period_;
  MonoTime next_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime MonoNow() = 0;
  // Blocks until the monotonic time reaches `deadline`. Returns false when `stop` was
  // requested before that.
  virtual bool SleepUntil(MonoTime deadline, std::stop_token stop = {}) = 0;

  bool SleepFor(Duration d, std::stop_token stop = {}) {
    return SleepUntil(MonoNow() + d, std::move(stop));
  }
  std::unique_ptr<Ticker> NewTicker(Duration period) {
    return std::make_unique<Ticker>(*this, period);
  }

  // For a loop that waits on something else than this clock (a socket poll) and must also
  // wake at `deadline`: the real time to wait at most before the deadline may be reached; none
  // when only a call that moves the clock can reach it (the loop then hears of it through
  // OnMove).
  virtual std::optional<Duration> RealTimeUntil(MonoTime deadline) {
    return std::max(Duration::zero(), deadline - MonoNow());
  }

  // Kept while a loop wants to hear of the clock moving; dropping it ends the calls, and once
  // it is dropped no call is running any more.
  using Subscription = std::shared_ptr<void>;
  // Calls `moved` (on the thread moving the clock) each time the clock is moved by a call
  // rather than by time passing; a clock that only follows real time never calls it.
  [[nodiscard]] virtual Subscription OnMove(std::function<void()> moved) {
    (void)moved;
    return nullptr;
  }
};

// The real clock.
class RealClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime MonoNow() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(MonoTime deadline, std::stop_token stop = {}) override;
};

// A clock that moves only when told to. Sleepers wake when Advance moves time past their
// deadline or when their stop token is requested.
class ManualClock final : public Clock {
 public:
  ManualClock();
  WallTime Now() override;
  MonoTime MonoNow() override;
  bool SleepUntil(MonoTime deadline, std::stop_token stop = {}) override;
  // Only Advance reaches a deadline ahead.
  std::optional<Duration> RealTimeUntil(MonoTime deadline) override;
  // Advance calls `moved` after moving the time.
  [[nodiscard]] Subscription OnMove(std::function<void()> moved) override;

  void Advance(Duration d);
  void SetWallTime(WallTime t);
  // Number of tasks currently blocked in SleepUntil.
  int Sleepers();
  // Blocks (in real time, up to `limit`) until at least n tasks sleep on this clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  MonoTime mono_;
  WallTime wall_;
  int sleepers_ = 0;

  // Held while the subscribers are called, so that a subscription dropped is not called after.
  std::mutex moveMu_;
  std::map<uint64_t, std::function<void()>> onMove_;
  uint64_t nextMove_ = 0;
};

// The process-wide clock: the real one unless a test installed another.
Clock& Current();
// The real clock, whatever is installed: for waits that follow real time even under a test
// clock (an exchange's own loop, which never sleeps on the clock).
Clock& Real();

// Installs a clock for the lifetime of this guard (tests only).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// Pauses between attempts of a step that failed for a passing reason: the first pause, then
// twice the previous one, never more than the ceiling.
class Backoff {
 public:
  explicit Backoff(Duration first = std::chrono::seconds(1),
                   Duration ceiling = std::chrono::seconds(30))
      : next_(first), ceiling_(ceiling) {}
  // The pause to make now; the next one doubles.
  Duration Next() {
    const Duration d = next_;
    next_ = std::min(next_ * 2, ceiling_);
    return d;
  }

 private:
  Duration next_;
  Duration ceiling_;
};

// Requests `to` when the stop it is registered with is requested: the callback of the tokens
// below that follow other tokens.
struct ForwardStop {
  std::stop_source* to;
  void operator()() const { to->request_stop(); }
};

// A stop token requested as soon as either of two others is (for a wait that ends when either
// of two owners goes away).
class EitherStop {
 public:
  EitherStop(const std::stop_token& a, const std::stop_token& b)
      : a_(a, ForwardStop{&source_}), b_(b, ForwardStop{&source_}) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::stop_callback<ForwardStop> a_;
  std::stop_callback<ForwardStop> b_;
};

// A stop token requested when `stop` is or once `deadline` has passed on the process clock, for
// a wait that takes only a stop token. Without a deadline it follows `stop` alone; with one, a
// thread of its own sleeps on the clock until then (a test clock wakes it), joined when this
// goes away.
class StopAtDeadline {
 public:
  StopAtDeadline(const std::stop_token& stop, std::optional<MonoTime> deadline);
  ~StopAtDeadline();
  StopAtDeadline(const StopAtDeadline&) = delete;
  StopAtDeadline& operator=(const StopAtDeadline&) = delete;
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::stop_callback<ForwardStop> forward_;
  std::jthread timer_;
};

// Go-style duration text: "1m0s", "30s", "1.5s", "300ms", "0s".
std::string DurationString(Duration d);

}  // namespace varnix::clk
