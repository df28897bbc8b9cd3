// The offset tracker: the one place that decides how far the consumed position may be committed.
//
// Every message handed to the handler begins as pending under a Hold. Copies of the Hold travel
// with each effect the message causes (its queued upsert, the tier corrections its answer calls
// for); the message is done when the last copy is released. The committable position is the
// offset just below the lowest message still pending, so a commit never passes a message whose
// effects have not been delivered or refused for good.
//
// An effect that is given up without being delivered (dropped from a full queue, abandoned when
// the consumer closes) marks its Hold lost: the message then stays pending for the tracker's
// whole life and nothing at or past it is committed through this tracker. A later consumer reads
// it again from the committed position.
//
// Whoever keeps a copy of a Hold (a batcher, a chunk queue, ...) labels its copy with itself
// (Hold::Label): a pointer to a Holder, written into a small fixed set of slots of the message's
// entry, so that labelling allocates nothing. When the pending page is asked for, the tracker
// names the holders of its lowest pending messages (Look) and each holder describes its share
// from its own live state, under its own lock (Holder::Describe). A new kind of holder only has
// to implement Holder and label the copies it keeps.
//
// A message's first effect refused for good may be reported at once to the tracker's refusal
// sink (see SetRefusalSink), which is handed a Hold of its own: the message stays pending until
// the sink lets go of it. The sink is handed the message's bytes when Begin was given them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/clock/clock.h"

namespace varnix::offsets {

class Tracker;

// What a holder tells about its share in one message: its name and details, in order.
struct HolderReport {
  struct Detail {
    std::string key;
    std::string value;
    bool number = false;  // `value` is a number (written as such in JSON)
  };
  std::string holder;
  std::vector<Detail> details;

  void Add(std::string key, std::string value) {
    details.push_back({std::move(key), std::move(value), false});
  }
  void AddNumber(std::string key, int64_t value) {
    details.push_back({std::move(key), std::to_string(value), true});
  }
};

// Something that keeps a copy of a message's hold and labels it with itself. It must outlive
// the copies it labels and the reports taken while they are labelled (the owner of the trackers
// sees to that).
class Holder {
 public:
  virtual ~Holder() = default;
  // Describes the share it holds in the message at `offset` of the tracker numbered `source`
  // (see Tracker::ID), from its live state read under its own lock. Called only when a report is
  // asked for, never under a tracker's lock.
  virtual void Describe(uint64_t source, int64_t offset, HolderReport& out) const = 0;
};

// A holder told by its fixed name alone (a step that has nothing more to say).
class NamedHolder final : public Holder {
 public:
  explicit NamedHolder(std::string_view name) : name_(name) {}
  void Describe(uint64_t, int64_t, HolderReport& out) const override { out.holder = name_; }

 private:
  std::string_view name_;
};

// Why an effect of a message was refused for good. `reason` names the class of refusal in
// lower case with underscores ("item_refused", "decode", ...); the rest is empty where it does
// not apply.
struct Refusal {
  std::string reason;
  std::string errorType;    // the destination's error type, or the decoder's error class
  std::string errorReason;  // its error text
  std::string index;        // the index of the refused document
  std::string documentID;   // its id
};

// A message's bytes as they were read, kept with its pending state for the refusal sink.
struct MessageBytes {
  std::string value;
  std::optional<std::string> key;  // absent when the message had none
  std::string topic;
  int32_t partition = 0;
};

// A share in one message's pending state. Copyable; the message is done once every copy is gone
// (unless one of them was marked lost). An empty Hold tracks nothing.
class Hold {
 public:
  Hold() = default;
  // A copy shares the message, not the label: whoever keeps it labels it.
  Hold(const Hold& other) : entry_(other.entry_) {}
  Hold(Hold&& other) noexcept
      : entry_(std::move(other.entry_)), slot_(std::exchange(other.slot_, kNoSlot)) {}
  Hold& operator=(const Hold& other);
  Hold& operator=(Hold&& other) noexcept;
  ~Hold() { Unlabel(); }

  bool Empty() const { return entry_ == nullptr; }
  // The message's offset; absent for an empty Hold.
  std::optional<int64_t> Offset() const;
  // The effect this Hold stands for will never be delivered: the message stays pending.
  void Lose() const;
  // The effect this Hold stands for was refused for good by its destination: the message is
  // still done once every copy is gone, and the tracker's refusal hook is told its offset once.
  // The message's first refusal is handed to the tracker's refusal sink, if it has one. With
  // `report` false the refusal hook is not told (the caller reports the message itself).
  void Refuse(Refusal why = {}, bool report = true) const;
  // Gives up this copy's share.
  void Reset() {
    Unlabel();
    entry_.reset();
  }
  // Labels this copy with the holder that keeps it (replacing its label, if any); moves carry
  // the label along. A message has a few label slots: when they are all taken the copy stays
  // unlabelled. Does nothing for an empty Hold.
  void Label(const Holder* holder);
  // The tracker that made it was fenced (see Tracker::Fence): its effect must not be sent any
  // more. False for an empty Hold.
  bool Fenced() const;
  // The tracker that made it, as a number no other tracker of the process has; 0 when empty.
  uint64_t Source() const;
  // The message's bytes, when Begin was given them; else null.
  const MessageBytes* Bytes() const;

 private:
  friend class Tracker;
  struct Entry;
  static constexpr int8_t kNoSlot = -1;
  Hold(std::shared_ptr<Entry> entry, int8_t slot) : entry_(std::move(entry)), slot_(slot) {}
  void Unlabel() {
    if (slot_ != kNoSlot) ClearSlot();
  }
  void ClearSlot();

  std::shared_ptr<Entry> entry_;
  int8_t slot_ = kNoSlot;  // this copy's label slot in its message's entry
};

// One pending message as Tracker::Look sees it.
struct PendingMessage {
  int64_t offset = 0;
  clk::MonoTime begun;  // when it began, on the process clock
  bool lost = false;
  // The holders of its labelled copies (the same holder may label several copies).
  std::vector<const Holder*> holders;
};

// What Tracker::Look reports.
struct TrackerLook {
  // The position TakeMoved returned last (what was handed to be committed), and when; before
  // that, when the tracker was made.
  std::optional<int64_t> committed;
  clk::MonoTime committedAt;
  size_t pending = 0;
  size_t lost = 0;
  bool fenced = false;
  // The lowest pending messages, lowest first.
  std::vector<PendingMessage> lowest;
};

class Tracker {
 public:
  Tracker();
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Starts tracking the message at `offset`. Messages begin in increasing offset order; an offset
  // not above the last one begun is not tracked (the Hold returned is empty).
  // `holder`, when given, labels the Hold returned. `bytes`, when given, are kept with the
  // message until it is done, for the refusal sink.
  Hold Begin(int64_t offset, const Holder* holder = nullptr,
             std::shared_ptr<const MessageBytes> bytes = nullptr);

  // The highest offset up to which every message begun is done: what may be committed. Absent
  // while the first message begun is still pending (or none was begun).
  std::optional<int64_t> Position() const;

  // The position, when it moved past what the last call returned; else absent.
  std::optional<int64_t> TakeMoved();

  // The committed position and the lowest `limit` pending messages with the holders of their
  // labelled copies.
  TrackerLook Look(size_t limit) const;

  // Messages begun and not yet done (lost ones included).
  size_t Pending() const;
  // Messages whose effects were lost.
  size_t Lost() const;
  // Waits until every message begun is done or lost (Pending() == Lost()), at most until
  // `deadline` on the process clock and until `stop` is requested; true when none is left
  // travelling.
  bool WaitDelivered(clk::MonoTime deadline, std::stop_token stop = {}) const;

  // From now on nothing of this tracker's messages may be sent any more: they belong to someone
  // else (the partition moved to another consumer). Whoever holds their effects drops them
  // (marking them lost) instead of sending them. For good.
  void Fence();
  bool Fenced() const;
  // The number its holds tell as their Source.
  uint64_t ID() const;

  // Called once for every message that is done with at least one effect refused for good, on
  // the task that released its last Hold. Set before the first message begins.
  void SetRefusalHook(std::function<void(int64_t offset)> hook);

  // Called at once with the first effect of a message refused for good: a Hold of the message
  // (it stays pending while the sink keeps a copy) and why. Called on the task that refused it,
  // which must not wait; set before the first message begins.
  using RefusalSink = std::function<void(Hold message, const Refusal& why)>;
  void SetRefusalSink(RefusalSink sink);

  // The bookkeeping shared with the holds (they may outlive the tracker).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varnix::offsets
