// A gate around work that is under way: work enters before it starts and leaves when it has
// ended; closing the gate turns new work away, and a wait tells when the work inside has ended.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "shared/clock/clock.h"

namespace varnix::clk {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Lets one piece of work in; false once the gate is closed (the work must not start).
  [[nodiscard]] bool Enter();
  // The piece of work let in has ended.
  void Leave();
  // Turns away every later Enter. Work already inside goes on.
  void Close();
  bool Closed() const;
  // Pieces of work inside now.
  size_t Count() const;

  // Waits until no work is inside, at most until `deadline` on the process clock and until
  // `stop` is requested. True when the gate was empty at the end. Work may enter again while
  // the gate is open: an empty moment is enough.
  bool Wait(MonoTime deadline, std::stop_token stop = {});

 private:
  mutable std::mutex mu_;
  size_t count_ = 0;
  bool closed_ = false;
  // One per waiter, requested when the gate empties.
  std::vector<std::shared_ptr<std::stop_source>> waiters_;
};

// The holder of one entry into a gate: leaves on destruction.
class GateHolder {
 public:
  GateHolder() = default;
  // Enters `gate`; Entered() is false when it was closed.
  explicit GateHolder(Gate& gate) : gate_(gate.Enter() ? &gate : nullptr) {}
  ~GateHolder() { Release(); }
  GateHolder(GateHolder&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  GateHolder& operator=(GateHolder&& other) noexcept {
    if (this != &other) {
      Release();
      gate_ = other.gate_;
      other.gate_ = nullptr;
    }
    return *this;
  }
  bool Entered() const { return gate_ != nullptr; }
  void Release() {
    if (gate_ != nullptr) gate_->Leave();
    gate_ = nullptr;
  }

 private:
  Gate* gate_ = nullptr;
};

}  // namespace varnix::clk
