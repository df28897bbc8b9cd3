// The connection to the OpenSearch cluster: its configuration, the HTTP client, the host chosen
// by the last probe and the health that probe found. Its members are defined one file per
// concern: set-up and client (init.cpp), host choice and probe (health.cpp), the exchanges
// (exec.cpp) and index management (indexRequests.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "microservices/common/analytics/types.h"
#include "shared/clock/clock.h"
#include "shared/errors/errors.h"

namespace varnix::analytics {

class Executor;
class HttpClient;
struct HttpExchange;

struct OSConfig {
  std::string URIs;  // cluster addresses separated by ","
  bool IsSecure = false;
};

class OpenSearch {
 public:
  OpenSearch();
  ~OpenSearch();
  OpenSearch(const OpenSearch&) = delete;
  OpenSearch& operator=(const OpenSearch&) = delete;

  // Sets the addresses and the mode; the client, once built, keeps the mode it was built with.
  void SetConfig(OSConfig config);

  // Builds the HTTP client once (plain or secure by the configured mode) and sets the scheme.
  [[nodiscard]] errors::Error initClient();
  // Answers from memory within 60 seconds of the last success, else probes the configured
  // addresses in order and keeps the first one answering HEAD / with 200.
  [[nodiscard]] errors::Error SetOSURIHost();

  // Executes a request on the chosen host: the body and an error (UnsuccessfulStatusCodeError
  // for a non-2xx status, TransportError when no complete answer arrived).
  [[nodiscard]] std::pair<std::string, errors::Error> Exec(const WireRequest& request);
  // The same for a request kind: refused without traffic when its Validate fails, and made (its
  // body taken) only once a host has been chosen.
  [[nodiscard]] std::pair<std::string, errors::Error> Exec(OSRequest& request);
  // Exec, then decodes the answer; an "error" member in the answer is an error.
  [[nodiscard]] errors::Error Send(OSRequest& request);

  // The same exchanges without blocking the caller: the host choice (a probe when the last
  // success is older than the freshness window) and the exchange travel on `exec`, with the same
  // log lines and the same outcome as their blocking forms. `done` runs once, on the loop (at
  // once on the caller's thread when the executor has stopped). The connection must outlive
  // the exchange.
  //
  // Exec(WireRequest) without blocking.
  void ExecAsync(Executor& exec, WireRequest request,
                 std::function<void(std::string, errors::Error)> done);
  // Exec(OSRequest&) without blocking: Validate is checked at once (refused without traffic,
  // logged as Exec logs it); the request's Wire() is made once a host was chosen.
  void ExecAsync(Executor& exec, std::shared_ptr<OSRequest> request,
                 std::function<void(std::string, errors::Error)> done);
  // Send without blocking: ExecAsync, then the answer decoded exactly as Send decodes it.
  void SendAsync(Executor& exec, std::shared_ptr<OSRequest> request,
                 std::function<void(errors::Error)> done);

  // Creates the index with `mapping` unless it exists.
  [[nodiscard]] errors::Error CheckAndCreateIndex(std::string_view index, std::string_view mapping);
  // Deletes the index when it exists.
  [[nodiscard]] errors::Error CheckAndDeleteIndex(std::string_view index);

  // The client in use, null until initClient built it.
  std::shared_ptr<HttpClient> Client();

  // Forgets configuration, client, host and health (tests).
  void ResetForTest();
  // What the connection holds (tests).
  struct TestState {
    OSConfig config;
    std::string scheme;
    std::string host;
    std::optional<clk::MonoTime> lastSuccess;
    errors::Error health;
  };
  [[nodiscard]] TestState StateForTest() const;

 private:
  // The URL's scheme and host in use, copied together.
  struct Origin {
    std::string scheme;
    std::string host;
  };

  [[nodiscard]] Origin CurrentOrigin() const;
  // The steps of Exec, shared by its blocking and its asynchronous forms: a request kind's
  // Validate with its refusal logged; SetOSURIHost with its error logged; the exchange with the
  // chosen host made ready (its lines logged, or its build error); what its outcome means to
  // the caller; a 2xx answer refreshing the freshness window.
  [[nodiscard]] static errors::Error Validated(const OSRequest& request);
  [[nodiscard]] errors::Error ChooseHost();
  [[nodiscard]] static errors::Error HostChosen(errors::Error err);
  struct Outgoing {
    std::shared_ptr<HttpClient> client;
    std::string url;
    std::string_view contentType;
  };
  [[nodiscard]] std::pair<Outgoing, errors::Error> Prepare(const WireRequest& request);
  [[nodiscard]] std::pair<std::string, errors::Error> Exchange(const WireRequest& request);
  [[nodiscard]] std::pair<std::string, errors::Error> AnswerOf(HttpExchange ex);
  void MarkSuccess();
  // ChooseHost on `exec`; `done` runs on the loop (or on the caller's thread once it stopped).
  void ChooseHostAsync(Executor& exec, std::function<void(errors::Error)> done);
  // ChooseHostAsync, then the exchange of the request `make` makes, on the host chosen.
  void ChooseHostThenExchange(Executor& exec, std::function<WireRequest()> make,
                              std::function<void(std::string, errors::Error)> done);
  // The exchange of a request already made, on the host chosen.
  void ExchangeAsync(Executor& exec, WireRequest request,
                     std::function<void(std::string, errors::Error)> done);

  // The steps of SetOSURIHost, shared by the blocking probe and the one travelling on an
  // executor: the answer from memory when a host was chosen and the last success is fresh; the
  // client and the addresses to try, in order; one address's answer (true when it chose the
  // host, else its failure kept in `lastErr`); no address answering, remembered as the health.
  [[nodiscard]] std::optional<errors::Error> FreshHealth() const;
  struct ProbePlan {
    std::shared_ptr<HttpClient> client;
    std::vector<std::string> urls;     // scheme://entry, in the configured order
    std::vector<std::string> entries;  // the entries themselves
    std::chrono::milliseconds limit{};
  };
  [[nodiscard]] std::pair<ProbePlan, errors::Error> PlanProbe();
  bool RecordProbe(const std::string& entry, const HttpExchange& ex, errors::Error& lastErr);
  [[nodiscard]] errors::Error ProbeFailed(errors::Error lastErr);
  // SetOSURIHost with each HEAD travelling on `exec`, one address after the other; `done` as
  // for ChooseHostAsync.
  void SetOSURIHostAsync(Executor& exec, std::function<void(errors::Error)> done);
  struct AsyncProbe;
  void ProbeNext(Executor& exec, std::shared_ptr<AsyncProbe> probe);

  // Guards config_, scheme_ and host_. Taken after clientMu_ when both are held.
  mutable std::mutex urlMu_;
  OSConfig config_;
  std::string scheme_;  // set by initClient
  std::string host_;    // chosen by SetOSURIHost

  // Guards lastSuccess_ and health_: the monotonic time of the last successful probe or 2xx
  // answer (absent until the first) and the outcome of the last probe, emptied by any later
  // 2xx answer.
  mutable std::mutex timeMu_;
  std::optional<clk::MonoTime> lastSuccess_;
  errors::Error health_;

  std::mutex clientMu_;
  std::shared_ptr<HttpClient> client_;
};

// The process-wide connection.
extern OpenSearch OSConn;

// The window in which a past success spares a probe.
inline constexpr clk::Duration kFreshness = std::chrono::seconds(60);

}  // namespace varnix::analytics
