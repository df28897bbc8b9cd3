// The stop-signal queue: signals 2 and 15 are taken over and delivered here instead of ending
// the process. The queue has room for one: while a signal waits, a further one is dropped.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace varnix::shell {

// Sets SIGPIPE to be ignored when it still has its default action: a write to a connection the
// peer has closed then fails with EPIPE, which every caller handles, instead of ending the
// process. libcurl's transfers set CURLOPT_NOSIGNAL, so it no longer does this around each call.
// Call first in main, before other threads exist.
void IgnoreBrokenPipes();

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started after it)
  // and starts the task that takes them. Call first in main, before other threads exist.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Requested once a stop signal waits.
  std::stop_token Token() const { return pending_.get_token(); }
  bool Pending() const { return pending_.stop_requested(); }
  // Delivers a stop as a signal would (tests).
  void Notify() { pending_.request_stop(); }
  // Signals taken so far, dropped ones included.
  int Received() const { return received_.load(); }

 private:
  std::stop_source pending_;
  std::atomic<int> received_{0};
  std::jthread taker_;
};

}  // namespace varnix::shell
