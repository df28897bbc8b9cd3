// One bulk request of a batcher's flight, shared by the flight's steps (bulk_batcher.cpp) and
// the handling of its answer (bulk_answer.cpp).
#pragma once

#include <string>
#include <vector>

#include "microservices/common/analytics/bulkRequests.h"

namespace varnix::analytics {

// The pairs one request carries: taken from the head of the queue when its body is made, so
// that the flight knows exactly which pairs (and holds) it sent; settled when it is let go.
struct OSBulkRequest::Request {
  Request(OSBulkRequest& b, size_t maxPairs, const FlushControl& control)
      : batcher(b),
        max(maxPairs),
        owners(control.stop, control.sender),
        stop(owners.Token(), b.CutToken()) {}
  ~Request() { Settled(); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string Body() {
    pairs = batcher.TakePairs(max);
    took = pairs.size();
    taken = true;
    size_t n = 0;
    for (const auto& p : pairs) n += p.lines.size();
    std::string body;
    body.reserve(n);
    for (const auto& p : pairs) body += p.lines;
    return body;
  }
  // The pairs it took are settled now: delivered, refused or queued again.
  void Settled() {
    pairs.clear();
    batcher.Landed(took);
    took = 0;
  }

  OSBulkRequest& batcher;
  const size_t max;
  const clk::EitherStop owners;
  const clk::EitherStop stop;
  std::vector<BulkPair> pairs;
  bool taken = false;
  size_t took = 0;
};

}  // namespace varnix::analytics
