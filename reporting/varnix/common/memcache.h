// An in-memory key/value cache whose entries live for a fixed time after they were stored.
//
// Storing replaces any entry of the same key and restarts its lifetime; a lookup never extends
// the lifetime and never returns an entry whose lifetime has passed, even before the sweep has
// removed it. A sweep task removes expired entries periodically: the cache's own, stopped and
// joined when the cache is destroyed, or one SweepTask serving several caches (kSweptByOwner).
// All time goes through the clock given at construction (the process clock by default), so tests
// move lifetimes with a manual clock.
//
// A cache may be bounded: past `maxEntries` live entries, storing evicts the least recently used
// one (stored or looked up), so that memory stays bounded however many keys pass through.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "microservices/common/analytics/executor.h"
#include "shared/clock/clock.h"
#include "shared/clock/gate.h"

namespace varnix::cache {

template <class V>
class MemCache {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  // As `sweepEvery`: the cache starts no sweep task; its owner calls DeleteExpired.
  static constexpr clk::Duration kSweptByOwner{0};

  MemCache(clk::Duration lifetime, clk::Duration sweepEvery, clk::Clock& clock = clk::Current(),
           size_t maxEntries = kUnbounded)
      : clock_(clock), lifetime_(lifetime), maxEntries_(maxEntries == 0 ? 1 : maxEntries) {
    if (sweepEvery <= kSweptByOwner) return;
    sweeper_ = std::jthread([this, sweepEvery](std::stop_token stop) {
      auto ticker = clock_.NewTicker(sweepEvery);
      while (ticker->Wait(stop)) DeleteExpired();
    });
  }

  MemCache(const MemCache&) = delete;
  MemCache& operator=(const MemCache&) = delete;
  // The sweep task is the last member: it is stopped and joined before anything else goes.
  ~MemCache() = default;

  // Stores a copy of value under key for the cache's lifetime, replacing any entry. In a bounded
  // cache that is full, the least recently used entry goes.
  void Set(const std::string& key, V value) {
    const clk::MonoTime expires = clock_.MonoNow() + lifetime_;
    std::lock_guard lock(mu_);
    SetLocked(key, std::move(value), expires);
  }

  // Stores value under key as Set does, unless a live entry is held there already (which is then
  // kept as it is); true when stored. Looked at and stored under one lock, so that an entry set
  // meanwhile by another task is never replaced by this older value.
  bool SetUnlessHeld(const std::string& key, V value) {
    const clk::MonoTime now = clock_.MonoNow();
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end() && !Expired(it->second, now)) return false;
    SetLocked(key, std::move(value), now + lifetime_);
    return true;
  }

  // Returns a copy of the live entry under key, or nothing. A hit counts as a use for the bound
  // (never for the lifetime).
  std::optional<V> Get(const std::string& key) {
    const clk::MonoTime now = clock_.MonoNow();
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    recency_.splice(recency_.begin(), recency_, it->second.recent);
    return it->second.value;
  }

  // Removes the entry under key, if any.
  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return;
    recency_.erase(it->second.recent);
    items_.erase(it);
  }

  // Removes every entry.
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
    recency_.clear();
  }

  // Removes every expired entry.
  void DeleteExpired() {
    const clk::MonoTime now = clock_.MonoNow();
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (Expired(it->second, now)) {
        recency_.erase(it->second.recent);
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Entries evicted by the bound so far.
  size_t Evicted() {
    std::lock_guard lock(mu_);
    return evicted_;
  }

  // Entries held, expired ones not yet swept included.
  size_t ItemCount() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  clk::Duration Lifetime() const { return lifetime_; }

 private:
  struct Entry {
    V value{};
    clk::MonoTime expires{};
    // This entry's place in recency_, whose nodes point at the map's own key.
    typename std::list<const std::string*>::iterator recent;
  };
  static bool Expired(const Entry& e, clk::MonoTime now) { return now >= e.expires; }
  // Set with mu_ held.
  void SetLocked(const std::string& key, V value, clk::MonoTime expires) {
    auto [it, added] = items_.try_emplace(key);
    it->second.value = std::move(value);
    it->second.expires = expires;
    if (added) {
      recency_.push_front(&it->first);
      it->second.recent = recency_.begin();
    } else {
      recency_.splice(recency_.begin(), recency_, it->second.recent);
    }
    while (items_.size() > maxEntries_) {
      items_.erase(*recency_.back());
      recency_.pop_back();
      ++evicted_;
    }
  }

  clk::Clock& clock_;
  const clk::Duration lifetime_;
  const size_t maxEntries_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> items_;  // guarded by mu_
  std::list<const std::string*> recency_;         // guarded by mu_: most recently used first
  size_t evicted_ = 0;                            // guarded by mu_
  std::jthread sweeper_;
};

// One task sweeping several caches, each at its own interval, so that a process with several
// caches keeps one sweeping thread, or none: given an event loop, the sweeps are timers of that
// loop. Stopped (and its thread joined) when it goes: make it after the caches it sweeps and let
// it go before them.
class SweepTask {
 public:
  struct Sweep {
    std::function<void()> run;  // e.g. a cache's DeleteExpired
    clk::Duration every;
  };

  explicit SweepTask(std::vector<Sweep> sweeps, clk::Clock& clock = clk::Current())
      : clock_(clock), sweeps_(std::move(sweeps)) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // The sweeps as timers of `loop`, on the loop's clock; the loop must outlive the task.
  SweepTask(std::vector<Sweep> sweeps, analytics::Executor& loop)
      : clock_(loop.Clock()), sweeps_(std::move(sweeps)), loop_(&loop) {
    const clk::MonoTime start = clock_.MonoNow();
    for (size_t i = 0; i < sweeps_.size(); ++i) Arm(i, start + sweeps_[i].every);
  }
  ~SweepTask() {
    stop_.request_stop();
    // A timer's callback runs on the loop, or at once here when the loop has stopped.
    (void)armed_.Wait(clk::MonoTime::max());
  }
  SweepTask(const SweepTask&) = delete;
  SweepTask& operator=(const SweepTask&) = delete;

 private:
  // The next due time of a sweep that ran at `now`: sweeps missed while it ran, or while the
  // loop was busy, collapse into the next.
  clk::MonoTime NextDue(size_t i, clk::MonoTime due, clk::MonoTime now) const {
    while (due <= now) due += sweeps_[i].every;
    return due;
  }

  void Run(const std::stop_token& stop) {
    std::vector<clk::MonoTime> due;
    const clk::MonoTime start = clock_.MonoNow();
    for (const auto& s : sweeps_) due.push_back(start + s.every);
    while (!sweeps_.empty()) {
      const clk::MonoTime next = *std::min_element(due.begin(), due.end());
      if (!clock_.SleepUntil(next, stop)) return;
      const clk::MonoTime now = clock_.MonoNow();
      for (size_t i = 0; i < sweeps_.size(); ++i) {
        if (now < due[i]) continue;
        sweeps_[i].run();
        due[i] = NextDue(i, due[i], now);
      }
    }
  }

  // Sets sweep i's timer; the gate is held until its callback has run.
  void Arm(size_t i, clk::MonoTime due) {
    (void)armed_.Enter();  // never closed: the stop ends the timers
    loop_->SleepUntil(due, stop_.get_token(), [this, i, due](bool reached) {
      if (reached) {
        sweeps_[i].run();
        Arm(i, NextDue(i, due, clock_.MonoNow()));  // before leaving, so the gate never empties
      }
      armed_.Leave();
    });
  }

  clk::Clock& clock_;
  const std::vector<Sweep> sweeps_;
  analytics::Executor* loop_ = nullptr;
  std::stop_source stop_;
  clk::Gate armed_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace varnix::cache
