#include "shared/clock/gate.h"

namespace varnix::clk {

bool Gate::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++count_;
  return true;
}

void Gate::Leave() {
  std::vector<std::shared_ptr<std::stop_source>> woken;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return;
    if (--count_ > 0) return;
    woken.swap(waiters_);
  }
  // Outside the lock: a waiter woken here may look at the gate at once.
  for (const auto& w : woken) w->request_stop();
}

void Gate::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool Gate::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Gate::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool Gate::Wait(MonoTime deadline, std::stop_token stop) {
  auto emptied = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return true;
    waiters_.push_back(emptied);
  }
  {
    // The sleep ends at the deadline, at `stop`, or when the gate empties.
    EitherStop woken(stop, emptied->get_token());
    (void)Current().SleepUntil(deadline, woken.Token());
  }
  std::lock_guard lock(mu_);
  std::erase(waiters_, emptied);
  return count_ == 0;
}

}  // namespace varnix::clk
