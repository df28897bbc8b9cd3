#include "reporting/varnix/signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace varnix::shell {

void IgnoreBrokenPipes() {
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

StopSignals::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  taker_ = std::jthread([this, set](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "stop-signals");
    // Wake up now and then so that the owner can stop this task.
    const timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        ++received_;
        pending_.request_stop();  // a second request while one waits changes nothing
      }
    }
  });
}

StopSignals::~StopSignals() {
  taker_.request_stop();
  if (taker_.joinable()) taker_.join();
}

}  // namespace varnix::shell
