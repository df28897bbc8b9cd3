/*
 * Implements the clocks, the ticker and a deadline-driven stop token on top of one blocking call,
 * SleepUntil, which ends at a deadline or at a stop request. Real sleeps wait on the steady clock,
 * while manual sleepers share a condition variable that Advance notifies. The process-wide clock
 * is an atomic pointer that ScopedClock swaps and restores, so an installed clock has to outlive
 * its guard and the code still using it.
 */
#include "shared/clock/clock.h"

#include <atomic>
#include <string>

namespace varnix::clk {

namespace {
RealClock g_real;
std::atomic<Clock*> g_current{&g_real};
}  // namespace

Clock& Current() {
  return *g_current.load(std::memory_order_acquire);
}

Clock& Real() {
  return g_real;
}

// Guards nest: each restores the pointer it replaced, so they must be destroyed in reverse order
// of creation.
ScopedClock::ScopedClock(Clock& clock) : previous_(g_current.exchange(&clock)) {}
ScopedClock::~ScopedClock() {
  g_current.store(previous_);
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.MonoNow() + period) {}

bool Ticker::Wait(std::stop_token stop) {
  if (!clock_.SleepUntil(next_, stop)) return false;
  const MonoTime now = clock_.MonoNow();
  next_ += period_;
  // Drop every tick missed beyond the one being delivered now.
  if (next_ <= now) {
    // With a 30s period and a receiver back at 100s, the tick of 30s is delivered and next_
    // becomes 60s. Then missed is (100 - 60) / 30 + 1 = 2, which moves next_ to 120s, still on the
    // original grid.
    const auto missed = (now - next_) / period_ + 1;
    next_ += missed * period_;
  }
  return true;
}

bool RealClock::SleepUntil(MonoTime deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so spurious wakeups go back to waiting and only the
  // deadline or the stop ends the call.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
}

ManualClock::ManualClock()
    : mono_(MonoTime{} + std::chrono::hours(1)),
      wall_(WallTime{} + std::chrono::seconds(1'700'000'000)) {}

WallTime ManualClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime ManualClock::MonoNow() {
  std::lock_guard lock(mu_);
  return mono_;
}

bool ManualClock::SleepUntil(MonoTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Counted under the same lock that the wait releases, so WaitForSleepers cannot see a sleeper
  // that a following Advance would miss.
  ++sleepers_;
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
  return reached;
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    cv_.notify_all();
  }
  // Subscribers run after mu_ is released, so they may read the clock. They must not call Advance
  // or OnMove or drop a subscription, as each of these locks moveMu_ again.
  std::lock_guard lock(moveMu_);
  for (auto& [id, moved] : onMove_) moved();
}

std::optional<Duration> ManualClock::RealTimeUntil(MonoTime deadline) {
  if (MonoNow() >= deadline) return Duration::zero();
  return std::nullopt;
}

Clock::Subscription ManualClock::OnMove(std::function<void()> moved) {
  std::lock_guard lock(moveMu_);
  // The deleter runs even for a null pointer and uses this clock, so a subscription must not
  // outlive it.
  const uint64_t id = nextMove_++;
  onMove_.emplace(id, std::move(moved));
  // The subscription's only content is its deleter: dropping it unsubscribes.
  return Subscription(static_cast<void*>(nullptr), [this, id](void*) {
    std::lock_guard lock(moveMu_);
    onMove_.erase(id);
  });
}

void ManualClock::SetWallTime(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

int ManualClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Measured in real time, because a manual clock that nobody moves would never end the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (sleepers_ < n) {
    // The condition variable is notified on every change of the sleeper count.
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) return sleepers_ >= n;
  }
  return true;
}

namespace {
// Writes v/10^prec with trailing fractional zeros dropped, as Go prints durations.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t unit = 1;
  for (int i = 0; i < prec; ++i) unit *= 10;
  out += std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return;
  // For v = 1'500'000'000 and prec 9 the fraction 500000000 is trimmed to "5", giving "1.5"; the
  // padding keeps leading zeros.
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}
}  // namespace

std::string DurationString(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  const bool neg = ns < 0;
  // Negating ns + 1 first avoids overflow for the smallest int64_t, whose magnitude fits only the
  // unsigned type.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (neg) out += '-';
  if (u < 1'000'000'000ULL) {
    // Under one second: ns, µs or ms.
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      AppendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t hours = u / 3'600'000'000'000ULL;
  u -= hours * 3'600'000'000'000ULL;
  const uint64_t minutes = u / 60'000'000'000ULL;
  u -= minutes * 60'000'000'000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours: 3601s gives "1h0m1s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFrac(out, u, 9);
  out += "s";
  return out;
}

StopAtDeadline::StopAtDeadline(const std::stop_token& stop, std::optional<MonoTime> deadline)
    : forward_(stop, ForwardStop{&source_}) {
  // If `stop` was already requested, forward_ has run its callback during construction, and no
  // thread is needed.
  if (!deadline || source_.stop_requested()) return;
  Clock& clock = Current();
  if (clock.MonoNow() >= *deadline) {
    source_.request_stop();
    return;
  }
  timer_ = std::jthread([this, &clock, at = *deadline](std::stop_token gone) {
    // The sleep returns false when the destructor ends it, so going away early does not request
    // the token.
    if (clock.SleepUntil(at, gone)) source_.request_stop();
  });
}

StopAtDeadline::~StopAtDeadline() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
}

}  // namespace varnix::clk
