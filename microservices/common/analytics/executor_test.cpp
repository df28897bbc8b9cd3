// The store side's event loop against the OpenSearch stand-in over real HTTP: exchanges in flight
// at once and their bound, how an exchange ends (answer, limit, stop, bad URL), sleeps on a
// manual clock, Stop with work pending, posting from callbacks and connections kept open; then
// the connection's exchanges on the loop, told against their blocking forms, in plain and secure
// mode.
#include "microservices/common/analytics/executor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/analytics/indexRequests.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix::analytics {
namespace {

using namespace std::chrono_literals;

standin::OpenSearchStandin& Started(standin::OpenSearchStandin& s) {
  auto err = s.Start();
  EXPECT_EQ(err, nullptr) << errors::Text(err);
  return s;
}

// What callbacks reported, in the order they ran, from whatever thread.
template <class T>
class Recorder {
 public:
  void Add(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Waits (in real time: callbacks come from the loop's thread) until `n` were reported.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

HttpRequest Get(const std::string& url, std::stop_token stop = {}) {
  return HttpRequest{"GET", url, "application/json", {}, std::nullopt, std::move(stop)};
}

// The index of the request for /idx/_doc/<i> in the stand-in's log.
std::vector<size_t> ArrivalOrder(const standin::OpenSearchStandin& s, size_t n) {
  std::vector<size_t> pos(n, SIZE_MAX);
  const auto log = s.RequestLog();
  for (size_t at = 0; at < log.size(); ++at) {
    const std::string prefix = "/idx/_doc/";
    if (!log[at].path.starts_with(prefix)) continue;
    const size_t i = std::stoul(log[at].path.substr(prefix.size()));
    if (i < n) pos[i] = at;
  }
  return pos;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { Started(os_); }
  std::string DocUrl(size_t i) const { return os_.Url() + "/idx/_doc/" + std::to_string(i); }

  standin::OpenSearchStandin os_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>(HttpClientOptions{});
};

TEST_F(ExecutorTest, ManyExchangesTravelAtOnce) {
  // The stand-in holds every answer until told otherwise: all of them reaching it before any
  // was answered shows them in flight together on the one loop thread.
  constexpr size_t kCount = 32;
  os_.SetDelay(60s);
  Executor exec;
  exec.Start();
  Recorder<HttpExchange> done;
  std::atomic<int> offLoop{0};
  for (size_t i = 0; i < kCount; ++i) {
    exec.Transfer(client_, Get(DocUrl(i)), [&](HttpExchange ex) {
      if (!exec.OnLoop()) ++offLoop;
      done.Add(std::move(ex));
    });
  }
  ASSERT_TRUE(os_.WaitForRequests(kCount, 20s)) << os_.RequestLog().size();
  EXPECT_EQ(done.Size(), 0u);
  os_.ClearFaults();
  ASSERT_TRUE(done.WaitFor(kCount));
  for (const auto& ex : done.Items()) {
    EXPECT_EQ(ex.failure, HttpFailure::kNone) << errors::Text(ex.err);
    EXPECT_EQ(ex.status, 404);  // no such index
    EXPECT_NE(ex.body.find("index_not_found_exception"), std::string::npos) << ex.body;
  }
  EXPECT_EQ(offLoop.load(), 0);
}

TEST_F(ExecutorTest, AtMostMaxTransfersTravelAndTheRestStartInOrder) {
  constexpr size_t kCount = 12;
  os_.SetDelay(60s);
  Executor exec(2);
  exec.Start();
  Recorder<int> done;
  // Checked in every callback: the requests that reached the stand-in never run more than one
  // ahead of the answers delivered (two travel; the one whose answer is being delivered has left
  // the multi handle, and nothing starts until the loop's next round).
  std::atomic<size_t> overrun{0};
  for (size_t i = 0; i < kCount; ++i) {
    exec.Transfer(client_, Get(DocUrl(i)), [&, i](HttpExchange ex) {
      const size_t delivered = done.Size() + 1;
      const size_t arrived = os_.RequestLog().size();
      if (arrived > delivered + 1) overrun = std::max(overrun.load(), arrived);
      done.Add(ex.failure == HttpFailure::kNone ? ex.status : -static_cast<int>(i));
    });
  }
  ASSERT_TRUE(os_.WaitForRequests(2, 20s));
  EXPECT_FALSE(os_.WaitForRequests(3, 300ms));  // the third waits for a free place
  {
    const auto pos = ArrivalOrder(os_, kCount);
    EXPECT_LT(pos[0], 2u);
    EXPECT_LT(pos[1], 2u);
  }
  os_.ClearFaults();
  ASSERT_TRUE(done.WaitFor(kCount));
  EXPECT_EQ(done.Items(), std::vector<int>(kCount, 404));
  EXPECT_EQ(overrun.load(), 0u);
  // Started in the order handed over. When exchange k starts, every earlier one has started
  // and at most one of them still travels (the other place is k's), so at most one earlier
  // exchange can reach the stand-in after k. Arrival order itself may differ from start order:
  // an exchange on a fresh connection can be overtaken by a later one on a kept connection.
  const auto pos = ArrivalOrder(os_, kCount);
  for (size_t k = 0; k < kCount; ++k) {
    size_t earlierArrivingLater = 0;
    for (size_t j = 0; j < k; ++j) earlierArrivingLater += pos[j] > pos[k] ? 1 : 0;
    EXPECT_LE(earlierArrivingLater, 1u) << k;
  }
}

TEST_F(ExecutorTest, HowAnExchangeEnds) {
  Executor exec;
  exec.Start();
  const std::string refused = "http://" + testing::RefusedHostPort() + "/";
  const std::string cut = "exchange cut short because its owner is stopping";
  struct Case {
    std::string name;
    std::chrono::milliseconds delay;  // of every answer
    std::function<HttpRequest(std::stop_source&)> request;
    bool stopOnArrival;  // stop requested once the request reached the stand-in
    HttpFailure failure;
    std::string errorHas;  // a part of the error text; empty: no error
    size_t arrivals;
  } cases[] = {
      {"answer", 0ms, [&](std::stop_source&) { return Get(DocUrl(1)); }, false, HttpFailure::kNone,
       "", 1},
      {"stop requested before", 60s,
       [&](std::stop_source& s) {
         s.request_stop();
         return Get(DocUrl(1), s.get_token());
       },
       false, HttpFailure::kTransport, "/idx/_doc/1\": " + cut, 0},
      {"stop requested while travelling", 60s,
       [&](std::stop_source& s) { return Get(DocUrl(1), s.get_token()); }, true,
       HttpFailure::kTransport, "/idx/_doc/1\": " + cut, 1},
      {"own time limit", 60s,
       [&](std::stop_source&) {
         auto r = Get(DocUrl(1));
         r.limit = 200ms;
         return r;
       },
       false, HttpFailure::kTransport, "milliseconds with 0 bytes received", 1},
      {"refused connection", 0ms, [&](std::stop_source&) { return Get(refused); }, false,
       HttpFailure::kTransport, "Failed to connect", 0},
      {"bad URL", 0ms, [&](std::stop_source&) { return Get("ftp://x/"); }, false,
       HttpFailure::kBuild, "unsupported protocol scheme \"ftp\"", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.ClearRequestLog();
    os_.SetDelay(c.delay);
    std::stop_source stop;
    Recorder<HttpExchange> done;
    const auto began = std::chrono::steady_clock::now();
    exec.Transfer(client_, c.request(stop), [&](HttpExchange ex) { done.Add(std::move(ex)); });
    if (c.stopOnArrival) {
      ASSERT_TRUE(os_.WaitForRequests(1, 20s));
      stop.request_stop();
      // The stop wakes the loop: the exchange ends at once, not at libcurl's next look at its
      // progress (about a second later).
      ASSERT_TRUE(done.WaitFor(1, 700ms));
    }
    ASSERT_TRUE(done.WaitFor(1, 10s));
    // Every ending here comes long before the held answer would.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    const HttpExchange ex = done.Items()[0];
    EXPECT_EQ(ex.failure, c.failure) << errors::Text(ex.err);
    if (c.errorHas.empty()) {
      EXPECT_EQ(ex.err, nullptr);
      EXPECT_EQ(ex.status, 404);
    } else {
      ASSERT_NE(ex.err, nullptr);
      EXPECT_NE(ex.err->Error().find(c.errorHas), std::string::npos) << ex.err->Error();
      EXPECT_EQ(errors::As<TransportError>(ex.err) != nullptr,
                c.failure == HttpFailure::kTransport);
      EXPECT_TRUE(ex.body.empty());
    }
    EXPECT_EQ(os_.RequestLog().size(), c.arrivals);
    os_.ClearFaults();
  }
}

// ---------------------------------------------------------------------------------------------
// Sleeps

class ExecutorSleepTest : public ::testing::Test {
 protected:
  clk::ManualClock clock_;
  clk::ScopedClock scoped_{clock_};
};

TEST_F(ExecutorSleepTest, SleepsEndByDeadlineOrEarlyByStop) {
  Executor exec;
  exec.Start();
  Recorder<std::string> ends;
  std::stop_source stopThird;
  auto record = [&](std::string name) {
    return [&ends, name](bool reached) { ends.Add(name + (reached ? ":reached" : ":stopped")); };
  };
  exec.SleepFor(30s, stopThird.get_token(), record("30s"));
  exec.SleepFor(10s, {}, record("10s"));
  exec.SleepFor(20s, {}, record("20s"));
  exec.SleepFor(20s, {}, record("20s again"));  // same deadline: in the order they came
  exec.SleepUntil(clock_.MonoNow() + 40s, {}, record("40s"));
  ASSERT_TRUE(exec.WaitForSleeping(5));

  clock_.Advance(10s - 1ns);
  EXPECT_FALSE(ends.WaitFor(1, 50ms));  // 1 ns before the first deadline
  clock_.Advance(1ns);
  ASSERT_TRUE(ends.WaitFor(1));
  stopThird.request_stop();
  ASSERT_TRUE(ends.WaitFor(2));
  EXPECT_EQ(exec.Sleeping(), 3u);
  clock_.Advance(25s);
  ASSERT_TRUE(ends.WaitFor(4));
  EXPECT_EQ(exec.Sleeping(), 1u);
  clock_.Advance(60s);
  ASSERT_TRUE(ends.WaitFor(5));
  EXPECT_EQ(ends.Items(), (std::vector<std::string>{"10s:reached", "30s:stopped", "20s:reached",
                                                    "20s again:reached", "40s:reached"}));
  EXPECT_EQ(exec.Sleeping(), 0u);
}

// The executor sleeps on the clock it was given, not on the process clock: a manual clock given
// (and not installed) wakes it by moving, with nothing polling it.
TEST(ExecutorClock, SleepsGoByTheClockGiven) {
  clk::ManualClock given;
  clk::ManualClock installed;
  clk::ScopedClock scoped(installed);
  Executor exec(given);
  exec.Start();
  EXPECT_EQ(&exec.Clock(), &given);
  Recorder<bool> ends;
  exec.SleepFor(30s, {}, [&](bool reached) { ends.Add(reached); });
  ASSERT_TRUE(exec.WaitForSleeping(1));
  installed.Advance(1h);
  EXPECT_FALSE(ends.WaitFor(1, 50ms));
  given.Advance(30s);
  ASSERT_TRUE(ends.WaitFor(1));
  EXPECT_TRUE(ends.Items()[0]);

  // On the real clock a sleep ends by the time passing.
  Executor real(clk::Real());
  real.Start();
  Recorder<bool> realEnds;
  real.SleepFor(20ms, {}, [&](bool reached) { realEnds.Add(reached); });
  ASSERT_TRUE(realEnds.WaitFor(1));
  EXPECT_TRUE(realEnds.Items()[0]);
}

// The wait adapter for callers off the loop: it returns what the operation completed with, or
// nothing once the caller's stop or deadline (on the process clock) comes first; a completion
// after the wait gave up is dropped harmlessly.
TEST(ExecutorAwait, EndsWithTheOperationOrGivesUpAtStopOrDeadline) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  Executor exec(clock);
  exec.Start();
  // An operation that completes on the loop once its sleep ends: at once, or never on its own.
  const auto sleeping = [&](clk::Duration d) {
    return [&exec, d](std::function<void(int, std::string)> done) {
      exec.SleepFor(d, {}, [done = std::move(done)](bool) { done(7, "seven"); });
    };
  };
  {
    auto [n, text] = Await<int, std::string>(exec, sleeping(0s));
    EXPECT_EQ(n, 7);
    EXPECT_EQ(text, "seven");
  }
  struct Case {
    const char* name;
    bool stop;
    bool deadline;
  };
  for (const Case c : {Case{"stop", true, false}, Case{"deadline", false, true}}) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    const size_t before = exec.Sleeping();
    auto waited = std::async(std::launch::async, [&] {
      return AwaitUntil<int, std::string>(
          exec, stop.get_token(), c.deadline ? std::optional(clock.MonoNow() + 5s) : std::nullopt,
          sleeping(1h));
    });
    ASSERT_TRUE(exec.WaitForSleeping(before + 1));
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    if (c.stop) stop.request_stop();
    if (c.deadline) {
      ASSERT_TRUE(clock.WaitForSleepers(1));  // the wait's deadline
      clock.Advance(5s);
    }
    EXPECT_FALSE(waited.get().has_value());
  }
  // The operations given up on complete later, into nothing.
  clock.Advance(1h);
  ASSERT_TRUE(exec.WaitForSleeping(0));
  exec.Settle();
}

TEST_F(ExecutorSleepTest, ASleepStartedFromACallbackAndOneWithItsDeadlinePassed) {
  Executor exec;
  exec.Start();
  Recorder<std::string> ends;
  exec.SleepFor(5s, {}, [&](bool reached) {
    ends.Add(reached ? "first" : "first stopped");
    // Registered from the loop itself, measured from the time now.
    exec.SleepFor(5s, {}, [&](bool again) { ends.Add(again ? "second" : "second stopped"); });
  });
  exec.SleepUntil(clock_.MonoNow() - 1s, {},
                  [&](bool reached) { ends.Add(reached ? "past" : "past stopped"); });
  ASSERT_TRUE(ends.WaitFor(1));
  EXPECT_EQ(ends.Items()[0], "past");
  clock_.Advance(5s);
  ASSERT_TRUE(ends.WaitFor(2));
  ASSERT_TRUE(exec.WaitForSleeping(1));
  clock_.Advance(4s);
  EXPECT_FALSE(ends.WaitFor(3, 50ms));
  clock_.Advance(1s);
  ASSERT_TRUE(ends.WaitFor(3));
  EXPECT_EQ(ends.Items(), (std::vector<std::string>{"past", "first", "second"}));
}

// ---------------------------------------------------------------------------------------------
// Posting and stopping

TEST(ExecutorPostTest, PostsRunInOrderOnTheLoopAlsoWhenPostedFromTasks) {
  Executor exec;
  Recorder<std::string> ran;
  EXPECT_FALSE(exec.OnLoop());
  // Handed over before Start: they wait for it.
  exec.Post([&] {
    ran.Add(exec.OnLoop() ? "1" : "1 off the loop");
    exec.Post([&] { ran.Add("4 from 1"); });
  });
  exec.Post([&] { ran.Add("2"); });
  exec.Post([&] { ran.Add("3"); });
  exec.Start();
  exec.Start();  // does nothing more
  ASSERT_TRUE(ran.WaitFor(4));
  EXPECT_EQ(ran.Items(), (std::vector<std::string>{"1", "2", "3", "4 from 1"}));
}

TEST(ExecutorStopTest, StopEndsEverythingPendingOnceAndWhatItsCallbacksStart) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  standin::OpenSearchStandin os;
  Started(os);
  os.SetDelay(60s);
  auto client = std::make_shared<HttpClient>(HttpClientOptions{});
  const std::string url = os.Url() + "/idx/_doc/1";
  Recorder<std::string> ends;
  std::thread::id loopThread;
  {
    Executor exec(2);
    exec.Start();
    exec.Post([&] { loopThread = std::this_thread::get_id(); });
    for (int i = 0; i < 3; ++i) {  // two travel, one waits for a place
      exec.Transfer(client, Get(url), [&, i](HttpExchange ex) {
        const bool cut = ex.err && ex.err->Error().ends_with("because its owner is stopping");
        ends.Add("transfer " + std::to_string(i) + (cut ? " cut" : " not cut"));
        if (i != 0) return;
        // Started while the loop stops: ended the same way, on the loop.
        exec.Transfer(client, Get(url), [&](HttpExchange again) {
          ends.Add(again.failure == HttpFailure::kTransport ? "late transfer cut"
                                                            : "late transfer answered");
        });
        exec.SleepFor(1s, {}, [&](bool reached) {
          ends.Add(reached ? "late sleep reached" : "late sleep stopped");
        });
        exec.Post([&] { ends.Add("late post ran"); });
      });
    }
    for (int i = 0; i < 2; ++i) {
      exec.SleepFor(1h, {}, [&, i](bool reached) {
        ends.Add("sleep " + std::to_string(i) + (reached ? " reached" : " stopped"));
      });
    }
    ASSERT_TRUE(os.WaitForRequests(2, 20s));
    ASSERT_TRUE(exec.WaitForSleeping(2));
    exec.Stop();
    EXPECT_FALSE(exec.OnLoop());

    // Every callback ran once, on the loop, before Stop returned.
    auto got = ends.Items();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"late post ran", "late sleep stopped", "late transfer cut",
                                        "sleep 0 stopped", "sleep 1 stopped", "transfer 0 cut",
                                        "transfer 1 cut", "transfer 2 cut"}));
    EXPECT_EQ(exec.Sleeping(), 0u);
    EXPECT_EQ(os.RequestLog().size(), 2u);  // the waiting one never left

    // After Stop: posts run nothing; sleeps and transfers end at once on the caller's thread.
    ends.Clear();
    exec.Post([&] { ends.Add("post after stop"); });
    const auto caller = std::this_thread::get_id();
    exec.SleepFor(1s, {}, [&](bool reached) {
      ends.Add(std::string(reached ? "reached" : "stopped") +
               (std::this_thread::get_id() == caller ? " here" : " elsewhere"));
    });
    exec.Transfer(client, Get(url), [&](HttpExchange ex) {
      const bool cut = ex.err && ex.err->Error() == "GET \"" + url +
                                                        "\": exchange cut short because its "
                                                        "owner is stopping";
      ends.Add(std::string(cut ? "cut" : "not cut") +
               (std::this_thread::get_id() == caller ? " here" : " elsewhere"));
    });
    exec.Stop();  // again: nothing more
    EXPECT_EQ(ends.Items(), (std::vector<std::string>{"stopped here", "cut here"}));
  }
  EXPECT_NE(loopThread, std::thread::id{});
  os.ClearFaults();
}

TEST(ExecutorStopTest, StopWithoutStartRunsWhatWasHandedOver) {
  Executor exec;
  Recorder<std::string> ends;
  exec.Post([&] { ends.Add(exec.OnLoop() ? "post on the loop" : "post elsewhere"); });
  exec.SleepFor(1h, {}, [&](bool reached) { ends.Add(reached ? "reached" : "stopped"); });
  exec.Stop();
  EXPECT_EQ(ends.Items(), (std::vector<std::string>{"post on the loop", "stopped"}));
}

TEST(ExecutorStopTest, AStopFromACallbackEndsTheLoopAfterIt) {
  Executor exec;
  exec.Start();
  Recorder<std::string> ends;
  exec.SleepFor(1h, {}, [&](bool reached) { ends.Add(reached ? "reached" : "stopped"); });
  exec.Post([&] {
    exec.Stop();  // may not join its own thread; the loop ends once this returns
    ends.Add("stopped from the loop");
  });
  ASSERT_TRUE(ends.WaitFor(2));
  EXPECT_EQ(ends.Items(), (std::vector<std::string>{"stopped from the loop", "stopped"}));
  exec.Stop();
}

// ---------------------------------------------------------------------------------------------
// Connections kept open

// An HTTP/1.1 server that answers every request with an empty JSON object on connections it
// keeps open, and counts the connections it accepted.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~KeepAliveServer() {
    thread_.request_stop();
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Accepted() const { return accepted_.load(); }

 private:
  void Run(std::stop_token stop) {
    std::vector<std::string> pending;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          conns_.push_back(c);
          pending.emplace_back();
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        std::string& in = pending[i - 1];
        in.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
          (void)!::write(fds[i].fd, answer.data(), answer.size());
        }
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;  // the server thread's own until it is joined
  std::jthread thread_;
};

TEST(ExecutorKeepAliveTest, LaterExchangesReuseTheOpenConnection) {
  KeepAliveServer server;
  auto client = std::make_shared<HttpClient>(HttpClientOptions{});
  Executor exec;
  exec.Start();
  Recorder<int> statuses;
  // One after the other, each started from the previous one's callback.
  std::function<void(int)> next = [&](int left) {
    exec.Transfer(client, Get(server.Url()), [&, left](HttpExchange ex) {
      statuses.Add(ex.status);
      if (left > 1) next(left - 1);
    });
  };
  exec.Post([&] { next(4); });
  ASSERT_TRUE(statuses.WaitFor(4));
  EXPECT_EQ(statuses.Items(), std::vector<int>(4, 200));
  EXPECT_EQ(server.Accepted(), 1);
  exec.Stop();
}

// ---------------------------------------------------------------------------------------------
// The connection's exchanges on the loop

// What one way of calling the connection came to: the answer, the error text, the log lines and
// the requests that reached the stand-in.
struct Outcome {
  std::string body;
  std::string err;
  std::vector<std::string> lines;
  std::vector<std::string> wire;
};

// A connect error names how long the attempt took; two runs may differ there only.
std::string WithoutElapsed(const std::string& text) {
  static const std::regex elapsed(" after [0-9]+ ms");
  return std::regex_replace(text, elapsed, " after N ms");
}

class ConnectionAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Started(os_);
    exec_.Start();
  }

  // Runs `call` on a fresh connection to `uris` (so that it probes first) and gathers what it
  // came to; `call` hands its outcome to the promise it is given.
  using Call =
      std::function<void(OpenSearch&, std::promise<std::pair<std::string, errors::Error>>&)>;
  Outcome Run(const std::string& uris, const std::function<void()>& setup, const Call& call) {
    setup();
    os_.ClearRequestLog();
    logs_.Clear();
    OpenSearch conn;
    conn.SetConfig({uris, false});
    std::promise<std::pair<std::string, errors::Error>> result;
    auto got = result.get_future();
    call(conn, result);
    Outcome out;
    if (got.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome";
      return out;
    }
    auto [body, err] = got.get();
    out.body = body;
    out.err = err ? WithoutElapsed(err->Error()) : "";
    for (const auto& l : logs_.Lines()) out.lines.push_back(WithoutElapsed(l));
    for (const auto& r : os_.RequestLog()) {
      out.wire.push_back(r.method + " " + r.target + " " + r.contentType.value_or("-") + " " +
                         r.body);
    }
    return out;
  }

  standin::OpenSearchStandin os_;
  Executor exec_;
  testing::LogCapture logs_;
};

TEST_F(ConnectionAsyncTest, TheSameLinesAndOutcomeAsTheBlockingExchanges) {
  const std::string refused = testing::RefusedHostPort();
  struct Case {
    std::string name;
    bool reachable;  // else nothing listens at the address
    std::function<void()> setup;
    std::function<std::shared_ptr<OSRequest>()> request;
    std::string execErr;  // a part of Exec's error text; empty: none
    std::string sendErr;  // the same for Send
    std::string lineHas;  // a part of the log line that tells the outcome
  } cases[] = {
      {"document created", true, [&] { os_.ResetStore(); },
       [] { return std::make_shared<OSInsertRequest>("idx", "1", R"({"a":1})"); }, "", "",
       "Response From Open Search : "},
      {"document missing", true, [&] { os_.ResetStore(); },
       [] { return std::make_shared<OSGetRequest>("idx", "nope"); }, "404", "404",
       "index_not_found_exception"},
      {"an error in a 200 answer", true,
       [&] { os_.FailNextRequests(1, 200, R"({"error":{"type":"t","reason":"r"}})", "/idx"); },
       [] { return std::make_shared<OSIndexCreateRequest>("idx", "{}"); }, "",
       "ES Send Failed on 0 shard(s)", "Response From Open Search : "},
      {"no address answers", false, [] {},
       [] { return std::make_shared<OSIndexCreateRequest>("idx", "{}"); },
       "Opensearch validate request failed.", "Opensearch validate request failed.",
       "Unable to get opensearch host URI: "},
      {"refused by Validate", true, [] {}, [] { return std::make_shared<OSGetRequest>("idx", ""); },
       "the document id is empty", "the document id is empty",
       "Error while creating request to opensearch...  "},
  };
  using Promise = std::promise<std::pair<std::string, errors::Error>>;
  auto settle = [](Promise& p) {
    return [&p](std::string body, errors::Error err) { p.set_value({std::move(body), err}); };
  };
  struct Way {
    std::string name;
    std::function<Call(const std::shared_ptr<OSRequest>&)> blocking, async;
  } ways[] = {
      {"Exec(OSRequest&)",
       [](const std::shared_ptr<OSRequest>& r) -> Call {
         return [r](OpenSearch& c, Promise& p) { p.set_value(c.Exec(*r)); };
       },
       [&](const std::shared_ptr<OSRequest>& r) -> Call {
         return [&, r](OpenSearch& c, Promise& p) { c.ExecAsync(exec_, r, settle(p)); };
       }},
      {"Exec(WireRequest)",
       [](const std::shared_ptr<OSRequest>& r) -> Call {
         return [r](OpenSearch& c, Promise& p) { p.set_value(c.Exec(r->Wire())); };
       },
       [&](const std::shared_ptr<OSRequest>& r) -> Call {
         return [&, r](OpenSearch& c, Promise& p) { c.ExecAsync(exec_, r->Wire(), settle(p)); };
       }},
      {"Send",
       [](const std::shared_ptr<OSRequest>& r) -> Call {
         return [r](OpenSearch& c, Promise& p) { p.set_value({{}, c.Send(*r)}); };
       },
       [&](const std::shared_ptr<OSRequest>& r) -> Call {
         return [&, r](OpenSearch& c, Promise& p) {
           c.SendAsync(exec_, r, [&p](errors::Error err) { p.set_value({{}, err}); });
         };
       }},
  };
  for (const auto& c : cases) {
    for (const auto& w : ways) {
      // A request value skips Validate; its Wire() of an empty id is sent as it is.
      if (c.name.starts_with("refused by Validate") && w.name == "Exec(WireRequest)") continue;
      SCOPED_TRACE(c.name + ", " + w.name);
      const std::string uris = c.reachable ? os_.HostPort() : refused;
      const Outcome blocking = Run(uris, c.setup, w.blocking(c.request()));
      const Outcome async = Run(uris, c.setup, w.async(c.request()));
      EXPECT_EQ(async.body, blocking.body);
      EXPECT_EQ(async.err, blocking.err);
      EXPECT_EQ(async.lines, blocking.lines);
      EXPECT_EQ(async.wire, blocking.wire);
      // And the outcome is the one expected, not merely the same.
      const std::string& want = w.name == "Send" ? c.sendErr : c.execErr;
      if (want.empty()) {
        EXPECT_EQ(blocking.err, "");
      } else {
        EXPECT_NE(blocking.err.find(want), std::string::npos) << blocking.err;
      }
      const bool told =
          std::any_of(blocking.lines.begin(), blocking.lines.end(),
                      [&](const std::string& l) { return l.find(c.lineHas) != std::string::npos; });
      EXPECT_TRUE(told) << c.lineHas;
      if (c.reachable && !c.name.starts_with("refused by")) {
        ASSERT_FALSE(blocking.wire.empty());
        EXPECT_EQ(blocking.wire[0], "HEAD / - ");  // the probe first
      } else {
        EXPECT_TRUE(blocking.wire.empty());
      }
    }
  }
}

TEST_F(ConnectionAsyncTest, SendAsyncDecodesTheAnswerAsSendDoes) {
  // "an error in a 200 answer" above gives no error from Exec but one from Send.
  OpenSearch conn;
  conn.SetConfig({os_.HostPort(), false});
  os_.FailNextRequests(1, 200, R"({"error":{"type":"t","reason":"r"}})", "/idx");
  std::promise<errors::Error> sent;
  conn.SendAsync(exec_, std::make_shared<OSIndexCreateRequest>("idx", "{}"),
                 [&](errors::Error err) { sent.set_value(err); });
  auto got = sent.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  const errors::Error err = got.get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "ES Send Failed on 0 shard(s)\nES Send Failed  : {RootCause:[] Type:t Reason:r} ");
}

TEST_F(ConnectionAsyncTest, ManyExchangesShareOneProbeWindowAndTravelTogether) {
  OpenSearch conn;
  conn.SetConfig({os_.HostPort(), false});
  ASSERT_EQ(conn.SetOSURIHost(), nullptr);  // fresh: no exchange below probes
  os_.ClearRequestLog();
  os_.SetDelay(60s);
  constexpr int kCount = 8;
  Recorder<std::string> done;
  for (int i = 0; i < kCount; ++i) {
    conn.ExecAsync(exec_, WireRequest{"GET", "idx/_doc/" + std::to_string(i), {}, {}},
                   [&](std::string, errors::Error err) { done.Add(errors::Text(err)); });
  }
  ASSERT_TRUE(os_.WaitForRequests(kCount, 20s));
  EXPECT_EQ(done.Size(), 0u);
  os_.ClearFaults();
  ASSERT_TRUE(done.WaitFor(kCount));
  for (const auto& e : done.Items()) EXPECT_NE(e.find("404"), std::string::npos) << e;
  for (const auto& r : os_.RequestLog()) EXPECT_EQ(r.method, "GET");
}

TEST_F(ConnectionAsyncTest, AStopCutsTheExchangeAndAStoppingExecutorLeavesNoHealth) {
  OpenSearch conn;
  conn.SetConfig({os_.HostPort(), false});
  {
    SCOPED_TRACE("the request's own stop");
    ASSERT_EQ(conn.SetOSURIHost(), nullptr);
    os_.ClearRequestLog();
    os_.SetDelay(60s);
    std::stop_source stop;
    auto get = std::make_shared<OSGetRequest>("idx", "doc");
    get->Stop = stop.get_token();
    std::promise<errors::Error> result;
    conn.ExecAsync(exec_, get, [&](std::string, errors::Error err) { result.set_value(err); });
    ASSERT_TRUE(os_.WaitForRequests(1, 20s));
    stop.request_stop();
    auto got = result.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    const errors::Error err = got.get();
    ASSERT_NE(errors::As<TransportError>(err), nullptr) << errors::Text(err);
    EXPECT_EQ(
        err->Error(),
        "GET \"" + os_.Url() + "/idx/_doc/doc\": exchange cut short because its owner is stopping");
    EXPECT_EQ(logs_.Count("error", "Request to open search failed...  " + err->Error() + " "), 1);
  }
  {
    SCOPED_TRACE("the executor stopping while the probe travels");
    OpenSearch fresh;
    fresh.SetConfig({os_.HostPort(), false});
    os_.ClearRequestLog();
    logs_.Clear();
    std::promise<errors::Error> result;
    fresh.ExecAsync(exec_, WireRequest{"GET", "idx", {}, {}},
                    [&](std::string, errors::Error err) { result.set_value(err); });
    ASSERT_TRUE(os_.WaitForRequests(1, 20s));
    exec_.Stop();
    auto got = result.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const errors::Error err = got.get();
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(err->Error().ends_with("exchange cut short because its owner is stopping"))
        << err->Error();
    EXPECT_EQ(logs_.Count("error", "Unable to get opensearch host URI: " + err->Error()), 1);
    // Nothing was learnt of the cluster.
    EXPECT_EQ(fresh.StateForTest().health, nullptr);
    EXPECT_FALSE(fresh.StateForTest().lastSuccess.has_value());

    // After Stop the exchange ends at once, on the caller's thread.
    std::optional<errors::Error> late;
    fresh.ExecAsync(exec_, WireRequest{"GET", "idx", {}, {}},
                    [&](std::string, errors::Error e) { late = e; });
    ASSERT_TRUE(late.has_value());
    EXPECT_NE(*late, nullptr);
  }
  os_.ClearFaults();
}

// The stand-in over TLS, requiring client certificates of the test authority.
standin::StandinOptions SecureOptions(const testing::TestPki& pki) {
  standin::StandinOptions o;
  o.certFile = pki.serverCert;
  o.keyFile = pki.serverKey;
  o.clientCaFile = pki.caFile;
  return o;
}

TEST(ConnectionAsyncSecureTest, MutualTlsOnTheLoop) {
  std::string pkiErr;
  const auto& pki = testing::Pki(&pkiErr);
  ASSERT_TRUE(pkiErr.empty()) << pkiErr;
  standin::StandinOptions o = SecureOptions(pki);
  standin::OpenSearchStandin os(o);
  Started(os);
  testing::ChdirGuard cwd(pki.clientDir);
  OpenSearch conn;
  conn.SetConfig({os.HostPort(), true});
  Executor exec;
  exec.Start();
  std::promise<errors::Error> created;
  conn.SendAsync(exec, std::make_shared<OSIndexCreateRequest>("secure_async", "{}"),
                 [&](errors::Error err) { created.set_value(err); });
  auto got = created.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  const errors::Error err = got.get();
  EXPECT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(conn.StateForTest().scheme, "https");
  EXPECT_TRUE(os.HasIndex("secure_async"));
  std::vector<std::string> seen;
  for (const auto& r : os.RequestLog()) seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"HEAD /", "PUT /secure_async"}));
}

TEST(ConnectionAsyncSecureTest, AConnectionTheServerClosedWhileKeptIsNotAFailure) {
  std::string pkiErr;
  const auto& pki = testing::Pki(&pkiErr);
  ASSERT_TRUE(pkiErr.empty()) << pkiErr;
  standin::StandinOptions o = SecureOptions(pki);
  o.keepAlive = 1s;  // the server closes a connection idle for a second
  standin::OpenSearchStandin os(o);
  Started(os);
  testing::ChdirGuard cwd(pki.clientDir);
  OpenSearch conn;
  conn.SetConfig({os.HostPort(), true});
  Executor exec;
  exec.Start();
  // Many exchanges at once, so that many connections are kept; each answered 404 (no such
  // index): an answer, not a failed exchange.
  auto many = [&](const std::string& prefix) {
    Recorder<errors::Error> got;
    for (int i = 0; i < 16; ++i) {
      conn.ExecAsync(exec, std::make_shared<OSGetRequest>("idle", prefix + std::to_string(i)),
                     [&](std::string, errors::Error err) { got.Add(err); });
    }
    EXPECT_TRUE(got.WaitFor(16));
    return got.Items();
  };
  for (const auto& err : many("a")) EXPECT_TRUE(IsStatus(err, 404)) << errors::Text(err);
  // The kept connections are closed by the server meanwhile (a real wait: the server's own idle
  // limit); the next exchanges must not fail on them.
  std::this_thread::sleep_for(2500ms);
  for (const auto& err : many("b")) EXPECT_TRUE(IsStatus(err, 404)) << errors::Text(err);
}

}  // namespace
}  // namespace varnix::analytics
