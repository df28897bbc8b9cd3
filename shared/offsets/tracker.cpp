#include "shared/offsets/tracker.h"

#include <algorithm>
#include <array>

#include "shared/clock/gate.h"

namespace varnix::offsets {

// The shared bookkeeping. Entries refer to it, so a Hold may outlive the Tracker that made it
// (a queued pair of a consumer that has since been replaced); its release then changes nothing
// that anyone reads.
namespace {
std::atomic<uint64_t> g_trackers{0};
}  // namespace

struct Tracker::State {
  const uint64_t id = ++g_trackers;
  std::atomic<bool> fenced{false};
  mutable std::mutex mu;
  static constexpr size_t kLabels = 4;
  struct Pending {
    bool lost = false;     // an effect was given up: the message stays pending for good
    bool refused = false;  // an effect was refused for good by its destination
    clk::MonoTime begun;
    std::array<const Holder*, kLabels> holders{};  // the labels of its copies; free when null
  };
  // Offsets begun and not done.
  std::map<int64_t, Pending> pending;
  std::function<void(int64_t)> onRefused;
  Tracker::RefusalSink sink;
  std::optional<int64_t> first;  // the first offset begun
  std::optional<int64_t> last;   // the last offset begun
  std::optional<int64_t> taken;  // what TakeMoved returned last
  clk::MonoTime takenAt;         // when; until then, when the tracker was made
  size_t lost = 0;
  // Holds one entry for every message begun that is neither done nor lost.
  clk::Gate undelivered;

  void Finish(int64_t offset, bool wasLost, bool wasRefused) {
    std::function<void(int64_t)> hook;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(offset);
      if (it == pending.end()) return;
      it->second.refused = it->second.refused || wasRefused;
      if (wasLost || it->second.lost) {
        if (it->second.lost) return;
        ++lost;
        it->second.lost = true;
      } else {
        if (it->second.refused) hook = onRefused;
        pending.erase(it);
      }
    }
    undelivered.Leave();
    if (hook) hook(offset);
  }

  std::optional<int64_t> PositionLocked() const {
    if (!last) return std::nullopt;
    if (pending.empty()) return last;
    const int64_t below = pending.begin()->first - 1;
    if (below < *first) return std::nullopt;
    return below;
  }
};

struct Hold::Entry {
  std::shared_ptr<Tracker::State> state;
  // Its message's bookkeeping: the map's node stays where it is until this entry goes.
  Tracker::State::Pending* pending = nullptr;
  int64_t offset = 0;
  std::shared_ptr<const MessageBytes> bytes;
  std::atomic<bool> lost{false};
  std::atomic<bool> refused{false};
  std::atomic<bool> sunk{false};  // the first refusal went to the sink

  ~Entry() { state->Finish(offset, lost.load(), refused.load()); }
};

Hold& Hold::operator=(const Hold& other) {
  if (this != &other) {
    Unlabel();
    entry_ = other.entry_;
  }
  return *this;
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Unlabel();
    entry_ = std::move(other.entry_);
    slot_ = std::exchange(other.slot_, kNoSlot);
  }
  return *this;
}

void Hold::Label(const Holder* holder) {
  if (!entry_) return;
  std::lock_guard lock(entry_->state->mu);
  auto& holders = entry_->pending->holders;
  if (slot_ != kNoSlot) {
    holders[static_cast<size_t>(slot_)] = holder;
    return;
  }
  for (size_t i = 0; i < holders.size(); ++i) {
    if (holders[i] == nullptr) {
      holders[i] = holder;
      slot_ = static_cast<int8_t>(i);
      return;
    }
  }
}

void Hold::ClearSlot() {
  if (entry_) {
    std::lock_guard lock(entry_->state->mu);
    entry_->pending->holders[static_cast<size_t>(slot_)] = nullptr;
  }
  slot_ = kNoSlot;
}

std::optional<int64_t> Hold::Offset() const {
  if (!entry_) return std::nullopt;
  return entry_->offset;
}

void Hold::Lose() const {
  if (entry_) entry_->lost = true;
}

void Hold::Refuse(Refusal why, bool report) const {
  if (!entry_) return;
  if (report) entry_->refused = true;
  Tracker::RefusalSink sink;
  {
    std::lock_guard lock(entry_->state->mu);
    sink = entry_->state->sink;
  }
  // One report per message, however many of its effects are refused.
  if (!sink || entry_->sunk.exchange(true)) return;
  sink(Hold(entry_, Hold::kNoSlot), why);
}

const MessageBytes* Hold::Bytes() const {
  return entry_ ? entry_->bytes.get() : nullptr;
}

bool Hold::Fenced() const {
  return entry_ && entry_->state->fenced.load();
}

uint64_t Hold::Source() const {
  return entry_ ? entry_->state->id : 0;
}

void Tracker::Fence() {
  state_->fenced = true;
}

bool Tracker::Fenced() const {
  return state_->fenced.load();
}

uint64_t Tracker::ID() const {
  return state_->id;
}

Tracker::Tracker() : state_(std::make_shared<State>()) {
  state_->takenAt = clk::Current().MonoNow();
}

Tracker::~Tracker() = default;

Hold Tracker::Begin(int64_t offset, const Holder* holder,
                    std::shared_ptr<const MessageBytes> bytes) {
  State::Pending p;
  p.begun = clk::Current().MonoNow();
  p.holders[0] = holder;
  State::Pending* pending = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->last && offset <= *state_->last) return Hold();
    if (!state_->first) state_->first = offset;
    state_->last = offset;
    pending = &state_->pending.emplace_hint(state_->pending.end(), offset, p)->second;
    // The gate is never closed: every message begun enters.
    (void)state_->undelivered.Enter();
  }
  auto entry = std::make_shared<Hold::Entry>();
  entry->state = state_;
  entry->pending = pending;
  entry->offset = offset;
  entry->bytes = std::move(bytes);
  return Hold(std::move(entry), holder != nullptr ? 0 : Hold::kNoSlot);
}

TrackerLook Tracker::Look(size_t limit) const {
  TrackerLook out;
  out.fenced = state_->fenced.load();
  std::lock_guard lock(state_->mu);
  out.committed = state_->taken;
  out.committedAt = state_->takenAt;
  out.pending = state_->pending.size();
  out.lost = state_->lost;
  out.lowest.reserve(std::min(limit, state_->pending.size()));
  for (const auto& [offset, p] : state_->pending) {
    if (out.lowest.size() == limit) break;
    PendingMessage m{offset, p.begun, p.lost, {}};
    for (const Holder* h : p.holders) {
      if (h != nullptr) m.holders.push_back(h);
    }
    out.lowest.push_back(std::move(m));
  }
  return out;
}

std::optional<int64_t> Tracker::Position() const {
  std::lock_guard lock(state_->mu);
  return state_->PositionLocked();
}

std::optional<int64_t> Tracker::TakeMoved() {
  std::lock_guard lock(state_->mu);
  auto pos = state_->PositionLocked();
  if (!pos || (state_->taken && *pos <= *state_->taken)) return std::nullopt;
  state_->taken = pos;
  state_->takenAt = clk::Current().MonoNow();
  return pos;
}

size_t Tracker::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending.size();
}

void Tracker::SetRefusalHook(std::function<void(int64_t)> hook) {
  std::lock_guard lock(state_->mu);
  state_->onRefused = std::move(hook);
}

void Tracker::SetRefusalSink(RefusalSink sink) {
  std::lock_guard lock(state_->mu);
  state_->sink = std::move(sink);
}

bool Tracker::WaitDelivered(clk::MonoTime deadline, std::stop_token stop) const {
  return state_->undelivered.Wait(deadline, std::move(stop));
}

size_t Tracker::Lost() const {
  std::lock_guard lock(state_->mu);
  return state_->lost;
}

}  // namespace varnix::offsets
