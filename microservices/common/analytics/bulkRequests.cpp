#include "microservices/common/analytics/bulkRequests.h"

#include <algorithm>
#include <iterator>

#include "shared/logging/format.h"
#include "shared/logging/logging.h"
#include "shared/metrics/metrics.h"
#include "shared/trace/trace.h"

namespace varnix::analytics {

namespace {

const logging::LogFields logger;

// Failures that a later attempt can overcome: no answer at all, or the cluster asking to come
// back later (429) or failing on its side (5xx).
bool Retryable(const errors::Error& err) {
  if (errors::As<TransportError>(err) != nullptr) return true;
  const auto* status = errors::As<UnsuccessfulStatusCodeError>(err);
  return status != nullptr && (status->Code == 429 || status->Code >= 500);
}

bool RetryableStatus(int64_t status) {
  return status == 429 || status >= 500;
}

}  // namespace

// The request one flush executes: taking its body moves the queued pairs into it, so that the
// flush knows exactly which pairs (and offsets) it sent.
class OSBulkRequest::Flight : public OSRequest {
 public:
  explicit Flight(OSBulkRequest& batcher) : batcher_(batcher) {}
  std::string Body() override {
    pairs = batcher_.TakeAll();
    taken = true;
    size_t n = 0;
    for (const auto& p : pairs) n += p.lines.size();
    std::string body;
    body.reserve(n);
    for (const auto& p : pairs) body += p.lines;
    return body;
  }
  std::string Method() const override { return batcher_.Method(); }
  void SetURIPath(OpenSearch& conn) override { batcher_.SetURIPath(conn); }

  std::vector<Pair> pairs;
  bool taken = false;

 private:
  OSBulkRequest& batcher_;
};

OSBulkRequest::OSBulkRequest(ResponseProcessorFn processor, clk::Duration flushInterval,
                             int maxSize, size_t maxQueued)
    : ResponseProcessor(std::move(processor)),
      FlushInterval(flushInterval),
      MaxSize(maxSize),
      maxQueued_(maxQueued == 0 ? 1 : maxQueued) {}

OSBulkRequest::~OSBulkRequest() {
  Stop();
}

int OSBulkRequest::Add(const BulkRequest& request, std::optional<int64_t> offset) {
  if (request.DocID().empty()) {
    // An action without an id would make the cluster reject the whole bulk request.
    logger.Errorf("***Varnix***: Bulk request without document id not queued : %s", request.Bulk());
    std::lock_guard lock(reqMu);
    return static_cast<int>(Requests.size());
  }
  std::unique_lock lock(reqMu);
  Requests.push_back(Pair{request.Bulk(), offset});
  const int n = static_cast<int>(std::min(Requests.size(), maxQueued_));
  DropOverBound(lock);
  return n;
}

void OSBulkRequest::DropOverBound(std::unique_lock<std::mutex>& lock) {
  if (Requests.size() <= maxQueued_) return;
  const size_t dropped = Requests.size() - maxQueued_;
  Requests.erase(Requests.begin(), Requests.begin() + static_cast<std::ptrdiff_t>(dropped));
  metrics::PairsDropped(this, dropped);
  lock.unlock();
  logger.Errorf("***Varnix***: Bulk queue exceeded %d requests, dropped the %d oldest", maxQueued_,
                dropped);
}

std::vector<OSBulkRequest::Pair> OSBulkRequest::TakeAll() {
  std::vector<Pair> out;
  std::lock_guard lock(reqMu);
  out.reserve(Requests.size());
  std::move(Requests.begin(), Requests.end(), std::back_inserter(out));
  Requests.clear();
  return out;
}

void OSBulkRequest::PutBack(std::vector<Pair> pairs) {
  if (pairs.empty()) return;
  const size_t n = pairs.size();
  {
    std::unique_lock lock(reqMu);
    Requests.insert(Requests.begin(), std::make_move_iterator(pairs.begin()),
                    std::make_move_iterator(pairs.end()));
    DropOverBound(lock);
  }
  metrics::PairsRequeued(this, n);
  logger.Infof("***Varnix***: %d bulk requests queued again for the next flush", n);
}

std::string OSBulkRequest::Body() {
  std::vector<Pair> pairs = TakeAll();
  std::string body;
  for (const auto& p : pairs) body += p.lines;
  return body;
}

size_t OSBulkRequest::Len() {
  std::lock_guard lock(reqMu);
  return Requests.size();
}

FlushResult OSBulkRequest::FlushToES() {
  std::lock_guard flushLock(flushMu_);
  if (Len() == 0) return {};
  trace::Span span("FlushToES", "analytics");

  Flight flight(*this);
  const metrics::Timer timer;
  auto [body, err] = OSConn.Exec(flight);
  if (err) {
    metrics::BulkRequest(
        this, Retryable(err) ? metrics::BulkOutcome::kRetryable : metrics::BulkOutcome::kRefused,
        timer.Seconds(), flight.pairs.size());
    logger.Errorf("***Varnix***: Error reading response from open search : %s ", err);
    if (flight.taken && Retryable(err)) PutBack(std::move(flight.pairs));
    return {std::nullopt, err};
  }
  logger.Debugf("***Varnix-Upsert-Response***: %s", body);

  OSBulkResponse resp;
  if (auto decodeErr = DecodeOSBulkResponse(body, resp)) {
    metrics::BulkRequest(this, metrics::BulkOutcome::kRefused, timer.Seconds(),
                         flight.pairs.size());
    logger.Errorf("***Varnix***: Error unmarshalling response from open search : %s ", decodeErr);
    return {std::nullopt, decodeErr};
  }
  if (resp.Error) {
    metrics::BulkRequest(this, metrics::BulkOutcome::kRefused, timer.Seconds(),
                         flight.pairs.size());
    logger.Errorf("***Varnix***: ES Bulk Send Failed  : %+v ", *resp.Error);
    return {std::nullopt, logging::Errorf("***Varnix***: ES Send Failed  : %+v ", *resp.Error)};
  }

  // Items rejected under load are sent again by the next flush. Items answer the pairs in order.
  size_t retried = 0;
  if (resp.Items.size() == flight.pairs.size()) {
    std::vector<Pair> again;
    for (size_t i = 0; i < resp.Items.size(); ++i) {
      if (RetryableStatus(ItemStatus(resp.Items[i]))) again.push_back(std::move(flight.pairs[i]));
    }
    retried = again.size();
    PutBack(std::move(again));
  }
  metrics::BulkRequest(this,
                       retried > 0 ? metrics::BulkOutcome::kRetryable : metrics::BulkOutcome::kOk,
                       timer.Seconds(), flight.pairs.size());
  for (const auto& item : resp.Items) metrics::BulkItem(this, ItemStatus(item));

  if (ResponseProcessor) {
    errors::Error procErr = ResponseProcessor(resp);
    if (procErr && !procErr->Error().empty()) {
      logger.Errorf("***Varnix***: Error processing bulk response : %s ", procErr);
      return {std::nullopt, procErr};
    }
  }
  if (retried > 0) {
    auto retryErr =
        logging::Errorf("***Varnix***: %d bulk items were rejected and queued again", retried);
    logger.Errorf("%s", retryErr);
    return {std::nullopt, retryErr};
  }
  logger.Debugf("***Varnix***: Bulk Upserted %d items succsfully", resp.Items.size());

  FlushResult out;
  for (const auto& p : flight.pairs) {
    if (p.offset && (!out.DeliveredOffset || *p.offset > *out.DeliveredOffset)) {
      out.DeliveredOffset = p.offset;
    }
  }
  return out;
}

void OSBulkRequest::Loop(std::stop_token stop, FlushHook onFlush) {
  auto ticker = clk::Current().NewTicker(FlushInterval);
  while (ticker->Wait(stop)) {
    if (Len() == 0) continue;
    FlushResult r = FlushToES();
    if (r.Err) {
      logger.Errorf("***Varnix***: Error sending bulk request to open search : %s ", r.Err);
    }
    if (onFlush) onFlush(r);
  }
}

void OSBulkRequest::Start(FlushHook onFlush) {
  std::lock_guard lock(startMu_);
  if (loop_.joinable()) return;
  loop_ =
      std::jthread([this, hook = std::move(onFlush)](std::stop_token stop) { Loop(stop, hook); });
}

void OSBulkRequest::Stop() {
  std::lock_guard lock(startMu_);
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

std::unique_ptr<OSBulkRequest> NewOSBulkRequest(ResponseProcessorFn processor,
                                                clk::Duration flushInterval, int maxSize,
                                                FlushHook onTimedFlush) {
  auto b = std::make_unique<OSBulkRequest>(std::move(processor), flushInterval, maxSize);
  b->Start(std::move(onTimedFlush));
  return b;
}

}  // namespace varnix::analytics
