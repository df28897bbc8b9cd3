// The store side's event loop: one thread that runs posted tasks, sleeps on the process clock and
// every exchange with the search store through libcurl's multi interface, so that many exchanges
// travel at once without a thread each.
//
// Everything handed to the executor runs on its thread, one thing at a time: work that only the
// loop touches needs no lock. Callers on other threads post to it and never wait for the store
// themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "microservices/common/analytics/exec.h"
#include "shared/clock/clock.h"

namespace varnix::analytics {

class OpenSearch;

// How many exchanges travel at once; more wait, in the order they were started, for one to end.
inline constexpr size_t kMaxTransfers = 64;

// One request as the HTTP client sends it (see HttpClient::Do for what each field means).
struct HttpRequest {
  std::string method;
  std::string url;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  std::optional<std::chrono::milliseconds> limit;
  std::stop_token stop;
};

class Executor {
 public:
  explicit Executor(size_t maxTransfers = kMaxTransfers);
  // Stops the loop (see Stop).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Starts the loop's thread; further calls do nothing. Work handed over before waits for it.
  void Start();

  // Ends the loop and joins its thread. Exchanges still travelling end as cut short by their
  // stop and sleeps end early, their callbacks running on the loop before it exits, as do tasks
  // posted before; whatever they post or start meanwhile is run or ended the same way. After
  // Stop, Post runs nothing, Sleep calls back with false at once on the caller's thread and
  // Transfer with a cut-short exchange. Called on the loop itself (from a callback) it cannot
  // join: the loop ends once that callback returns and a later Stop, or the destructor, joins.
  void Stop();

  // Runs `task` on the loop, after the tasks posted before it.
  void Post(std::function<void()> task);

  // Calls `done(true)` on the loop once the process clock (clk::Current()) reaches `deadline`;
  // `done(false)` as soon as `stop` is requested first or the loop stops. A test clock's
  // Advance wakes the loop within a few milliseconds.
  void SleepUntil(clk::MonoTime deadline, std::stop_token stop, std::function<void(bool)> done);
  void SleepFor(clk::Duration d, std::stop_token stop, std::function<void(bool)> done);

  // Sends `request` with `client` and calls `done` on the loop with the exchange, meaning
  // exactly what HttpClient::Do's answer means (the same failures, errors and texts). A stop
  // requested before or while it travels ends it at once as cut short. Connections are kept
  // open between exchanges and reused.
  void Transfer(std::shared_ptr<HttpClient> client, HttpRequest request,
                std::function<void(HttpExchange)> done);

  // Waits until the tasks posted before have run (at once on the loop itself, before Start and
  // after Stop): a caller letting go of something those tasks use waits for them this way.
  void Settle();

  // Whether the calling thread is the loop's.
  [[nodiscard]] bool OnLoop() const;

  // Tests: the sleeps waiting now, and a wait (in real time, up to `limit`) until at least `n`
  // wait.
  [[nodiscard]] size_t Sleeping() const;
  bool WaitForSleeping(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  // The connection's asynchronous exchanges hand their steps over with Defer.
  friend class OpenSearch;

  // Post, except that after Stop the task runs at once on the caller's thread instead of not at
  // all: for steps whose end the caller must hear of either way.
  void Defer(std::function<void()> task);
  // Whether Stop was called: exchanges ending now may have been cut short by it.
  [[nodiscard]] bool Stopping() const;

  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace varnix::analytics
