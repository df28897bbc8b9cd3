#include "microservices/common/analytics/bulk_queue.h"

#include <algorithm>
#include <iterator>

#include "microservices/common/analytics/exec.h"

namespace varnix::analytics {

BulkPair BulkPair::Of(const BulkRequest& request, std::string deliveredLine) {
  BulkPair p;
  p.lines = request.Bulk();
  p.delivered = std::move(deliveredLine);
  p.doc = request.Path();
  p.doc.erase(std::min(p.doc.find('?'), p.doc.size()));
  p.index = p.doc.substr(0, std::min(p.doc.find('/'), p.doc.size()));
  p.id = request.DocID();
  return p;
}

BulkQueue::BulkQueue(size_t maxQueued, const offsets::Holder* holder)
    : maxQueued_(maxQueued == 0 ? 1 : maxQueued), holder_(holder) {}

bool BulkQueue::Add(BulkPair pair, size_t& dropped) {
  dropped = 0;
  if (pair.hold.Fenced()) {
    // The message's partition moved to another consumer, which reads it again: sending this
    // now could land after what the new owner writes.
    pair.hold.Lose();
    return false;
  }
  pair.hold.Label(holder_);
  pairs_.push_back(std::move(pair));
  ++unhanded_;
  dropped = DropOverBound();
  return true;
}

BulkQueue::SlotID BulkQueue::Reserve(offsets::Hold hold, size_t& dropped) {
  dropped = 0;
  if (hold.Fenced()) {
    hold.Lose();
    return 0;
  }
  BulkPair p;
  p.hold = std::move(hold);
  p.hold.Label(holder_);
  p.slot = ++nextSlot_;
  p.reserved = true;
  const SlotID slot = p.slot;
  pairs_.push_back(std::move(p));
  ++unhanded_;
  dropped = DropOverBound();
  return slot;
}

std::deque<BulkPair>::iterator BulkQueue::FindSlot(SlotID slot) {
  // Slots are filled soon after they were kept: they are near the head.
  return std::find_if(pairs_.begin(), pairs_.end(),
                      [slot](const BulkPair& p) { return p.slot == slot && p.reserved; });
}

bool BulkQueue::Fill(SlotID slot, BulkPair pair) {
  auto it = FindSlot(slot);
  if (it == pairs_.end()) return false;
  if (it->hold.Fenced()) {
    it->hold.Lose();
    pairs_.erase(it);
    unhanded_ = std::min(unhanded_, pairs_.size());
    return true;
  }
  pair.hold = std::move(it->hold);
  pair.slot = slot;
  pair.reserved = false;
  *it = std::move(pair);
  return true;
}

bool BulkQueue::Unreserve(SlotID slot) {
  auto it = FindSlot(slot);
  if (it == pairs_.end()) return false;
  pairs_.erase(it);
  unhanded_ = std::min(unhanded_, pairs_.size());
  return true;
}

size_t BulkQueue::Ready() const {
  size_t n = 0;
  for (const auto& p : pairs_) {
    if (p.reserved) break;
    ++n;
  }
  return n;
}

size_t BulkQueue::DropOverBound() {
  if (pairs_.size() <= maxQueued_) return 0;
  const size_t dropped = pairs_.size() - maxQueued_;
  // The dropped pairs never reach the cluster: their messages must never be committed past.
  for (size_t i = 0; i < dropped; ++i) pairs_[i].hold.Lose();
  pairs_.erase(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(dropped));
  return dropped;
}

std::vector<BulkPair> BulkQueue::Take(size_t maxPairs) {
  size_t bytes = 0;
  size_t n = 0;
  for (const auto& p : pairs_) {
    if (n == maxPairs || p.reserved) break;
    // One pair larger than the byte bound still goes out, alone.
    if (n > 0 && bytes + p.lines.size() > kMaxBulkBytes) break;
    bytes += p.lines.size();
    ++n;
  }
  std::vector<BulkPair> out;
  out.reserve(n);
  std::move(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(n),
            std::back_inserter(out));
  pairs_.erase(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(n));
  flying_ += n;
  // Pairs are taken from the head and added at the tail: what any request took no longer waits
  // for a batch of its own, so a batch counted after a timed flush is a whole one again.
  unhanded_ = std::min(unhanded_, pairs_.size());
  return out;
}

void BulkQueue::Landed(size_t n) {
  flying_ -= std::min(flying_, n);
}

size_t BulkQueue::PutBack(std::vector<BulkPair> pairs, size_t& dropped) {
  dropped = 0;
  // Pairs of a partition that moved meanwhile are not sent again.
  std::erase_if(pairs, [](const BulkPair& p) {
    if (!p.hold.Fenced()) return false;
    p.hold.Lose();
    return true;
  });
  if (pairs.empty()) return 0;
  // Pairs copied from an answer's flight carry no label of their own yet.
  for (auto& p : pairs) p.hold.Label(holder_);
  const size_t n = pairs.size();
  pairs_.insert(pairs_.begin(), std::make_move_iterator(pairs.begin()),
                std::make_move_iterator(pairs.end()));
  dropped = DropOverBound();
  return n;
}

size_t BulkQueue::DropFenced() {
  const size_t before = pairs_.size();
  std::erase_if(pairs_, [](const BulkPair& p) {
    if (!p.hold.Fenced()) return false;
    p.hold.Lose();
    return true;
  });
  unhanded_ = std::min(unhanded_, pairs_.size());
  return before - pairs_.size();
}

std::vector<size_t> BulkQueue::SentAgain(const OSBulkResponse& resp,
                                         const std::vector<BulkPair>& pairs) {
  std::vector<size_t> out;
  // Documents with a pair rejected under load earlier in this answer.
  std::vector<std::string_view> behind;
  for (size_t i = 0; i < resp.Items.size() && i < pairs.size(); ++i) {
    const bool rejected = IsTransientStatus(ItemStatus(resp.Items[i]));
    const bool follows =
        !behind.empty() && std::find(behind.begin(), behind.end(), pairs[i].doc) != behind.end();
    if (!rejected && !follows) continue;
    out.push_back(i);
    if (rejected && !follows) behind.push_back(pairs[i].doc);
  }
  return out;
}

size_t BulkAttempt::Want() const {
  return std::min(budget_, parts_.empty() ? kMaxBulkPairs : parts_.back());
}

bool BulkAttempt::After(const Outcome& outcome, bool split, size_t sent, size_t requeued) {
  if (outcome.transient() || outcome.cancelled()) {
    // What went back and what was not sent yet are both at the head of the queue.
    left_ = requeued + (budget_ - std::min(budget_, sent));
    return false;
  }
  if (split) {
    // The pairs are back at the head of the queue: the first half goes out next.
    Consumed(sent);
    parts_.push_back(sent - sent / 2);
    parts_.push_back(sent / 2);
    return true;
  }
  if (sent == 0) return false;
  Consumed(sent);
  budget_ -= std::min(budget_, sent);
  return budget_ > 0;
}

void BulkAttempt::Consumed(size_t n) {
  if (parts_.empty()) return;
  parts_.back() -= std::min(parts_.back(), n);
  if (parts_.back() == 0) parts_.pop_back();
}

}  // namespace varnix::analytics
