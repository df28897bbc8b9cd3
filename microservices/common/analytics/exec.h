// The HTTP client behind the connection. The connection's exchanges that use it (OpenSearch::Exec,
// Send and their waiting adapters, declared in connection.h) are defined in exec.cpp as well.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/analytics/types.h"
#include "shared/errors/errors.h"

namespace varnix::analytics {

struct HttpClientOptions {
  // The limit of one whole exchange: connecting, sending and reading the complete answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // An answer body beyond this ends the exchange with a TransportError instead of being held.
  size_t maxBody = size_t{100} << 20;
  // HTTPS with a client certificate; otherwise plain HTTP with libcurl's defaults.
  bool secure = false;
  std::string caPem;             // the only trusted roots
  std::string certFile;          // client certificate (PEM)
  std::string keyFile;           // its key (PEM)
  uint16_t minVersion = 0x0303;  // TLS protocol versions as on the wire (0x0303 = TLS 1.2)
  uint16_t maxVersion = 0x0304;
  std::string curves;  // key-exchange groups offered, OpenSSL names joined by ":"; empty: default
};

// How an exchange ended when it did not end with a complete answer.
enum class HttpFailure {
  kNone,       // a complete answer: status and whole body
  kBuild,      // the request could not be built (bad URL); nothing was sent
  kTransport,  // no answer: connect, TLS or the time limit failed before the status arrived,
               // or the exchange was cut short by its stop
  kRead,       // the status arrived but the body could not be read to its end
};

struct HttpExchange {
  int status = 0;
  std::string body;  // the body, or what of it was read
  HttpFailure failure = HttpFailure::kNone;
  errors::Error err;  // set unless failure is kNone
};

// Whether a failed exchange may succeed when tried again: no answer at all, or the cluster asking
// to come back later (429) or failing on its side (5xx).
bool IsTransient(const errors::Error& err);
bool IsTransientStatus(int64_t status);

// Whether a failed bulk exchange leaves its pairs queued to be sent again. A status for the
// request as a whole (401, 403, 404, 408, 413 from a proxy, ...) says nothing against the pairs
// it carried, so every failure keeps them but a request-level 400: that one is answered by
// sending the pairs in halves until the ones the cluster refuses stand alone.
bool KeepsBulkPairs(const errors::Error& err);

// One client for the whole process: its settings and one pool of libcurl handles, safe for all
// tasks at once; the exchanges themselves run in an executor's multi handle (Executor::Transfer),
// which keeps connections open between them. DNS answers and TLS sessions are shared between
// the handles.
class HttpClient {
  friend class PreparedTransfer;

 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Whether a URL can be requested at all (scheme, host); checked without any traffic.
  [[nodiscard]] static errors::Error CheckURL(const std::string& url);

  const HttpClientOptions& Options() const { return options_; }

  // Sets libcurl up for the process, once; every client does it, as must any other user of
  // libcurl's handles (the executor's multi handle).
  static void GlobalInit();

 private:
  // The idle handles, options reset.
  CURL* Take();
  void Give(CURL* handle);

  const HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareMu_;
  std::mutex poolMu_;
  std::vector<CURL*> idle_;
};

// One exchange on a handle of a client's pool: the URL, TLS and request options set, the answer
// gathered by libcurl's callbacks, the outcome told by Finish. The executor runs it inside its
// multi handle.
class PreparedTransfer {
 public:
  // Takes a handle from the client's pool and sets every option, unless the exchange ends before
  // any traffic (see Early). `contentType` empty sends no Content-Type header. `body` must stay
  // valid until the transfer is destroyed. `limit`, when shorter than the client's time limit,
  // replaces it for this exchange. A `stop` requested before or during the exchange cuts it
  // short (within about a second): a kTransport failure whose error says so, without the
  // answer's body.
  PreparedTransfer(HttpClient& client, std::string_view method, std::string url,
                   std::string_view contentType, std::string_view body,
                   std::optional<std::chrono::milliseconds> limit, std::stop_token stop);
  // Frees the header list and gives the handle back to the client's pool, its connections kept.
  ~PreparedTransfer();
  PreparedTransfer(const PreparedTransfer&) = delete;
  PreparedTransfer& operator=(const PreparedTransfer&) = delete;

  // The outcome of an exchange that ended before any traffic: a URL that cannot be requested, a
  // stop requested already, no handle to be had. Empty when the transfer is ready to run.
  [[nodiscard]] std::optional<HttpExchange>& Early() { return early_; }
  // The easy handle to run; null when Early is set.
  [[nodiscard]] CURL* Handle() const { return handle_; }
  // The runner ended the transfer itself because its stop was requested.
  void Cut();
  // After a transfer ended with `rc`: whether it failed only because the connection it reused
  // had been closed by the server meanwhile (nothing was received, the request could not be
  // sent or was answered by nothing). Then, once per transfer, the handle is set to run again on
  // a new connection and true is returned; the caller runs it again.
  [[nodiscard]] bool AgainOnNewConnection(CURLcode rc);
  // What the transfer amounts to once libcurl ended it with `rc`.
  [[nodiscard]] HttpExchange Finish(CURLcode rc);

 private:
  struct State;

  HttpClient& client_;
  const std::string method_;
  const std::string url_;
  bool again_ = false;  // run again on a new connection once
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::unique_ptr<State> state_;
  std::optional<HttpExchange> early_;
};

}  // namespace varnix::analytics
