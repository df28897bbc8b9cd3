// The store side's event loop: one thread that runs posted tasks, sleeps on the clock it was given
// and every exchange with the search store through libcurl's multi interface, so that many
// exchanges travel at once without a thread each.
//
// Everything handed to the executor runs on its thread, one thing at a time: work that only the
// loop touches needs no lock. Callers on other threads post to it; one that must wait for an
// outcome waits through Await, never by running an exchange itself.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>

#include "microservices/common/analytics/exec.h"
#include "shared/clock/clock.h"

namespace varnix::analytics {

class OpenSearch;

// How many exchanges travel at once; more wait, in the order they were started, for one to end.
inline constexpr size_t kMaxTransfers = 64;

// One request as the HTTP client sends it (see PreparedTransfer for what each field means).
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
  // A loop whose sleeps go by `clock`; a clock moved by calls (a test's manual clock) wakes the
  // loop when it moves, a real one by the time left to the next deadline. The clock must
  // outlive the executor.
  explicit Executor(clk::Clock& clock, size_t maxTransfers = kMaxTransfers);
  // The same on the process clock as it is now.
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

  // Calls `done(true)` on the loop once the executor's clock reaches `deadline`; `done(false)`
  // as soon as `stop` is requested first or the loop stops.
  void SleepUntil(clk::MonoTime deadline, std::stop_token stop, std::function<void(bool)> done);
  void SleepFor(clk::Duration d, std::stop_token stop, std::function<void(bool)> done);

  // Sends `request` with `client` and calls `done` on the loop with the exchange (see
  // HttpExchange and HttpFailure for what it says). A stop requested before or while it travels
  // ends it at once as cut short. Connections are kept open between exchanges and reused; a
  // kept connection the server had closed meanwhile is replaced by a new one, once.
  void Transfer(std::shared_ptr<HttpClient> client, HttpRequest request,
                std::function<void(HttpExchange)> done);

  // Waits until the tasks posted before have run (at once on the loop itself, before Start and
  // after Stop): a caller letting go of something those tasks use waits for them this way.
  void Settle();

  // Whether the calling thread is the loop's.
  [[nodiscard]] bool OnLoop() const;
  // For steps that only the loop may run: aborts (in debug builds) when called elsewhere while
  // the loop runs. After Stop such steps run on whichever thread hears of the end.
  void AssertOnLoop() const;

  // The clock the loop's sleeps go by.
  [[nodiscard]] clk::Clock& Clock() const;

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

// The adapter for a caller off the loop that must wait for an asynchronous operation: `start`
// starts the operation with the completion it is handed, and the wait returns what the operation
// completed with. Never called on the loop itself, whose turn the completion needs.
//
// AwaitUntil gives up waiting when `stop` is requested or `deadline` (on the process clock)
// passes first, and returns nothing; the operation goes on by itself and its completion is
// dropped, so a caller hands its stop and deadline to the operation as well when the operation
// must end with the wait.
template <class... R, class Start>
[[nodiscard]] std::optional<std::tuple<R...>> AwaitUntil([[maybe_unused]] Executor& loop,
                                                         std::stop_token stop,
                                                         std::optional<clk::MonoTime> deadline,
                                                         Start&& start) {
  // On the loop the completion could never run while this waits.
  assert(!loop.OnLoop());
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<std::tuple<R...>> result;
  };
  auto state = std::make_shared<State>();
  std::function<void(R...)> done = [state](R... r) {
    {
      std::lock_guard lock(state->mu);
      state->result.emplace(std::move(r)...);
    }
    state->cv.notify_all();
  };
  std::forward<Start>(start)(std::move(done));
  std::optional<clk::StopAtDeadline> bounded;
  if (deadline) bounded.emplace(stop, deadline);
  const std::stop_token token = bounded ? bounded->Token() : stop;
  std::unique_lock lock(state->mu);
  if (!state->cv.wait(lock, token, [&] { return state->result.has_value(); })) return std::nullopt;
  return std::move(state->result);
}

// The same without a bound: the operation must end by itself (the requests carry a caller's
// stop token or deadline, whose exchange then ends cut short). The loop is started when it was
// not.
template <class... R, class Start>
[[nodiscard]] std::tuple<R...> Await(Executor& loop, Start&& start) {
  loop.Start();
  return *AwaitUntil<R...>(loop, {}, std::nullopt, std::forward<Start>(start));
}

}  // namespace varnix::analytics
