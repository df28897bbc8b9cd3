/*
 * Carries a batcher's bulk exchange over the store connection by dressing it as an ordinary
 * request kind. Each send is wrapped in its own request object, shared with the connection until
 * the exchange ends, and the answer goes straight to the caller's callback.
 */
#include "microservices/common/analytics/bulk_transport.h"

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/executor.h"

namespace varnix::analytics {

namespace {

// The request the connection makes once a host was chosen: its body is made then.
class BulkExchange final : public OSRequest {
 public:
  explicit BulkExchange(BulkSend send) : send_(std::move(send)) {}
  // Making the body takes pairs from the queue, so this is no plain getter: a second call would
  // take further pairs.
  std::string Body() override { return send_.body(); }
  std::string Method() const override { return "POST"; }
  std::string Path() const override { return "_bulk"; }
  std::optional<std::chrono::milliseconds> TimeLimit() const override { return send_.limit; }
  std::stop_token StopToken() const override { return send_.stop; }

 private:
  BulkSend send_;
};

class StoreBulkTransport final : public BulkTransport {
 public:
  StoreBulkTransport(Executor& loop, OpenSearch& conn) : loop_(loop), conn_(conn) {}
  void Send(BulkSend send, BulkAnswerFn done) override {
    conn_.ExecAsync(loop_, std::make_shared<BulkExchange>(std::move(send)), std::move(done));
  }

 private:
  // Both are borrowed and must outlive the transport.
  Executor& loop_;
  OpenSearch& conn_;
};

}  // namespace

std::shared_ptr<BulkTransport> StoreTransport(Executor& loop, OpenSearch& conn) {
  return std::make_shared<StoreBulkTransport>(loop, conn);
}

}  // namespace varnix::analytics
