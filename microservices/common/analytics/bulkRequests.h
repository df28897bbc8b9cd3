// The bulk batcher: queues document updates and sends them to the cluster as one bulk request
// when its owner finds the queue full or when its own timer fires, then hands the decoded answer
// to the owner's response processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/analytics/types.h"
#include "shared/clock/clock.h"

namespace varnix::analytics {

// Checks one decoded bulk answer. An error with an empty text counts as no error.
using ResponseProcessorFn = std::function<errors::Error(const OSBulkResponse&)>;

// The outcome of one flush.
struct FlushResult {
  // On success: the highest message offset among the line pairs this flush delivered (absent
  // when none of them carried one, and when nothing was queued).
  std::optional<int64_t> DeliveredOffset;
  errors::Error Err;
};

// Told the outcome of every flush made by the batcher's own timer task.
using FlushHook = std::function<void(const FlushResult&)>;

// Past this many queued line pairs the oldest are dropped.
inline constexpr size_t kMaxQueuedRequests = 50000;

class OSBulkRequest : public OSRequest {
 public:
  OSBulkRequest(ResponseProcessorFn processor, clk::Duration flushInterval, int maxSize,
                size_t maxQueued = kMaxQueuedRequests);
  // Stops the timer task, waiting for a flush it is running.
  ~OSBulkRequest() override;
  OSBulkRequest(const OSBulkRequest&) = delete;
  OSBulkRequest& operator=(const OSBulkRequest&) = delete;

  // Queues the request's line pair together with the offset of the message that made it, and
  // returns the queue length. A request without a document id is refused (logged, not queued).
  int Add(const BulkRequest& request, std::optional<int64_t> offset = std::nullopt);

  // The queued line pairs in order, concatenated; the queue is left empty.
  std::string Body() override;
  std::string Method() const override { return "POST"; }
  void SetURIPath(OpenSearch& conn) override { conn.URI.Path = "_bulk"; }

  // Sends everything queued as one bulk request through OSConn and runs the processor on the
  // decoded answer. With nothing queued nothing is sent and the flush succeeds. Flushes of one
  // batcher run one after another: a second one waits for the first. Pairs whose exchange got no
  // answer, or a 429 or 5xx status (for the whole request or for their own item), go back to the
  // head of the queue; the flush still fails. The processor must not flush this same batcher.
  FlushResult FlushToES();

  // Flushes every FlushInterval while the queue is not empty, until `stop` is requested. Ticks
  // falling due during a flush collapse into one.
  void Loop(std::stop_token stop, FlushHook onFlush = {});
  // Runs Loop in a task owned by the batcher (at most once).
  void Start(FlushHook onFlush = {});
  // Stops and joins the task started by Start.
  void Stop();

  // The number of queued line pairs.
  size_t Len();

  const ResponseProcessorFn ResponseProcessor;
  const clk::Duration FlushInterval;
  const int MaxSize;

 private:
  struct Pair {
    std::string lines;
    std::optional<int64_t> offset;
  };
  class Flight;

  std::vector<Pair> TakeAll();
  void PutBack(std::vector<Pair> pairs);
  void DropOverBound(std::unique_lock<std::mutex>& lock);

  const size_t maxQueued_;
  std::mutex reqMu;
  std::deque<Pair> Requests;  // guarded by reqMu
  std::mutex flushMu_;        // held for a whole flush
  std::mutex startMu_;
  std::jthread loop_;
};

// A batcher with its timer task already running.
std::unique_ptr<OSBulkRequest> NewOSBulkRequest(ResponseProcessorFn processor,
                                                clk::Duration flushInterval, int maxSize,
                                                FlushHook onTimedFlush = {});

}  // namespace varnix::analytics
