// OpenSearchStandin: an in-memory HTTP server that answers like an OpenSearch 2.x cluster, for
// tests, benchmarks and local runs that cannot have a real cluster. It serves the document,
// index, bulk and simple search calls (see engine.h) and adds test controls: a request log,
// injected per-item bulk failures, injected answers (to every request, by path prefix or to bulk
// requests only), delays, dropped connections, a listener that can go down and come back on the
// same port, and a TLS mode that requires client certificates.
//
// Typical use in a test:
//
//   varnix::standin::OpenSearchStandin os;
//   ASSERT_EQ(os.Start(), nullptr);            // free port on 127.0.0.1
//   ... point the client at os.Url() ...
//   os.FailNextBulkItems(1, 429, "es_rejected_execution_exception");
//   EXPECT_EQ(os.GetDocument("idx", "1"), R"({"a":1})");
//
// The stand-in owns its server thread and joins it in Stop() (also called by the destructor).
// Starting it sets SIGPIPE to be ignored when it still has its default action, so that writing
// to a connection the peer closed gives an error instead of ending the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"
#include "tools/opensearch-standin/engine.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace varnix::standin {

// One request as it arrived.
struct LoggedRequest {
  std::string method;
  std::string target;                      // as sent: percent-encoded path plus query
  std::string path;                        // decoded path without the query
  std::optional<std::string> contentType;  // absent when no Content-Type header was sent
  std::string body;
};

struct StandinOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  // TLS mode when certFile is set: HTTPS with this certificate and key; clients must present a
  // certificate signed by a CA in clientCaFile (PEM), or the handshake is refused.
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;
  // Keep the request log. Long runs (the standalone program, benchmarks) turn it off so that
  // request bodies do not pile up in memory.
  bool keepRequestLog = true;
  // Every answer, whatever its path, waits this long after its request arrived: the round trip
  // to a remote cluster, for benchmarks.
  std::chrono::milliseconds latency{0};
  // Every answer to a bulk request (`/_bulk`, `/INDEX/_bulk`) waits this long more: the time a
  // real cluster takes to apply a bulk request, for benchmarks.
  // Both add to each other and to SetDelay, and stay when faults are cleared. Held answers do
  // not hold up others: each connection is served by its own worker (up to 160 at once).
  std::chrono::milliseconds bulkDelay{0};
  // A connection kept open this long without a request is closed by the server.
  std::chrono::seconds keepAlive{30};
};

class OpenSearchStandin {
 public:
  explicit OpenSearchStandin(StandinOptions options = {});
  ~OpenSearchStandin();
  OpenSearchStandin(const OpenSearchStandin&) = delete;
  OpenSearchStandin& operator=(const OpenSearchStandin&) = delete;

  // Binds and starts serving; returns once the listener accepts connections.
  [[nodiscard]] errors::Error Start();
  // Stops serving, closes every open connection and joins the server thread. The store is kept.
  void Stop();

  int Port() const { return port_.load(); }
  bool Tls() const { return !options_.certFile.empty(); }
  // "http://127.0.0.1:PORT" (or https in TLS mode), and "127.0.0.1:PORT".
  std::string Url() const;
  std::string HostPort() const;

  // --- request log -------------------------------------------------------------------------
  std::vector<LoggedRequest> RequestLog() const;
  void ClearRequestLog();
  // Waits until at least n requests have been logged (since the last clear); false on timeout.
  // Empty / never satisfied when the options turned the log off.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // --- faults --------------------------------------------------------------------------------
  // The next `count` bulk items (only those for `index` when not empty) fail with this status and
  // error type, e.g. 429 "es_rejected_execution_exception", 409
  // "version_conflict_engine_exception", 400 "mapper_parsing_exception"; the bulk answer then
  // has "errors" true. Failed items are not applied. An empty reason picks a typical one.
  void FailNextBulkItems(int count, int status, std::string errorType, std::string index = {},
                         std::string reason = {});
  // Until cleared, every bulk item whose id is in a stable share of ids (Engine::InRefusedShare:
  // one id in about `share`) fails with this status and error type; the others are applied.
  void RefuseShareOfItems(uint32_t share, int status, std::string errorType);
  // The (index, id) of every item refused that way since RefuseShareOfItems, in order.
  std::vector<std::pair<std::string, std::string>> RefusedItems() const;
  // The next `count` requests whose decoded path starts with pathPrefix (all when empty) are
  // answered with this status and body (content type JSON) without touching the store.
  void FailNextRequests(int count, int status, std::string body, std::string pathPrefix = {});
  // The next `count` bulk requests (`/_bulk` and `/INDEX/_bulk`, with or without a trailing
  // slash) are answered with this status, body and content type without touching the store: a
  // proxy or gateway in front of the cluster refusing them, for instance.
  void FailBulkRequests(int count, int status, std::string body,
                        std::string contentType = std::string(kContentType));
  // Every answer, whatever its path, waits until this long has passed since its request arrived
  // (0 turns the delay off). The delay in force decides: changing it also shortens or lengthens
  // the wait of answers already held, so clearing it releases them at once.
  void SetDelay(std::chrono::milliseconds delay);
  // The next `count` requests (matching pathPrefix when not empty) get their connection closed
  // without an answer.
  void DropNextConnections(int count, std::string pathPrefix = {});
  // Every request that comes over a connection of the local process `pid` (a client on this host)
  // is held without an answer, as a network that drops that client's packets would hold it; when
  // the isolation ends (another pid, 0, ClearFaults, the listener stopping) its held requests get
  // their connection closed without ever reaching the store. Other clients are answered as usual.
  void Isolate(int pid);
  // Forgets every pending fault, the delay and the isolation.
  void ClearFaults();

  // The listener goes down (connections closed, port refused) and comes back on the same port;
  // the store survives. RestartListener fails when the port was taken meanwhile.
  void StopListener();
  [[nodiscard]] errors::Error RestartListener();

  // --- store inspection ----------------------------------------------------------------------
  std::optional<std::string> GetDocument(std::string_view index, std::string_view id) const;
  size_t DocumentCount(std::string_view index) const;
  // Document writes the index answered without an error (see Engine::WriteCount).
  uint64_t WriteCount(std::string_view index) const;
  std::vector<std::string> Indices() const;
  bool HasIndex(std::string_view index) const;
  std::optional<std::string> IndexMappings(std::string_view index) const;
  // Drops all indices and documents.
  void ResetStore();
  // Direct access to the store (for seeding through Handle() without HTTP).
  Engine& Store() { return engine_; }

 private:
  struct RequestFault {
    int count;
    int status;
    std::string body;
    std::string prefix;
    bool bulkOnly = false;  // matches bulk paths instead of the prefix
    std::string contentType = std::string(kContentType);
  };
  // What a request meets before the store sees it: a dropped connection, a set answer, a hold.
  struct Planned {
    bool drop = false;
    std::optional<RequestFault> fault;
    bool bulk = false;  // a bulk request, which the bulkDelay option holds too
    int isolated = 0;   // the isolated process the request came from, else 0
  };

  // The server object, plain or TLS by the options; then its settings and routes.
  [[nodiscard]] errors::Error MakeServer(std::unique_ptr<httplib::Server>& out) const;
  void Route(httplib::Server& server);
  [[nodiscard]] errors::Error Listen(int port);
  void Halt();
  // Logs the request and takes the first fault set for its path.
  Planned Plan(const httplib::Request& req);
  void Serve(const httplib::Request& req, httplib::Response& res);
  // Holds an answer until the delay in force has passed since `arrived`, or the listener stops.
  void Hold(std::chrono::steady_clock::time_point arrived, bool bulk);
  // Holds a request of the isolated process `pid` until that isolation ends.
  void HoldIsolated(int pid);
  struct DropFault {
    int count;
    std::string prefix;
  };

  const StandinOptions options_;
  Engine engine_;

  mutable std::mutex controlMu_;  // log, faults, delay
  mutable std::condition_variable logCv_;
  std::vector<LoggedRequest> log_;
  std::deque<RequestFault> requestFaults_;
  std::deque<DropFault> drops_;
  std::chrono::milliseconds delay_{0};
  int isolated_ = 0;                 // the pid whose connections are held; 0 for none
  bool halting_ = false;             // wakes delayed answers when the listener stops
  std::condition_variable delayCv_;  // signalled when the delay changes or the listener stops

  std::mutex lifeMu_;  // Start, Stop, StopListener, RestartListener
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
};

}  // namespace varnix::standin
