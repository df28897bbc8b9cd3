// An in-memory key/value cache whose entries live for a fixed time after they were stored.
//
// Storing replaces any entry of the same key and restarts its lifetime; a lookup never extends
// the lifetime and never returns an entry whose lifetime has passed, even before the sweep has
// removed it. A sweep task removes expired entries periodically; it is owned by the cache and is
// stopped and joined when the cache is destroyed. All time goes through the clock given at
// construction (the process clock by default), so tests move lifetimes with a manual clock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "shared/clock/clock.h"

namespace varnix::cache {

template <class V>
class MemCache {
 public:
  MemCache(clk::Duration lifetime, clk::Duration sweepEvery, clk::Clock& clock = clk::Current())
      : clock_(clock), lifetime_(lifetime), sweeper_([this, sweepEvery](std::stop_token stop) {
          auto ticker = clock_.NewTicker(sweepEvery);
          while (ticker->Wait(stop)) DeleteExpired();
        }) {}

  MemCache(const MemCache&) = delete;
  MemCache& operator=(const MemCache&) = delete;
  // The sweep task is the last member: it is stopped and joined before anything else goes.
  ~MemCache() = default;

  // Stores a copy of value under key for the cache's lifetime, replacing any entry.
  void Set(const std::string& key, V value) {
    const clk::MonoTime expires = clock_.MonoNow() + lifetime_;
    std::lock_guard lock(mu_);
    items_.insert_or_assign(key, Entry{std::move(value), expires});
  }

  // Returns a copy of the live entry under key, or nothing.
  std::optional<V> Get(const std::string& key) {
    const clk::MonoTime now = clock_.MonoNow();
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // Removes every expired entry.
  void DeleteExpired() {
    const clk::MonoTime now = clock_.MonoNow();
    std::lock_guard lock(mu_);
    std::erase_if(items_, [&](const auto& kv) { return Expired(kv.second, now); });
  }

  // Entries held, expired ones not yet swept included.
  size_t ItemCount() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  clk::Duration Lifetime() const { return lifetime_; }

 private:
  struct Entry {
    V value;
    clk::MonoTime expires;
  };
  static bool Expired(const Entry& e, clk::MonoTime now) { return now >= e.expires; }

  clk::Clock& clock_;
  const clk::Duration lifetime_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> items_;
  std::jthread sweeper_;
};

}  // namespace varnix::cache
