// The connection against the OpenSearch stand-in over real HTTP: set-up from the store and the
// environment, probing, the outcomes of Exec and Send, and secure mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/analytics/exec.h"
#include "microservices/common/analytics/executor.h"
#include "microservices/common/analytics/health.h"
#include "microservices/common/analytics/indexRequests.h"
#include "microservices/common/analytics/init.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "shared/tlscipher/tls_config.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix::analytics {
namespace {

using testing::ChdirGuard;
using testing::EnvGuard;
using testing::LogCapture;
using testing::StoreValues;
using namespace std::chrono_literals;

standin::OpenSearchStandin& Started(standin::OpenSearchStandin& s) {
  auto err = s.Start();
  EXPECT_EQ(err, nullptr) << errors::Text(err);
  return s;
}

// A plain-mode connection to the given address list.
void Plain(OpenSearch& conn, std::string uris) {
  // Sets the addresses and the mode and nothing more. The probe and exchange tests go straight on
  // to SetOSURIHost or Exec, while the secure test calls initClient after its own SetConfig.
  conn.SetConfig({std::move(uris), false});
}

// One exchange of `client` on a loop of its own, awaited: what the connection's exchanges see.
HttpExchange Exchange(HttpClient& client, std::string method, std::string url,
                      std::string contentType = {}, std::string body = {}) {
  // The deleter does nothing, so this shared pointer only borrows a client that lives in the
  // calling test. That holds because the call waits for the exchange to finish before it returns.
  std::shared_ptr<HttpClient> borrowed(&client, [](HttpClient*) {});
  Executor loop;
  // Await blocks until the callback it passes in as done has been called, then hands back the
  // arguments of that call, here a single HttpExchange. The last two members of the request stay
  // empty, so the options of the client decide how the exchange runs.
  auto [ex] = Await<HttpExchange>(loop, [&](auto done) {
    loop.Transfer(
        borrowed,
        {std::move(method), std::move(url), std::move(contentType), std::move(body), {}, {}},
        std::move(done));
  });
  return ex;
}

// Gives each logged request as method and path in order of arrival, so a probe shows up as "HEAD
// /" and a test can tell whether an exchange was preceded by one.
std::vector<std::string> Methods(const standin::OpenSearchStandin& s) {
  std::vector<std::string> out;
  for (const auto& r : s.RequestLog()) out.push_back(r.method + " " + r.path);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Init

class InitTest : public ::testing::Test {
 protected:
  // OSConn is shared by the whole process. It is reset on both sides of a test so that neither an
  // earlier test's client and host nor this test's leak into the next.
  void SetUp() override { OSConn.ResetForTest(); }
  void TearDown() override { OSConn.ResetForTest(); }

  // Runs Init with the manual clock driving the 60-second setting retries.
  errors::Error RunInit(int* waits = nullptr) {
    // Init waits on the clock between attempts at the store, and nothing else moves the manual
    // clock here, so calling it directly would hang whenever the store is unreachable. The number
    // of waits goes to the pointer if one is given.
    errors::Error err;
    testing::RunWithClock(
        clock_, 60s, [&] { err = Init(); }, waits);
    return err;
  }

  // The order of these two members matters: scoped_ is built from clock_ and must be destroyed
  // before it.
  clk::ManualClock clock_;
  clk::ScopedClock scoped_{clock_};
  StoreValues store_;
  LogCapture logs_;
  // Both variables are removed for the length of a test, so a value in the shell that runs the
  // tests cannot act as a fallback. Tests that want one set it with a guard of their own.
  EnvGuard osURI_{"OS_URI", std::nullopt};
  EnvGuard osSecure_{"OS_SECURE_MODE", std::nullopt};
};

// The environment also names an address here, and the test shows that it loses against the value
// from the store.
TEST_F(InitTest, StoreValuesSelectAddressesAndPlainMode) {
  store_.Set("osuri", "os-a:9200,os-b:9200");
  store_.Set("ossecuremode", "No");
  EnvGuard envURI("OS_URI", "ignored:1");
  // Starts at -1 so that the 0 expected below must have been written by the run and is not just
  // the initial value.
  int waits = -1;
  ASSERT_EQ(RunInit(&waits), nullptr);
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(OSConn.StateForTest().config.URIs, "os-a:9200,os-b:9200");
  EXPECT_FALSE(OSConn.StateForTest().config.IsSecure);
  EXPECT_NE(OSConn.Client(), nullptr);
  EXPECT_EQ(OSConn.StateForTest().scheme, "http");
  EXPECT_TRUE(OSConn.StateForTest().host.empty());  // chosen by the first probe
  // Pins the order and the number of reads: the addresses first, then the mode, each asked once
  // because both answered at the first attempt.
  EXPECT_EQ(store_.Asked(), (std::vector<std::string>{"osuri", "ossecuremode"}));
  EXPECT_TRUE(logs_.Has("debug", "Successfully configured open search params\n"));
}

// Only the exact word "no", in upper or lower case, turns secure mode off. A blank before or after
// it, an empty text or "false" all leave it on, so a mistyped setting ends up encrypted.
TEST_F(InitTest, SecureModeTexts) {
  std::string pkiErr;
  const auto& pki = testing::Pki(&pkiErr);
  ASSERT_TRUE(pkiErr.empty()) << pkiErr;
  // In secure mode Init opens the certificate files by paths relative to the working directory,
  // such as certs/rootCAs/SSCert.pem, so the test has to run from the directory that holds the
  // client's files.
  ChdirGuard cwd(pki.clientDir);
  struct Case {
    std::string text;
    bool secure;
  } cases[] = {{"no", false},   {"NO", false}, {"nO", false}, {"no ", true},
               {"false", true}, {"", true},    {"yes", true}, {" no", true}};
  for (const auto& c : cases) {
    // Without this reset the scheme left by the previous case could satisfy the check of the
    // present one.
    OSConn.ResetForTest();
    store_.Set("osuri", "os:9200");
    store_.Set("ossecuremode", c.text);
    ASSERT_EQ(RunInit(), nullptr) << "'" << c.text << "'";
    EXPECT_EQ(OSConn.StateForTest().config.IsSecure, c.secure) << "'" << c.text << "'";
    EXPECT_EQ(OSConn.StateForTest().scheme, c.secure ? "https" : "http") << "'" << c.text << "'";
  }
}

TEST_F(InitTest, EnvironmentFallbacks) {
  struct Case {
    std::string name;
    std::function<void(StoreValues&)> store;
    int waits;  // 60-second waits spent on the store
  } cases[] = {
      {"store answers an empty osuri", [](StoreValues& s) { s.Set("osuri", ""); }, 0},
      {"store unreachable", [](StoreValues& s) { s.Unreachable(); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OSConn.ResetForTest();
    logs_.Clear();
    // A store of the case's own, in place of the fixture's, so that its list of reads starts empty
    // and an unreachable store does not carry over to another case.
    StoreValues store;
    c.store(store);
    EnvGuard uri("OS_URI", "env-os:9200");
    EnvGuard secure("OS_SECURE_MODE", "NO");
    int waits = -1;
    ASSERT_EQ(RunInit(&waits), nullptr);
    if (c.waits == 0) {
      EXPECT_EQ(waits, 0);
    } else {
      // Only a lower bound is checked for the unreachable store; the exact number of attempts is
      // pinned by the list of reads below.
      EXPECT_GE(waits, c.waits);
    }
    EXPECT_EQ(OSConn.StateForTest().config.URIs, "env-os:9200");
    EXPECT_FALSE(OSConn.StateForTest().config.IsSecure);
    // "ossecuremode" is not read when the addresses come from the environment.
    EXPECT_EQ(store.Asked(), std::vector<std::string>(c.waits == 0 ? 1 : 3, "osuri"));
  }
}

// Neither source has an address, as the fixture has removed both variables. The two blocks differ
// in what the error wraps: an empty answer is no error of the store and so leaves nothing to wrap.
TEST_F(InitTest, NoDetailsAnywhere) {
  {
    SCOPED_TRACE("store answers an empty value: nothing wrapped");
    store_.Set("osuri", "");
    auto err = RunInit();
    ASSERT_NE(err, nullptr);
    // The text alone does not show whether something is wrapped, so the typed error is taken out
    // to look at its code and its list of causes.
    const auto* e = errors::As<errors::ErrorT>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), errors::ErrOSInitFailed);
    EXPECT_TRUE(e->OrigErrs().empty());
    EXPECT_EQ(err->Error(), "ErrOSInitFailed: Invalid Opensearch details");
    EXPECT_TRUE(logs_.Has("error", "Invalid Opensearch details\n"));
    EXPECT_EQ(OSConn.Client(), nullptr);
  }
  {
    SCOPED_TRACE("store unreachable: its error wrapped");
    OSConn.ResetForTest();
    StoreValues down;
    down.Unreachable();
    auto err = RunInit();
    ASSERT_NE(err, nullptr);
    // The text of the wrapped error follows the message after a comma, so the reader of the log
    // sees why the store gave nothing.
    EXPECT_EQ(err->Error(),
              "ErrOSInitFailed: Invalid Opensearch details, " + std::string(testing::kStoreDown));
  }
}

TEST_F(InitTest, SecureModeReadFailureKeepsSecureMode) {
  std::string pkiErr;
  const auto& pki = testing::Pki(&pkiErr);
  ASSERT_TRUE(pkiErr.empty()) << pkiErr;
  ChdirGuard cwd(pki.clientDir);
  store_.Set("osuri", "os:9200");
  // Only this one key fails. The addresses can still be read, which is what brings Init to the
  // point of asking for the mode.
  store_.Unreachable("ossecuremode");
  EnvGuard secure("OS_SECURE_MODE", "no");  // not consulted: the addresses came from the store
  ASSERT_EQ(RunInit(), nullptr);
  // One read of the addresses and three attempts at the mode. After the third failure Init goes on
  // in secure mode instead of failing, so an unreachable store cannot downgrade the connection to
  // plain HTTP.
  EXPECT_EQ(store_.Asked(),
            (std::vector<std::string>{"osuri", "ossecuremode", "ossecuremode", "ossecuremode"}));
  EXPECT_TRUE(OSConn.StateForTest().config.IsSecure);
  EXPECT_EQ(OSConn.StateForTest().scheme, "https");
}

TEST_F(InitTest, CertificateFailuresLeaveNoClient) {
  // The directory starts out empty, and files are added step by step, so each call of Init gets
  // one step further than the one before.
  const std::string dir = testing::MakeTempDir("varnix-analytics-certs-");
  ChdirGuard cwd(dir);
  if (std::filesystem::exists("/etc/opt/pravik/zelt/certs")) {
    GTEST_SKIP() << "certificates installed under /etc/opt/pravik/zelt would be found";
  }
  store_.Set("osuri", "os:9200");
  store_.Set("ossecuremode", "yes");

  auto err = RunInit();
  ASSERT_NE(err, nullptr);
  // The CA file is the first one missed. The same error is returned and logged with its cause, and
  // a second, general line follows it in the log.
  EXPECT_EQ(err->Error(), "open certs/rootCAs/SSCert.pem: No such file or directory");
  EXPECT_TRUE(logs_.Has("error", "Error while reading CA cert file, " + err->Error() + "\n"));
  EXPECT_TRUE(logs_.Has("error", "Error while initializing http client\n"));
  EXPECT_EQ(OSConn.Client(), nullptr);
  // A failed set-up leaves the scheme empty as well, so it cannot be mistaken for a connection in
  // plain mode.
  EXPECT_TRUE(OSConn.StateForTest().scheme.empty());

  std::string pkiErr;
  const auto& pki = testing::Pki(&pkiErr);
  ASSERT_TRUE(pkiErr.empty()) << pkiErr;
  std::filesystem::create_directories("certs/rootCAs");
  std::filesystem::copy_file(pki.caFile, "certs/rootCAs/SSCert.pem");
  // The CA file is now readable, so the failure moves on to the key pair. The two files exist but
  // hold no PEM data, which gives a loading error rather than a missing file.
  std::ofstream("certs/servercert.pem") << "garbage";
  std::ofstream("certs/serverkey.pem") << "garbage";
  logs_.Clear();
  err = RunInit();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(logs_.CountContaining("error", "Error while loading certificate and key pair, "), 1);
  EXPECT_EQ(OSConn.Client(), nullptr);

  // A later attempt builds the client once the files are right.
  std::filesystem::copy_file(pki.clientCert, "certs/servercert.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(pki.clientKey, "certs/serverkey.pem",
                             std::filesystem::copy_options::overwrite_existing);
  // OSConn has not been reset since the two failures, so this shows that a failed Init leaves
  // nothing behind that blocks a later one.
  ASSERT_EQ(RunInit(), nullptr);
  EXPECT_NE(OSConn.Client(), nullptr);
  EXPECT_EQ(OSConn.StateForTest().scheme, "https");
}

// The function also waits after its last attempt, so an unreachable store costs three full minutes
// of clock time, not two. The call runs on a thread of its own while the test moves the clock.
TEST(GetConfigParamWithRetry, ThreeAttemptsEachFollowedByAWait) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  LogCapture logs;
  {
    StoreValues store;
    store.Unreachable();
    std::pair<std::string, errors::Error> got;
    // The flag is atomic because both threads use it while the call runs. The result itself is a
    // plain variable and is read only after the join.
    std::atomic<bool> done{false};
    std::thread t([&] {
      got = GetConfigParamWithRetry("osuri");
      done = true;
    });
    for (int i = 0; i < 3; ++i) {
      // The thread must already be asleep before the clock moves. If the clock were advanced
      // earlier, the wait would start from the later time and this step would not end it.
      ASSERT_TRUE(clock.WaitForSleepers(1));
      EXPECT_FALSE(done.load());
      EXPECT_EQ(store.Asked().size(), static_cast<size_t>(i + 1));
      // Stops one nanosecond short of the full wait, then adds that nanosecond, which together
      // pins the length at exactly 60 seconds.
      clock.Advance(60s - 1ns);
      EXPECT_FALSE(done.load());  // still inside the wait
      clock.Advance(1ns);
      // The next attempt is made (or, after the third, the call returns).
      while (store.Asked().size() < static_cast<size_t>(i + 2) && !done.load()) {
        // In the first round the loop ends when the second read is seen. In the third it would
        // need a fourth read, which never comes, so there the done flag ends it.
        std::this_thread::yield();
      }
    }
    t.join();
    EXPECT_EQ(got.first, "");
    ASSERT_NE(got.second, nullptr);
    EXPECT_EQ(got.second->Error(), testing::kStoreDown);
    // The log counts the attempts from zero, so the three lines end in "for the 0 time", "for the
    // 1 time" and "for the 2 time".
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(logs.Has("error", std::string(testing::kStoreDown) +
                                        ", retrying in 1m0s for the " + std::to_string(i) +
                                        " time"));
    }
  }
  {
    // Success on the first attempt: no wait.
    StoreValues store;
    store.Set("osuri", "x:1");
    // Called on the test's own thread with nobody to move the clock, so a wait here would hang the
    // test instead of passing unnoticed.
    auto [v, err] = GetConfigParamWithRetry("osuri");
    EXPECT_EQ(v, "x:1");
    EXPECT_EQ(err, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Probing

class ProbeTest : public ::testing::Test {
 protected:
  // The age of the last success is measured on this clock, so a test passes the 60-second window
  // by advancing it. Time limits on the network still run in real time.
  clk::ManualClock clock_;
  clk::ScopedClock scoped_{clock_};
  LogCapture logs_;
  OpenSearch conn_;
};

TEST_F(ProbeTest, EntriesInOrderFirstAnswering200Wins) {
  standin::OpenSearchStandin a, b;
  Started(a);
  Started(b);
  // Only one request is failed, so the first address turns down the first probe and would answer
  // the next one normally. The second half of the test relies on that.
  a.FailNextRequests(1, 503, "{}");
  // The blanks around the entries are deliberate: the chosen host is compared with the bare
  // address, so they have to be trimmed.
  Plain(conn_, "  " + a.HostPort() + " ,  " + b.HostPort() + " ");
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
  EXPECT_EQ(conn_.StateForTest().host, b.HostPort());
  EXPECT_EQ(conn_.StateForTest().health, nullptr);
  // One request at each address shows that a refused probe is not repeated at the same address but
  // moves on to the next.
  ASSERT_EQ(a.RequestLog().size(), 1u);
  ASSERT_EQ(b.RequestLog().size(), 1u);
  for (const auto* s : {&a, &b}) {
    const auto r = s->RequestLog()[0];
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.target, "/");
    EXPECT_FALSE(r.contentType.has_value());  // a probe adds no header
    EXPECT_TRUE(r.body.empty());
  }
  // SetOSURIHost writes no log line.
  EXPECT_TRUE(logs_.Lines().empty());

  // The next probe (outside the window) starts from the first entry again, which now answers.
  clock_.Advance(61s);
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
  EXPECT_EQ(conn_.StateForTest().host, a.HostPort());
  // The second address still has its one request from before, because the first one answered and
  // ended the search.
  EXPECT_EQ(b.RequestLog().size(), 1u);
}

TEST_F(ProbeTest, AnAddressThatNeverAnswersIsGivenUpAfterTheProbeLimit) {
  // The first address takes the connection and holds its answer far longer than a probe may
  // wait; the second answers at once. The exchange limit of the client (300 s) does not apply.
  standin::OpenSearchStandin slow, quick;
  Started(slow);
  Started(quick);
  // The answer is held for six times the probe limit and the check below allows three, so passing
  // means the limit ended the wait, with room for a slow machine. Both are measured in real time,
  // as the manual clock stands still.
  slow.SetDelay(std::chrono::milliseconds(kProbeTimeLimit) * 6);
  Plain(conn_, slow.HostPort() + "," + quick.HostPort());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kProbeTimeLimit * 3);
  EXPECT_EQ(conn_.StateForTest().host, quick.HostPort());
  slow.Stop();  // ends the held answer
}

// The outcome of the last entry alone decides what is wrapped. With a refused address first and a
// 500 last, the earlier connection error is dropped, and a plain bad status has no cause to wrap.
TEST_F(ProbeTest, WhatTheFailedProbeWraps) {
  standin::OpenSearchStandin up;
  Started(up);
  const std::string refused = testing::RefusedHostPort();
  struct Case {
    std::string name;
    std::string uris;
    bool wrapsTransport;  // wraps the last entry's connection error
    bool wrapsBuild;      // wraps the empty entry's build error
  } cases[] = {
      {"refused last", up.HostPort() + "," + refused, true, false},
      {"500 last", refused + "," + up.HostPort(), false, false},
      {"trailing empty entry", up.HostPort() + ",", false, true},
      {"empty list", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so that no remembered success or host from the case before
    // can spare the probe.
    OpenSearch conn;
    Plain(conn, c.uris);
    up.ClearRequestLog();
    // Each case that lists this address sends it one request and so uses up the injected 500. The
    // empty list sends none, and as it comes last the unused failure reaches no other case.
    up.FailNextRequests(1, 500, "{}");
    auto err = conn.SetOSURIHost();
    ASSERT_NE(err, nullptr);
    const auto* e = errors::As<errors::ErrorT>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), errors::ErrOSInitFailed);
    EXPECT_EQ(e->Message(), "Opensearch validate request failed.");
    if (c.wrapsTransport || c.wrapsBuild) {
      ASSERT_EQ(e->OrigErrs().size(), 1u);
      // One comparison covers both kinds: the cause must be a transport error when a connection
      // was refused, and must not be one when the entry was empty and no request could be built.
      EXPECT_EQ(errors::As<TransportError>(e->OrigErrs()[0]) != nullptr, c.wrapsTransport)
          << e->OrigErrs()[0]->Error();
    } else {
      EXPECT_TRUE(e->OrigErrs().empty());
      EXPECT_EQ(err->Error(), "ErrOSInitFailed: Opensearch validate request failed.");
    }
    // An empty entry fails without traffic: only the real address saw a request.
    EXPECT_EQ(up.RequestLog().size(), c.uris.empty() ? 0u : 1u);
    const auto state = conn.StateForTest();
    // The connection keeps the very error it returned, so its health can be read later without
    // another probe.
    EXPECT_EQ(state.health, err);
    EXPECT_FALSE(state.lastSuccess.has_value());
  }
}

// The window is open at its end: 10 s and 59 s after the probe the answer comes from memory, at
// exactly 60 s a new probe is sent. That probe starts the window again, so the two steps of 30 s
// further down reach its end once more.
TEST_F(ProbeTest, FreshnessWindowSparesProbes) {
  standin::OpenSearchStandin s;
  Started(s);
  Plain(conn_, s.HostPort());
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
  EXPECT_EQ(s.RequestLog().size(), 1u);
  clock_.Advance(10s);
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);  // 10 s later: from memory
  clock_.Advance(49s);
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);  // 59 s after the probe: still from memory
  EXPECT_EQ(s.RequestLog().size(), 1u);
  clock_.Advance(1s);
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);  // 60 s: probes again
  EXPECT_EQ(s.RequestLog().size(), 2u);

  // A cluster that stops answering inside the window is not noticed by the probe ...
  s.StopListener();
  clock_.Advance(30s);
  EXPECT_EQ(conn_.SetOSURIHost(), nullptr);
  // ... but once the window has passed the probe fails, and the host chosen before stays.
  clock_.Advance(30s);
  auto err = conn_.SetOSURIHost();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(conn_.StateForTest().host, s.HostPort());
  // The listener comes back on the address the connection already has, so the configuration need
  // not change.
  ASSERT_EQ(s.RestartListener(), nullptr);
  // No clock step is needed: the last success is already 60 s old, so this call probes again and
  // now finds an answer.
  EXPECT_EQ(conn_.SetOSURIHost(), nullptr);
}

// Follows the age of the last success through a series of exchanges. A 404 proves that the cluster
// answers, but it does not count as a success and leaves the window where the last probe or 2xx
// answer put it.
TEST_F(ProbeTest, OnlySuccessfulAnswersRefreshTheWindow) {
  standin::OpenSearchStandin s;
  Started(s);
  Plain(conn_, s.HostPort());
  OSGetRequest missing{"idx", "nope"};
  auto [body, err] = conn_.Exec(missing);  // probe, then a 404
  ASSERT_TRUE(IsStatus(err, 404));
  EXPECT_EQ(Methods(s), (std::vector<std::string>{"HEAD /", "GET /idx/_doc/nope"}));

  // 404s for more than 60 seconds: the next exchange probes first.
  clock_.Advance(40s);
  EXPECT_TRUE(IsStatus(conn_.Exec(missing).second, 404));
  // The time is now 40 + 21 = 61 s after the probe. Had the 404 at 40 s counted, the age would be
  // only 21 s and the log below would show no HEAD.
  clock_.Advance(21s);
  s.ClearRequestLog();
  EXPECT_TRUE(IsStatus(conn_.Exec(missing).second, 404));
  EXPECT_EQ(Methods(s), (std::vector<std::string>{"HEAD /", "GET /idx/_doc/nope"}));

  // A 2xx answer 50 s after the probe keeps the next exchange, 100 s after the probe, from
  // probing.
  clock_.Advance(50s);
  OSIndexCreateRequest create{"idx", "{}"};
  ASSERT_EQ(conn_.Exec(create).second, nullptr);
  clock_.Advance(50s);
  // Cleared so that the log holds the last exchange alone: 50 s after the index was created, a
  // lone GET means no probe went before it.
  s.ClearRequestLog();
  EXPECT_TRUE(IsStatus(conn_.Exec(missing).second, 404));
  EXPECT_EQ(Methods(s), (std::vector<std::string>{"GET /idx/_doc/nope"}));
}

TEST_F(ProbeTest, AnAnswerArrivingAfterAFailedProbeLeavesTheConnectionHealthy) {
  standin::OpenSearchStandin s;
  Started(s);
  Plain(conn_, s.HostPort());
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
  // A slow exchange is on its way to the chosen host ...
  s.SetDelay(1500ms);
  std::pair<std::string, errors::Error> slow;
  // This exchange runs on another thread because its answer is held back in real time, while the
  // test moves the manual clock and makes the probe fail.
  std::thread exchange([&] { slow = conn_.Exec(WireRequest{"PUT", "idx", "{}", {}}); });
  // The two requests are the first probe and the PUT. Once both are logged the PUT has left for
  // the old host, so changing the addresses below cannot redirect it.
  ASSERT_TRUE(s.WaitForRequests(2, 10s));
  // ... when the window passes and the next probe finds no address answering.
  clock_.Advance(61s);
  Plain(conn_, testing::RefusedHostPort());
  ASSERT_NE(conn_.SetOSURIHost(), nullptr);
  ASSERT_NE(conn_.StateForTest().health, nullptr);
  // The result of the slow exchange is written by the other thread and must not be read before
  // this join.
  exchange.join();
  ASSERT_EQ(slow.second, nullptr) << errors::Text(slow.second);

  // The answer came after the probe: the cluster is healthy, from memory, without a probe.
  EXPECT_EQ(conn_.StateForTest().health, nullptr);
  // The configured address still refuses connections, so a probe would fail here. Success
  // therefore proves that the late answer opened a new window at the current clock time.
  EXPECT_EQ(conn_.SetOSURIHost(), nullptr);
  EXPECT_EQ(conn_.StateForTest().host, s.HostPort());
  s.ClearFaults();
}

// ---------------------------------------------------------------------------------------------
// Exec and Send

class ExecTest : public ::testing::Test {
 protected:
  // Nothing is probed here, so the first exchange of a test sends its HEAD first, unless the test
  // has called SetOSURIHost itself. Tests that count or index the logged requests must allow for
  // that.
  void SetUp() override {
    Started(os_);
    Plain(conn_, os_.HostPort());
  }
  standin::OpenSearchStandin os_;
  LogCapture logs_;
  OpenSearch conn_;
};

// A request with a path and method of the test's choosing.
class RawRequest : public OSRequest {
 public:
  RawRequest(std::string method, std::string path, std::string body = {})
      : method_(std::move(method)), path_(std::move(path)), body_(std::move(body)) {}
  // Counts its calls because building a body may be costly or have effects. The tests expect
  // exactly one call for an exchange, whether it succeeds or fails.
  std::string Body() override {
    ++bodyCalls;
    return body_;
  }
  std::string Method() const override { return method_; }
  std::string Path() const override { return path_; }
  int bodyCalls = 0;

 private:
  std::string method_, path_, body_;
};

TEST_F(ExecTest, OutcomesByStatus) {
  struct Case {
    int status;  // injected; 0 = the stand-in's own answer
    std::string body;
    bool ok;
    std::string level;  // of the "%s, response: %s" line; empty for success
  } cases[] = {
      {200, R"({"acknowledged":true})", true, ""},
      {201, R"({"result":"created"})", true, ""},
      {299, "{}", true, ""},
      {404, R"({"found":false})", false, "debug"},
      {409, R"({"error":"conflict"})", false, "error"},
      {400, R"({"error":"bad"})", false, "error"},
      {500, "{}", false, "error"},
      {599, "{}", false, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    logs_.Clear();
    // The path prefix keeps the injected answer away from the probe, which asks for "/". Without
    // it the first case would spend its answer on the HEAD.
    os_.FailNextRequests(1, c.status, c.body, "/some_index");
    RawRequest r("GET", "some_index");
    auto [body, err] = conn_.Exec(r);
    // The body is handed back along with the error as well, so a caller can read what the cluster
    // said about a refused request.
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(r.bodyCalls, 1);
    if (c.ok) {
      EXPECT_EQ(err, nullptr);
      EXPECT_TRUE(logs_.Has("debug", "Response From Open Search : " + c.body));
      continue;
    }
    ASSERT_TRUE(IsStatus(err, c.status)) << errors::Text(err);
    // A missing document is an ordinary answer, so 404 is logged at debug level, while the other
    // failing statuses are logged as errors. The next check makes sure that no 404 also turns up
    // among the errors.
    EXPECT_EQ(logs_.Count(c.level, err->Error() + ", response: " + c.body), 1);
    EXPECT_EQ(logs_.CountContaining("error", "response: "), c.level == "error" ? 1 : 0);
  }
}

TEST_F(ExecTest, RequestLinesAndContentType) {
  struct Case {
    // Only the path that is exactly "_bulk" gets the newline-delimited type. "my_bulk" and
    // "_bulk_x" guard against a test on the beginning or the end of the path.
    std::string method, path, body, contentType;
  } cases[] = {
      {"POST", "_bulk", "{\"create\":{\"_index\":\"i\",\"_id\":\"1\"}}\n{}\n",
       "application/x-ndjson"},
      {"POST", "my_bulk", "{}", "application/json"},
      {"PUT", "_bulk_x", "{}", "application/json"},
      {"GET", "idx/_doc/1", "", "application/json"},
      {"HEAD", "idx", "", "application/json"},
      {"DELETE", "idx", "", "application/json"},
  };
  // Each case as a request kind and as a request value.
  for (const auto& [c, asValue] : [&] {
         // Each of the six cases appears twice, once for each way of passing a request, which
         // gives twelve runs. The vector is returned by value and so lives as long as the loop
         // over it.
         std::vector<std::pair<Case, bool>> both;
         for (const auto& c : cases) both.insert(both.end(), {{c, false}, {c, true}});
         return both;
       }()) {
    SCOPED_TRACE(c.method + " " + c.path + (asValue ? " (value)" : ""));
    os_.ClearRequestLog();
    logs_.Clear();
    RawRequest r(c.method, c.path, c.body);
    // What matters here is what reached the stand-in.
    if (asValue) {
      (void)conn_.Exec(WireRequest{c.method, c.path, c.body, {}});
    } else {
      (void)conn_.Exec(r);
    }
    const auto log = os_.RequestLog();
    ASSERT_FALSE(log.empty());
    // The last entry is taken because in the first run the log also holds the probe, which comes
    // before the request.
    const auto& got = log.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/" + c.path);
    EXPECT_EQ(got.contentType, c.contentType);
    EXPECT_EQ(got.body, c.body);
    const std::string url = "http://" + os_.HostPort() + "/" + c.path;
    EXPECT_TRUE(logs_.Has("debug", "Open search request to handle : " + url));
    EXPECT_TRUE(logs_.Has("debug", "Request method type : " + c.method));
    EXPECT_TRUE(logs_.Has("debug", "Request body : " + c.body));
    EXPECT_EQ(logs_.CountContaining("debug", "Final request is "), 1);
  }
}

// A slash in a document id must be escaped in the URL, or it would split the path: "dir/7" is sent
// as "dir%2F7" and stored under its original id.
TEST_F(ExecTest, DocumentsGoThroughTheDocumentApi) {
  OSInsertRequest insert{"reporting_cache", "dir/7", R"({"Type":"dir","FullPath":"/a"})"};
  ASSERT_EQ(conn_.Send(insert), nullptr);
  EXPECT_EQ(os_.GetDocument("reporting_cache", "dir/7"), R"({"Type":"dir","FullPath":"/a"})");
  OSGetRequest get{"reporting_cache", "dir/7"};
  auto [body, err] = conn_.Exec(get);
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(body.find(R"("_source":{"Type":"dir","FullPath":"/a"})"), std::string::npos) << body;
  // There is no document f1 yet, so the upsert has nothing to update and stores the document as a
  // whole.
  OSUpsertRequest upsert{"reporting_fileinfo", "f1", R"({"size":3})", R"(["size"])"};
  ASSERT_EQ(conn_.Send(upsert), nullptr);
  EXPECT_EQ(os_.GetDocument("reporting_fileinfo", "f1"), R"({"size":3})");
  const auto log = os_.RequestLog();
  // The size is asserted before indexing. Entry 0 is the probe, so the insert, the get and the
  // upsert are entries 1 to 3.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[1].target, "/reporting_cache/_doc/dir%2F7");
  EXPECT_EQ(log[2].target, "/reporting_cache/_doc/dir%2F7");
  EXPECT_EQ(log[3].target, "/reporting_fileinfo/_update/f1");
}

TEST_F(ExecTest, EmptyDocumentIdIsRefusedWithoutTraffic) {
  OSInsertRequest insert{"reporting_cache", "", "{}"};
  OSGetRequest get{"reporting_cache", ""};
  // Pointers to the base class let both kinds of request go through the same checks.
  for (OSRequest* r : std::initializer_list<OSRequest*>{&insert, &get}) {
    logs_.Clear();
    auto [body, err] = conn_.Exec(*r);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(logs_.Count("error",
                          "Error while creating request to opensearch...  " + err->Error() + " "),
              1);
  }
  // The log lacks even the HEAD of a probe, so the refusal comes before any address is contacted.
  EXPECT_TRUE(os_.RequestLog().empty());
}

TEST_F(ExecTest, FailuresWithoutAnAnswer) {
  {
    SCOPED_TRACE("no healthy address");
    // A connection of its own, so that the failed probe does not touch the state of conn_ used in
    // the next blocks.
    OpenSearch conn;
    Plain(conn, testing::RefusedHostPort());
    OSIndexExistsRequest r{"idx"};
    auto [body, err] = conn.Exec(r);
    ASSERT_NE(err, nullptr);
    // The type tells the two failures apart: no usable address gives the coded error of the probe,
    // while a failed exchange gives a TransportError.
    EXPECT_NE(errors::As<errors::ErrorT>(err), nullptr);
    EXPECT_EQ(logs_.Count("error", "Unable to get opensearch host URI: " + err->Error()), 1);
  }
  {
    SCOPED_TRACE("the chosen host stops answering inside the window");
    // The host must be chosen while the listener is up. The exchange below then takes it from
    // memory without a probe, so the failure comes from the exchange itself.
    ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
    os_.StopListener();
    RawRequest r("POST", "_bulk", "x\n");
    auto [body, err] = conn_.Exec(r);
    ASSERT_NE(errors::As<TransportError>(err), nullptr) << errors::Text(err);
    // The body was built once, so the connection does not try the request again by itself after a
    // transport failure.
    EXPECT_EQ(r.bodyCalls, 1);
    EXPECT_EQ(logs_.Count("error", "Request to open search failed...  " + err->Error() + " "), 1);
    ASSERT_EQ(os_.RestartListener(), nullptr);
  }
  {
    SCOPED_TRACE("connection closed without an answer");
    // The prefix limits the dropped connection to this request, so a probe sent before it would
    // still be answered.
    os_.DropNextConnections(1, "/idx");
    RawRequest r("GET", "idx");
    auto [body, err] = conn_.Exec(r);
    EXPECT_NE(errors::As<TransportError>(err), nullptr) << errors::Text(err);
  }
}

TEST_F(ExecTest, BodyCutShortReturnsWhatWasRead) {
  // The head promises 100 bytes, 7 arrive.
  testing::RawServer raw(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"a\":1}");
  // The connection is pointed at the raw server, whose fixed answer breaks off after 7 of the
  // promised 100 bytes.
  OpenSearch conn;
  Plain(conn, raw.HostPort());
  RawRequest r("GET", "idx");
  // The probe is answered the same way: a cut body on a HEAD does not matter.
  auto [body, err] = conn.Exec(r);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::As<TransportError>(err), nullptr);
  // The part that did arrive is returned next to the error, so a caller must check the error
  // before it uses the body.
  EXPECT_EQ(body, "{\"a\":1}");
  EXPECT_EQ(logs_.Count("error", "Error occurred while reading open search response..." +
                                     err->Error() + " "),
            1);
  EXPECT_TRUE(conn.StateForTest().lastSuccess.has_value());  // from the probe only
}

TEST_F(ExecTest, ExchangeTimeLimit) {
  // The limit covers the whole exchange; shortened here by building a client with a small one.
  HttpClientOptions options;
  options.timeout = 200ms;
  HttpClient client(options);
  os_.SetDelay(3s);
  const auto start = std::chrono::steady_clock::now();
  // The client is used directly, without a connection, so no probe takes part and the time
  // measured belongs to this one exchange.
  HttpExchange ex = Exchange(client, "GET", os_.Url() + "/idx", "application/json");
  EXPECT_EQ(ex.failure, HttpFailure::kTransport);
  EXPECT_NE(errors::As<TransportError>(ex.err), nullptr);
  // The bound lies below the 3 s for which the answer is held, so passing shows that the limit
  // ended the exchange, and well above 200 ms to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  os_.ClearFaults();
}

TEST_F(ExecTest, RequestTimeLimitReplacesTheClientLimit) {
  // The probe has to come before the delay is set; otherwise its HEAD would be held as well and
  // the request under test might never be sent.
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
  os_.SetDelay(3s);
  // The client allows 300 s; the request's own limit ends the exchange first.
  auto [body, err] = conn_.Exec(WireRequest{"GET", "idx", {}, 200ms});
  // The last member of the WireRequest is its own limit, 200 ms here. Where it is left empty, as
  // in the other tests, the limit of the client applies.
  EXPECT_NE(errors::As<TransportError>(err), nullptr) << errors::Text(err);
  os_.ClearFaults();
}

TEST_F(ExecTest, AStopCutsTheExchangeShort) {
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
  os_.SetDelay(60s);  // the store holds every answer for a minute
  struct Case {
    std::string name;
    bool requestedBefore;  // else while the exchange waits for its answer
  } cases[] = {{"requested during the exchange", false}, {"requested before it", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.ClearRequestLog();
    logs_.Clear();
    // A stop once requested cannot be taken back, so each case needs a source of its own.
    std::stop_source stop;
    OSGetRequest get{"idx", "doc"};
    get.Stop = stop.get_token();
    if (c.requestedBefore) stop.request_stop();
    // Declared before the thread, so the thread is joined before the promise it writes to is
    // destroyed. The future allows a wait with a limit, which a join does not.
    std::promise<errors::Error> done;
    std::jthread exchange([&] { done.set_value(conn_.Exec(get).second); });
    auto fut = done.get_future();
    if (!c.requestedBefore) {
      // The log was cleared and the host is in memory, so the first request seen is the exchange
      // itself. Only then is the stop certain to arrive while the answer is awaited.
      ASSERT_TRUE(os_.WaitForRequests(1, 10s));
      stop.request_stop();
    }
    // Five seconds against an answer held for sixty: only the stop can have ended the exchange in
    // that time.
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    const errors::Error err = fut.get();
    ASSERT_NE(errors::As<TransportError>(err), nullptr) << errors::Text(err);
    EXPECT_EQ(
        err->Error(),
        "GET \"" + os_.Url() + "/idx/_doc/doc\": exchange cut short because its owner is stopping");
    EXPECT_EQ(logs_.Count("error", "Request to open search failed...  " + err->Error() + " "), 1);
    // A stop requested beforehand keeps the request from being sent at all, yet gives the same
    // error text as one that cuts a running exchange short.
    EXPECT_EQ(os_.RequestLog().size(), c.requestedBefore ? 0u : 1u);
  }
  os_.ClearFaults();
}

TEST_F(ExecTest, ADeadlineBecomesTheExchangeLimit) {
  ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
  os_.SetDelay(3s);
  OSUpsertRequest upsert{"idx", "doc", R"({"a":1})"};
  // The deadline is a point in time on the current monotonic clock, unlike the limit of a
  // WireRequest, which is a duration. This fixture installs no manual clock, so the 200 ms pass in
  // real time.
  upsert.Deadline = clk::Current().MonoNow() + 200ms;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_NE(errors::As<TransportError>(conn_.Send(upsert)), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
  os_.ClearFaults();
}

TEST_F(ExecTest, AVersionedInsertIsRefusedWith409UnlessItIsNewer) {
  // Writes the same document id each time with the given version, so that each call competes with
  // what the calls before it have stored.
  auto Insert = [&](uint64_t version, const std::string& doc) {
    OSInsertRequest r{"reporting_cache", "chunk/1", doc};
    r.Version = version;
    return conn_.Send(r);
  };
  ASSERT_EQ(Insert(5, R"({"v":5})"), nullptr);
  const auto first = os_.RequestLog().back();
  EXPECT_EQ(first.method, "POST");
  // With external versioning the cluster stores a write only if its version is greater than the
  // stored one, so the check and the write are one step on its side.
  EXPECT_EQ(first.target, "/reporting_cache/_doc/chunk%2F1?version=5&version_type=external");
  EXPECT_EQ(first.body, R"({"v":5})");
  // The order of the cases matters. With 5 stored, another 5 and a 4 are refused and 7 is stored;
  // the 6 that follows is then refused although it is newer than the first document.
  struct Case {
    uint64_t version;
    bool stored;
  } cases[] = {{5, false}, {4, false}, {7, true}, {6, false}};
  // Holds the document that should be stored at this point, so each refused write is also checked
  // to have changed nothing.
  std::string kept = R"({"v":5})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string doc = R"({"v":)" + std::to_string(c.version) + "}";
    const errors::Error err = Insert(c.version, doc);
    if (c.stored) {
      EXPECT_EQ(err, nullptr) << errors::Text(err);
      kept = doc;
    } else {
      // The caller tells an outdated write from any other failure.
      EXPECT_TRUE(IsStatus(err, 409)) << errors::Text(err);
    }
    EXPECT_EQ(os_.GetDocument("reporting_cache", "chunk/1"), kept);
  }
}

// An answer body beyond the limit ends the exchange as a transport failure (which the bulk
// batcher retries), without holding what arrived; up to the limit it is read. The limit is
// shortened here by building a client with a small one.
TEST(HttpClientTest, AnswerBodyLimit) {
  // Pins the default at 100 MiB, which is 104857600 bytes, since the cases below run with a limit
  // of 1000.
  EXPECT_EQ(HttpClientOptions{}.maxBody, size_t{100} * 1024 * 1024);
  HttpClientOptions options;
  options.maxBody = 1000;
  HttpClient client(options);
  // A chunked answer does not announce its total size, so the client can notice the excess only
  // while the data arrives. The sized form covers the answer that declares its length up front.
  auto chunked = [](size_t n) {
    char size[16];
    // Chunk sizes are written in hexadecimal: 1000 becomes 3e8 and 1001 becomes 3e9.
    std::snprintf(size, sizeof size, "%zx", n);
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
           std::string(n, 'a') + "\r\n0\r\n\r\n";
  };
  auto sized = [](size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'a');
  };
  struct Case {
    std::string name;
    std::string answer;
    bool ok;
  };
  const Case cases[] = {
      {"sized at the limit", sized(1000), true},
      {"sized beyond it", sized(1001), false},
      {"chunked at the limit", chunked(1000), true},
      {"chunked beyond it", chunked(1001), false},
      {"error status beyond it",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'e'),
       false},
  };
  // One client serves all the cases, so a refused answer must not spoil the exchange that follows
  // it.
  for (const auto& c : cases) {
    testing::RawServer raw(c.answer);
    HttpExchange ex = Exchange(client, "GET", "http://" + raw.HostPort() + "/idx");
    if (c.ok) {
      EXPECT_EQ(ex.failure, HttpFailure::kNone) << c.name << errors::Text(ex.err);
      EXPECT_EQ(ex.body.size(), 1000u) << c.name;
      continue;
    }
    // The failure is counted as one of reading, whatever the status was: the 500 with an oversized
    // body ends here as well and not as an error status.
    EXPECT_EQ(ex.failure, HttpFailure::kRead) << c.name;
    ASSERT_NE(errors::As<TransportError>(ex.err), nullptr) << c.name;
    EXPECT_NE(errors::Text(ex.err).find("answer body larger than 1000 bytes"), std::string::npos)
        << c.name << ": " << errors::Text(ex.err);
    // Unlike a body that was cut short, which is returned as far as it was read, nothing of an
    // oversized one is kept.
    EXPECT_TRUE(ex.body.empty()) << c.name;
  }
}

// The curves given to the client are the key-exchange groups it offers: a TLS server of the
// test's own reports what the client offered and what was agreed.
TEST(HttpClientTest, OffersTheGivenCurves) {
  std::string pkiErr;
  const auto& pki = testing::Pki(&pkiErr);
  if (!pkiErr.empty()) GTEST_SKIP() << pkiErr;
  std::string caPem;
  {
    std::ifstream in(pki.caFile);
    caPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  tlscipher::SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverCtx.get(), pki.serverCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx.get(), pki.serverKey.c_str(), SSL_FILETYPE_PEM),
            1);
  struct Case {
    std::string curves;
    std::vector<int> offered;
  };
  // The order of the names counts as much as the set, because the list is compared in the order in
  // which the client offers it.
  const Case cases[] = {
      {"P-384:X25519", {NID_secp384r1, NID_X25519}},
      {"P-521", {NID_secp521r1}},
  };
  for (const auto& c : cases) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one. It is read back with getsockname after the
    // bind and goes into the URL of the client.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket listens before the thread starts and before the client connects, so the
    // connection is queued even if accept has not been reached yet.
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // Both values are written by the server thread and may be read only after the join below.
    std::vector<int> offered;
    int agreed = 0;
    std::thread server([&] {
      const int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(serverCtx.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        // Called with a null pointer the function only returns the number of groups the client
        // offered; the second call fills the vector, which must have that size by then.
        offered.resize(static_cast<size_t>(SSL_get1_groups(ssl, nullptr)));
        SSL_get1_groups(ssl, offered.data());
        agreed = SSL_get_negotiated_group(ssl);
        // The request is read before the answer goes out, and its content does not matter.
        char buf[4096];
        (void)!SSL_read(ssl, buf, sizeof buf);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      // Freeing the SSL object leaves the descriptor open, because SSL_set_fd does not take
      // ownership of it, so it is closed separately.
      SSL_free(ssl);
      ::close(fd);
    });
    HttpClientOptions options;
    options.secure = true;
    options.caPem = caPem;
    options.certFile = pki.clientCert;
    options.keyFile = pki.clientKey;
    options.curves = c.curves;
    HttpClient client(options);
    HttpExchange ex =
        Exchange(client, "GET", "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    server.join();
    ::close(lfd);
    EXPECT_EQ(ex.failure, HttpFailure::kNone) << c.curves << ": " << errors::Text(ex.err);
    EXPECT_EQ(offered, c.offered) << c.curves;
    // The server sets no preference of its own, so the first curve the client names is the one
    // agreed: for "P-384:X25519" that is secp384r1.
    EXPECT_EQ(agreed, c.offered[0]) << c.curves;
  }
}

// A 2xx status is not enough for Send: it also decodes the body and turns an error object found
// there into an error. The count of failed shards comes from the "_shards" part, and without that
// part the text says 0.
TEST_F(ExecTest, SendOutcomes) {
  const std::string osErr =
      R"({"root_cause":[{"type":"t1","reason":"r1"}],"type":"t2","reason":"r2"})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // error text; "" = none, "*json" = a decoding error, "*status" = Exec's
  } cases[] = {
      {"document answer", 200, R"({"_index":"i","_id":"1","result":"created"})", ""},
      {"only an error object", 200, R"({"error":)" + osErr + "}",
       "ES Send Failed on 0 shard(s)\nES Send Failed  : {RootCause:[{Type:t1 Reason:r1}] "
       "Type:t2 Reason:r2} "},
      {"error with failed shards", 201,
       R"({"_shards":{"total":3,"successful":1,"failed":2},"error":)" + osErr + "}",
       "ES Send Failed on 2 shard(s)\nES Send Failed  : {RootCause:[{Type:t1 Reason:r1}] "
       "Type:t2 Reason:r2} "},
      {"not json", 200, "<html>", "*json"},
      {"error status", 503, R"({"error":"x"})", "*status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix matches the document path of index "i" and not the probe's "/", so the injected
    // answer reaches the insert.
    os_.FailNextRequests(1, c.status, c.body, "/i/");
    OSInsertRequest r{"i", "1", "{}"};
    auto err = conn_.Send(r);
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr) << errors::Text(err);
    } else if (c.want == "*json") {
      ASSERT_NE(err, nullptr);
      // Only the beginning is compared, which is enough to tell a decoding error from the others
      // without fixing its wording.
      EXPECT_TRUE(err->Error().starts_with("json: ")) << err->Error();
    } else if (c.want == "*status") {
      // With an error status Send gives back the status error of the exchange; the "error" member
      // in the body does not change its kind.
      EXPECT_TRUE(IsStatus(err, c.status)) << errors::Text(err);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error(), c.want);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Secure mode

class SecureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // The pointer only borrows the key material. It is used by the helpers below, so the assertion
    // that follows must stop the test if the files could not be made.
    pki_ = &testing::Pki(&err);
    ASSERT_TRUE(err.empty()) << err;
  }
  standin::StandinOptions Tls(bool otherName = false) const {
    standin::StandinOptions o;
    o.certFile = otherName ? pki_->otherNameCert : pki_->serverCert;
    o.keyFile = otherName ? pki_->otherNameKey : pki_->serverKey;
    o.clientCaFile = pki_->caFile;
    return o;
  }
  // The CA bundle is passed as text, the certificate and key as file paths. Each call returns a
  // complete working set, which a test can then spoil in one place.
  HttpClientOptions ClientOptions() const {
    HttpClientOptions o;
    o.secure = true;
    std::ifstream in(pki_->caFile);
    // The empty braces make a default iterator, which marks the end of the stream, so the whole
    // file is read.
    o.caPem.assign(std::istreambuf_iterator<char>(in), {});
    o.certFile = pki_->clientCert;
    o.keyFile = pki_->clientKey;
    return o;
  }
  const testing::TestPki* pki_ = nullptr;
  LogCapture logs_;
};

TEST_F(SecureTest, MutualTlsThroughTheConnection) {
  standin::OpenSearchStandin os(Tls());
  Started(os);
  // initClient finds its certificates relative to the working directory, so this has to come
  // before the loop.
  ChdirGuard cwd(pki_->clientDir);
  // A proxy named in the environment is not used in secure mode.
  EnvGuard proxy("https_proxy", "http://" + testing::RefusedHostPort());
  // The proxy address refuses connections, so an exchange that went through it would fail rather
  // than pass unnoticed.
  EnvGuard proxyUpper("HTTPS_PROXY", "http://" + testing::RefusedHostPort());
  EnvGuard all("ALL_PROXY", "http://" + testing::RefusedHostPort());
  // An exception list in the environment could cover the loopback address and hide a client that
  // does use the proxy, so both spellings are removed.
  EnvGuard noProxy("NO_PROXY", std::nullopt);
  EnvGuard noProxyLower("no_proxy", std::nullopt);
  int n = 0;
  // The IP address and the host name are both tried because the server certificate has to match
  // either form.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ++n;
    OpenSearch conn;
    conn.SetConfig({host + ":" + std::to_string(os.Port()), true});
    ASSERT_EQ(conn.initClient(), nullptr);
    EXPECT_EQ(conn.StateForTest().scheme, "https");
    // Each host creates an index of its own, so the second creation does not meet an existing one
    // and the checks at the end show that both requests arrived.
    OSIndexCreateRequest create{"secure_" + std::to_string(n), "{}"};
    auto [body, err] = conn.Exec(create);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
  }
  EXPECT_TRUE(os.HasIndex("secure_1"));
  EXPECT_TRUE(os.HasIndex("secure_2"));
}

TEST_F(SecureTest, RefusedHandshakes) {
  standin::OpenSearchStandin os(Tls());
  Started(os);
  standin::OpenSearchStandin wrongName(Tls(/*otherName=*/true));
  Started(wrongName);
  // Each case departs from the working set-up in one respect. The control case proves that the
  // set-up works, without which the refusals could all come from broken test certificates.
  struct Case {
    std::string name;
    std::function<void(HttpClientOptions&)> change;
    std::string url;
  } cases[] = {
      {"control: everything right", [](HttpClientOptions&) {}, os.Url()},
      {"no client certificate",
       [](HttpClientOptions& o) {
         o.certFile.clear();
         o.keyFile.clear();
       },
       os.Url()},
      {"server signed by a CA we do not trust",
       [this](HttpClientOptions& o) {
         std::ifstream in(pki_->strangerCaFile);
         o.caPem.assign(std::istreambuf_iterator<char>(in), {});
       },
       os.Url()},
      {"no usable certificate in the bundle", [](HttpClientOptions& o) { o.caPem = "junk\n"; },
       os.Url()},
      {"server certificate for another name", [](HttpClientOptions&) {}, wrongName.Url()},
      {"plain HTTP client against TLS", [](HttpClientOptions& o) { o.secure = false; },
       "http://" + os.HostPort()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that what one case spoils does not reach the next.
    HttpClientOptions o = ClientOptions();
    c.change(o);
    HttpClient client(o);
    HttpExchange ex = Exchange(client, "HEAD", c.url);
    if (c.name.starts_with("control")) {
      EXPECT_EQ(ex.failure, HttpFailure::kNone) << errors::Text(ex.err);
      EXPECT_EQ(ex.status, 200);
    } else {
      // Only the fact of a failure is checked, not its kind. The status is printed in case the
      // server did answer after all.
      EXPECT_NE(ex.failure, HttpFailure::kNone) << ex.status;
    }
  }
}

}  // namespace
}  // namespace varnix::analytics
