// The bookkeeping of a bulk batcher: the queued line pairs with the holds of their messages, the
// places kept for updates whose content is not known yet, what a request takes from the head and
// what goes back there. A plain value: its owner guards it and decides when to send.
//
// Every pair carries the hold of the message that made it (see shared/offsets): the hold is
// released when the pair has been delivered or refused for good, kept while the pair waits to be
// sent again, and marked lost when the pair is dropped unsent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "microservices/common/analytics/outcome.h"
#include "microservices/common/analytics/types.h"
#include "shared/offsets/tracker.h"

namespace varnix::analytics {

// Past this many queued line pairs the oldest are dropped (their messages are never committed).
inline constexpr size_t kMaxQueuedRequests = 50000;
// One bulk request carries at most this many pairs and about this many bytes; a longer queue
// goes out as several requests, in order, one at a time.
inline constexpr size_t kMaxBulkPairs = 1000;
inline constexpr size_t kMaxBulkBytes = 10 * 1024 * 1024;

// One queued update: its bulk lines and what is known of the document it updates.
struct BulkPair {
  std::string lines;
  offsets::Hold hold;
  std::string delivered;  // logged once the pair's item succeeded
  std::string doc;        // the document it updates (the request's path without its query)
  std::string index;      // that document's index and id, as a refusal names them
  std::string id;
  uint64_t slot = 0;      // the slot it fills, when it was reserved
  bool reserved = false;  // a slot not filled yet: nothing from here on may be taken

  // The pair of `request`; the document is named by the path without its query, so that
  // updates of one document made on different conditions are updates of the same document.
  static BulkPair Of(const BulkRequest& request, std::string deliveredLine = {});
};

class BulkQueue {
 public:
  using SlotID = uint64_t;

  // `holder` labels the holds of the pairs it keeps; at least one pair may be queued.
  BulkQueue(size_t maxQueued, const offsets::Holder* holder);

  // Queues `pair` at the tail; a pair whose hold is fenced (its partition moved to another
  // consumer) is not queued and its hold is lost. Past the bound the oldest pairs are dropped,
  // their holds lost; `dropped` tells how many.
  bool Add(BulkPair pair, size_t& dropped);
  // Keeps a place at the tail for an update not known yet (0 when the hold is fenced). It counts
  // as queued, and nothing is taken from it onwards until it is filled or given up.
  SlotID Reserve(offsets::Hold hold, size_t& dropped);
  // Puts `pair` in the slot. False when the slot is gone; when the slot's hold was fenced
  // meanwhile, the slot goes (hold lost) and this is still true.
  bool Fill(SlotID slot, BulkPair pair);
  // Gives the slot up with its hold; false when it was gone already.
  bool Unreserve(SlotID slot);

  // Takes up to `maxPairs` pairs (and about kMaxBulkBytes: a single larger pair goes alone) from
  // the head, never a slot not filled yet nor what is behind it. They count as in flight until
  // Landed.
  std::vector<BulkPair> Take(size_t maxPairs);
  void Landed(size_t n);
  // Puts pairs back at the head, in their order; those whose holds are fenced are lost instead.
  // Returns how many went back; `dropped` tells how many the bound then dropped.
  size_t PutBack(std::vector<BulkPair> pairs, size_t& dropped);
  // Drops the pairs whose holds are fenced, marking the holds lost; how many went.
  size_t DropFenced();

  [[nodiscard]] size_t Len() const { return pairs_.size(); }
  [[nodiscard]] size_t Flying() const { return flying_; }
  [[nodiscard]] size_t Held() const { return pairs_.size() + flying_; }
  // Pairs before the first slot not filled yet.
  [[nodiscard]] size_t Ready() const;
  // Whether the head is a slot not filled yet.
  [[nodiscard]] bool HeadWaits() const { return !pairs_.empty() && pairs_.front().reserved; }
  // Pairs queued since the count was last cleared (a batch fills up when it reaches the size).
  [[nodiscard]] size_t Unhanded() const { return unhanded_; }
  void ClearUnhanded() { unhanded_ = 0; }

  // The pairs of an answer that go back to the queue: those rejected under load, and after such
  // a pair the later pairs of the same document, so that an older state never lands last.
  static std::vector<size_t> SentAgain(const OSBulkResponse& resp,
                                       const std::vector<BulkPair>& pairs);

 private:
  std::deque<BulkPair>::iterator FindSlot(SlotID slot);
  size_t DropOverBound();

  const size_t maxQueued_;
  const offsets::Holder* holder_;
  std::deque<BulkPair> pairs_;
  size_t unhanded_ = 0;
  size_t flying_ = 0;
  SlotID nextSlot_ = 0;
};

// The requests of one attempt to send a batch: how many pairs it still sends and, while a
// request refused with 400 as a whole is being split, the sizes of the parts still to send.
class BulkAttempt {
 public:
  explicit BulkAttempt(size_t budget = 0) : budget_(budget) {}

  // The pairs the next request may carry.
  [[nodiscard]] size_t Want() const;
  [[nodiscard]] size_t Budget() const { return budget_; }
  // After one request that carried `sent` pairs, of which `requeued` went back, ending with
  // `outcome` (`split`: refused with 400 as a whole, its pairs back at the head to go out in
  // halves): whether the attempt sends another one.
  bool After(const Outcome& outcome, bool split, size_t sent, size_t requeued);
  // The attempt's pairs queued again when it ended: at the head of the queue, in their order.
  [[nodiscard]] size_t Left() const { return left_; }

 private:
  void Consumed(size_t n);

  size_t budget_;
  std::vector<size_t> parts_;  // the next one last
  size_t left_ = 0;
};

}  // namespace varnix::analytics
