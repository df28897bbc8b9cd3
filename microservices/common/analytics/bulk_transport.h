// How a batcher's bulk requests reach the store: one exchange at a time, its answer told on the
// batcher's loop. The production transport is the connection's asynchronous exchange; tests hand
// in one that answers from a script.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "microservices/common/analytics/connection.h"
#include "shared/errors/errors.h"

namespace varnix::analytics {

class Executor;

// One bulk exchange to make.
struct BulkSend {
  // Makes the body when the exchange goes out (after the store's address is known): the pairs it
  // carries are taken from the queue only then, so that a request that never leaves takes none.
  std::function<std::string()> body;
  // A shorter limit for the exchange than the client's own.
  std::optional<std::chrono::milliseconds> limit;
  // Cuts the exchange short when requested.
  std::stop_token stop;
};

// The answer's body, or the error of an exchange that did not end with a 2xx answer (the
// connection's errors: UnsuccessfulStatusCodeError, TransportError, ...).
using BulkAnswerFn = std::function<void(std::string answer, errors::Error err)>;

class BulkTransport {
 public:
  virtual ~BulkTransport() = default;
  // Sends one bulk request and calls `done` once, on the batcher's loop.
  virtual void Send(BulkSend send, BulkAnswerFn done) = 0;
};

// The connection's asynchronous bulk exchange ("POST _bulk"), travelling on `loop`; by default
// the process's one store connection.
std::shared_ptr<BulkTransport> StoreTransport(Executor& loop, OpenSearch& conn = OSConn);

}  // namespace varnix::analytics
