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
  // Each store operation exists once, asynchronous: its exchanges travel on the executor it is
  // given, and `done` runs once, on that loop (at once on the caller's thread when the executor
  // has stopped, or when no exchange was needed). They may be called from any thread. The
  // connection must outlive the operation.
  //
  // The host choice: answers from memory within 60 seconds of the last success, else probes the
  // configured addresses in order, one after the other, and keeps the first one answering
  // HEAD / with 200.
  void SetOSURIHostAsync(Executor& exec, std::function<void(errors::Error)> done);
  // Executes a request on the chosen host, choosing it first: the body and an error
  // (UnsuccessfulStatusCodeError for a non-2xx status, TransportError when no complete answer
  // arrived).
  void ExecAsync(Executor& exec, WireRequest request,
                 std::function<void(std::string, errors::Error)> done);
  // The same for a request kind: refused without traffic when its Validate fails (logged), and
  // made (its Wire() taken, and with it any body a queue hands over) only once a host has been
  // chosen.
  void ExecAsync(Executor& exec, std::shared_ptr<OSRequest> request,
                 std::function<void(std::string, errors::Error)> done);
  // ExecAsync, then the answer decoded; an "error" member in the answer is an error.
  void SendAsync(Executor& exec, std::shared_ptr<OSRequest> request,
                 std::function<void(errors::Error)> done);

  // The waiting adapters of the operations above, for callers off the loops that must wait for
  // the outcome (the watchdog's probe, the index set-up, tools, tests): each runs its operation
  // on the connection's own loop through Await and returns what it completed with. A stop or
  // deadline of the caller travels in the request.
  [[nodiscard]] errors::Error SetOSURIHost();
  [[nodiscard]] std::pair<std::string, errors::Error> Exec(const WireRequest& request);
  // `request` stays the caller's: it must outlive the call, as it does.
  [[nodiscard]] std::pair<std::string, errors::Error> Exec(OSRequest& request);
  [[nodiscard]] errors::Error Send(OSRequest& request);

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
  // The steps of an exchange: a request kind's Validate with its refusal logged; the host
  // choice with its error logged; the exchange with the chosen host made ready (its lines
  // logged, or its build error); what its outcome means to the caller; a 2xx answer refreshing
  // the freshness window.
  [[nodiscard]] static errors::Error Validated(const OSRequest& request);
  [[nodiscard]] static errors::Error HostChosen(errors::Error err);
  struct Outgoing {
    std::shared_ptr<HttpClient> client;
    std::string url;
    std::string_view contentType;
  };
  [[nodiscard]] std::pair<Outgoing, errors::Error> Prepare(const WireRequest& request);
  [[nodiscard]] std::pair<std::string, errors::Error> AnswerOf(HttpExchange ex);
  void MarkSuccess();
  // The host choice, then the exchange of the request `make` makes, on the host chosen; run on
  // the loop.
  void ChooseHostThenExchange(Executor& exec, std::function<WireRequest()> make,
                              std::function<void(std::string, errors::Error)> done);
  // The exchange of a request already made, on the host chosen; run on the loop.
  void ExchangeAsync(Executor& exec, WireRequest request,
                     std::function<void(std::string, errors::Error)> done);

  // The steps of the host choice: the answer from memory when a host was chosen and the last
  // success is fresh; the client and the addresses to try, in order; one address's answer (true
  // when it chose the host, else its failure kept in `lastErr`); no address answering,
  // remembered as the health.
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
  // SetOSURIHostAsync once on the loop.
  void ProbeOnLoop(Executor& exec, std::function<void(errors::Error)> done);
  struct AsyncProbe;
  // The next address of a probe; run on the loop.
  void ProbeNext(Executor& exec, std::shared_ptr<AsyncProbe> probe);

  // The loop of the waiting adapters, made and started on first use.
  Executor& WaitLoop();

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

  // Last, so that it stops (its exchanges ending) before anything they use goes away.
  std::mutex waitLoopMu_;
  std::unique_ptr<Executor> waitLoop_;
};

// The process-wide connection.
extern OpenSearch OSConn;

// The window in which a past success spares a probe.
inline constexpr clk::Duration kFreshness = std::chrono::seconds(60);

}  // namespace varnix::analytics
