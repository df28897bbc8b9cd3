/*
 * Drives ServerTask over real loopback connections and checks the address parser, path cleaner and
 * request planner beside it with tables. The usual order is port 0, Start, WaitListening, then
 * BoundPort, because the port reads 0 until the serving task has bound it. Well-formed requests go
 * through httplib's client, while RawConn covers half-sent requests and connections that the
 * server closes itself. Some checks look at the process from outside, through /proc and captured
 * log lines, which works because server and test share one process. The readiness source, the
 * pending source and the environment are shared by the whole process, so the tests that change
 * them limit the change to their own run.
 */
#include "reporting/varnix/servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "microservices/common/analytics/testing/analytics_testing.h"
#include "reporting/varnix/pprof.h"
#include "reporting/varnix/version.h"
#include "shared/metrics/metrics.h"
#include "shared/trace/trace.h"

namespace varnix::shell {
namespace {

using namespace std::chrono_literals;
using analytics::testing::EnvGuard;
using analytics::testing::LogCapture;

// A raw connection to a test server, for what a well-behaved HTTP client never does.
class RawConn {
 public:
  // The kernel completes the handshake from the listen backlog, so a successful connect shows that
  // the port is listening, not that a worker has taken the connection. Tests that need a worker to
  // be busy therefore wait after sending.
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(std::string_view s) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A partial send also counts as failure. SlowRequestIsCutOff relies on
    // the false result to notice the disconnect.
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the peer closes or `limit` passes; true when the peer closed in time.
  bool ReadToClose(std::string& out, std::chrono::milliseconds limit) {
    // The end time is fixed once and each poll gets what is left of it, so a peer that keeps
    // trickling bytes cannot stretch the wait beyond the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result is an error such as a reset; both count as
      // closed. A caller that needs a real answer must therefore check the text as well. Bytes are
      // appended to out, so a string reused for another connection has to be cleared first.
      if (n <= 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The listening socket of a server, found among the process's descriptors by its port.
int ListeningSocket(int port) {
  // Returns a descriptor that still belongs to the server: the caller may act on the socket but
  // must not close it. Entries that are not sockets, including the descriptor used for this very
  // listing, drop out when getsockname fails.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    // An IPv6 address does not fit into sockaddr_in, but getsockname then truncates it and still
    // fills in the family, so the family check skips such sockets without reading a wrong port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
      continue;
    // Connections accepted by the server have the same local port as the listening socket.
    // SO_ACCEPTCONN is what tells them apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0) continue;
    if (listening != 0 && ntohs(a.sin_port) == port) return fd;
  }
  return -1;
}

// Pins how the cleaning steps combine. In "/a/b/..//" the ".." removes b and the doubled slash
// shrinks to one, which stays as the trailing slash and gives "/a/". A ".." at the root has
// nothing to remove and is dropped, so "/../../x" becomes "/x". Empty and unrooted input gains a
// leading slash.
TEST(CleanRequestPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v1/varnix/isalive", "/api/v1/varnix/isalive"},
      {"//api//v1/varnix/isalive", "/api/v1/varnix/isalive"},
      {"/api/./v1/x/../varnix/isalive", "/api/v1/varnix/isalive"},
      {"/api/v1/varnix/isalive/", "/api/v1/varnix/isalive/"},
      {"/a/b/..//", "/a/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRequestPath(in), want) << in;
}

// The liveness server on a free port, asked over real HTTP.
TEST(LivenessServer, RouterTable) {
  ServerTask server(ServerTask::Kind::kLiveness, "127.0.0.1", 0);
  server.Start();
  ASSERT_TRUE(server.WaitListening());
  httplib::Client cli("127.0.0.1", server.BoundPort());
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::string location;
  };
  // The rows also fix the order of the decisions. Cleaning comes before the method check, so a GET
  // on an unclean path gets 301 although the same GET on the clean path gets 405. A trailing slash
  // survives cleaning, so that path is a plain 404 and not a redirect. The query is carried over
  // into Location.
  const Case cases[] = {
      {"POST", "/api/v1/varnix/isalive", 200, "", ""},
      {"GET", "/api/v1/varnix/isalive", 405, "", ""},
      {"PUT", "/api/v1/varnix/isalive", 405, "", ""},
      {"DELETE", "/api/v1/varnix/isalive", 405, "", ""},
      {"POST", "/api/v1/varnix/isalive/", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"POST", "/api/v1/other", 404, "404 page not found\n", ""},
      {"POST", "//api/v1/varnix/isalive", 301, "", "/api/v1/varnix/isalive"},
      {"GET", "/api/v1/./varnix/../varnix/isalive", 301, "", "/api/v1/varnix/isalive"},
      {"POST", "/api//v1/varnix/isalive/", 301, "", "/api/v1/varnix/isalive/"},
      {"GET", "/a//b?x=1", 301, "", "/a/b?x=1"},
      // Methods the HTTP library does not know are routed like any other.
      {"PROPFIND", "/api/v1/varnix/isalive", 405, "", ""},
      {"FOO", "/api/v1/varnix/isalive", 405, "", ""},
      {"FOO", "/api/v1/other", 404, "404 page not found\n", ""},
      {"PROPFIND", "//api/v1/varnix/isalive", 301, "", "/api/v1/varnix/isalive"},
      {"PATCH", "/api/v1/varnix/isalive", 405, "", ""},
      {"OPTIONS", "/api/v1/varnix/isalive", 405, "", ""},
  };
  for (const auto& c : cases) {
    // The request is filled in by hand because the client's named calls cannot send methods such
    // as FOO. The client does not follow redirects unless told to, so a 301 arrives here as it was
    // sent.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    // A missing header reads as an empty string, so the rows with an empty location also check
    // that no redirect target is sent.
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.method << " " << c.path;
  }
  EXPECT_EQ(server.Shutdown(), nullptr);
}

// A taken port: the start-failure line at each server's own level, and the task ends.
TEST(ServerTask, PortTakenLogsAtItsLevelAndEndsTask) {
  struct Case {
    ServerTask::Kind kind;
    const char* level;
    const char* msg;
  };
  const Case cases[] = {
      {ServerTask::Kind::kLiveness, "error", "Unable to Start HTTP server on PORT "},
      {ServerTask::Kind::kProfiling, "info", "Unable to Start HTTP server on PORT "},
  };
  for (const auto& c : cases) {
    // The capture lives for one case, so the count of one at the end of the loop body concerns
    // this pair of servers alone.
    LogCapture logs;
    ServerTask first(c.kind, "127.0.0.1", 0);
    first.Start();
    ASSERT_TRUE(first.WaitListening());
    // The server sets SO_REUSEADDR, which on Linux still refuses a port that another socket is
    // listening on. The second bind therefore fails with "address already in use" instead of
    // sharing the port.
    ServerTask second(c.kind, "127.0.0.1", first.BoundPort());
    second.Start();
    // This returns well before the 10 second limit: a failed bind makes Run mark the task as
    // ended, and that mark wakes the wait with listening still false.
    EXPECT_FALSE(second.WaitListening());
    // The line names the port the server was given.
    const std::string port = std::to_string(first.BoundPort());
    const std::string want = std::string(c.msg) + port + ": listen tcp 127.0.0.1:" + port +
                             ": bind: address already in use";
    EXPECT_TRUE(logs.Has(c.level, want)) << c.level << " " << want;
    // The task has already ended, but its thread must still be joined. Shutdown finds the ended
    // mark set, so it passes its wait at once and goes on to the join.
    EXPECT_EQ(second.Shutdown(), nullptr);
    EXPECT_EQ(first.Shutdown(), nullptr);
    EXPECT_EQ(logs.CountContaining(c.level, "Unable to Start"), 1) << "a shutdown logs nothing";
  }
}

// A shutdown right after the start, before the server may be listening, still ends its task: the
// library ignores a stop before it serves, so the shutdown waits for it to get there. A lost stop
// hangs here.
TEST(ServerTask, ShutdownRightAfterStartEnds) {
  for (auto kind : {ServerTask::Kind::kLiveness, ServerTask::Kind::kProfiling}) {
    // Whether the stop comes before or after the server begins to accept depends on scheduling.
    // Fifty rounds for each kind give both orders a chance to occur.
    for (int i = 0; i < 50; ++i) {
      ServerTask server(kind, "127.0.0.1", 0);
      server.Start();
      EXPECT_EQ(server.Shutdown(), nullptr);
      // Both marks may be set by now, listening and ended. WaitListening requires the first
      // without the second, so it answers false at once instead of reporting a server that used to
      // listen.
      EXPECT_FALSE(server.WaitListening()) << "a server shut down listens no more";
    }
  }
}

// Serving that fails (accepting breaks) logs the same line as a failed start.
TEST(ServerTask, FailureWhileServingIsLogged) {
  LogCapture logs;
  ServerTask server(ServerTask::Kind::kLiveness, "127.0.0.1", 0);
  server.Start();
  ASSERT_TRUE(server.WaitListening());
  // The socket is found from outside because ServerTask does not expose it. It is only shut down
  // below, not closed, since the server still owns the descriptor and closes it itself.
  const int fd = ListeningSocket(server.BoundPort());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);  // accept now fails with EINVAL
  // The line is written by the serving thread after its accept fails, so the test polls for it:
  // 500 rounds of 10 ms allow about 5 seconds.
  for (int i = 0; i < 500 && logs.CountContaining("error", "Unable to Start") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  // BoundPort keeps its value after the task has ended, so it can still be read here to build the
  // expected line.
  const std::string port = std::to_string(server.BoundPort());
  EXPECT_TRUE(logs.Has("error", "Unable to Start HTTP server on PORT " + port +
                                    ": accept tcp 127.0.0.1:" + port + ": invalid argument"));
  EXPECT_EQ(server.Shutdown(), nullptr);
}

TEST(ListenAddress, ParseTable) {
  struct Case {
    const char* text;
    ListenAddress want;  // port 0: refused
    std::string why;     // the reason in the refusal
  };
  const std::string noPort = "the port is not a number from 1 to 65535";
  const Case cases[] = {
      {"0.0.0.0:8089", {"0.0.0.0", 8089}, ""},
      {":6060", {"", 6060}, ""},
      {"127.0.0.1:1", {"127.0.0.1", 1}, ""},
      {"localhost:65535", {"localhost", 65535}, ""},
      {"varnix-2.example:9089", {"varnix-2.example", 9089}, ""},
      {"[::1]:9089", {"::1", 9089}, ""},
      {"[::]:9089", {"::", 9089}, ""},
      {"8089", {}, "no \":\" before the port"},
      {"", {}, "no \":\" before the port"},
      {"127.0.0.1:", {}, "the port is missing"},
      {":0", {}, noPort},
      {":65536", {}, noPort},
      {":99999999999", {}, noPort},
      {":-1", {}, noPort},
      {":+80", {}, noPort},
      {": 80", {}, noPort},
      {":80 ", {}, noPort},
      {":0x50", {}, noPort},
      {"::1:9089", {}, "an IPv6 host must be written in brackets"},
      {"[::1]", {}, "no \":\" and port after the IPv6 host"},
      {"[::1]9089", {}, "no \":\" and port after the IPv6 host"},
      {"[::1:9089", {}, "the \"[\" of an IPv6 host is not closed"},
      {"[]:9089", {}, "the host in brackets is not an IPv6 address"},
      {"[127.0.0.1]:9089", {}, "the host in brackets is not an IPv6 address"},
      {" 127.0.0.1:9089",
       {},
       "the host holds a character that is not a letter, digit, \".\" or \"-\""},
      {"http://h:9089", {}, "an IPv6 host must be written in brackets"},
      {"h/x:9089", {}, "the host holds a character that is not a letter, digit, \".\" or \"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    auto [address, err] = ParseListenAddress(c.text);
    // Port 0 can mark a refused row because the parser accepts 1 to 65535, so no accepted address
    // can have it.
    if (c.want.port != 0) {
      EXPECT_EQ(err, nullptr) << errors::Text(err);
      EXPECT_EQ(address, c.want);
      continue;
    }
    // The whole message is compared, so a change to the wording in RefuseAddress has to be made
    // here too.
    EXPECT_EQ(errors::Text(err),
              "\"" + std::string(c.text) + "\" is not a listen address: " + c.why +
                  "; expected host:port with a port from 1 to 65535 and an empty host for every "
                  "interface, such as \"127.0.0.1:9089\" or \":9089\"");
  }
}

TEST(ListenAddress, FromTheEnvironmentOrTheDefault) {
  const ListenAddress fallback{"0.0.0.0", 8089};
  struct Case {
    // Absent and empty are separate rows because getenv gives a null pointer for one and an empty
    // string for the other; both must lead to the fallback without an error.
    std::optional<std::string> value;
    ListenAddress want;
    std::string err;
  };
  const Case cases[] = {
      {std::nullopt, fallback, ""},
      {"", fallback, ""},
      {"127.0.0.1:18089", {"127.0.0.1", 18089}, ""},
      {":18089", {"", 18089}, ""},
      {"18089", fallback,
       "VARNIX_LIVENESS_ADDRESS \"18089\" is not a listen address: no \":\" before the port; "
       "expected host:port with a port from 1 to 65535 and an empty host for every interface, "
       "such as \"127.0.0.1:9089\" or \":9089\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvGuard env("VARNIX_LIVENESS_ADDRESS", c.value);
    auto [address, err] = ListenAddressFromEnvironment("VARNIX_LIVENESS_ADDRESS", fallback);
    // errors::Text gives "<nil>" for a null error, so rows without an expected error compare
    // against that text.
    EXPECT_EQ(errors::Text(err), c.err.empty() ? "<nil>" : c.err);
    // The address is checked on the error row as well: a malformed value returns the fallback
    // together with the error, not an empty address.
    EXPECT_EQ(address, c.want);
  }
}

// A port that nothing listens on right now, on every interface.
int FreePort() {
  // Needed where the address goes through ParseListenAddress, which refuses port 0, so the
  // kernel's choice cannot be left to the server itself. Binding with port 0 here lets the kernel
  // choose, and getsockname reads the number back. The socket is closed again before the return,
  // so the port is not reserved for the caller.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The local address of the process's listening socket on `port`, as "host:port", IPv6 hosts in
// brackets; empty when there is none.
std::string ListeningAddress(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening == 0)
      continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
      const auto* a4 = reinterpret_cast<const sockaddr_in*>(&a);
      if (ntohs(a4->sin_port) != port) continue;
      ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
      return std::string(text) + ":" + std::to_string(port);
    }
    if (a.ss_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
      if (ntohs(a6->sin6_port) != port) continue;
      ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
      return "[" + std::string(text) + "]:" + std::to_string(port);
    }
  }
  return "";
}

// Creating an IPv6 socket can succeed on a machine whose loopback has no IPv6 address, so the
// check also binds to ::1. The port stays 0, so a busy port cannot make the answer false.
bool Ipv6LoopbackUsable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Each server listens where its address says, and answers there.
TEST(ServerTask, ListensOnTheAddressGiven) {
  struct Case {
    const char* host;  // of the address "host:PORT"
    const char* bound;
    const char* dial;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      // An empty host is every interface.
      {"", "0.0.0.0", "127.0.0.1"},
  };
  // The bracketed form is what the parser reads and what ListeningAddress prints, while the client
  // takes the bare address. The row is added at run time so that machines without IPv6 still run
  // the others.
  if (Ipv6LoopbackUsable()) cases.push_back({"[::1]", "[::1]", "::1"});
  for (auto kind : {ServerTask::Kind::kLiveness, ServerTask::Kind::kProfiling}) {
    for (const auto& c : cases) {
      const int port = FreePort();
      const std::string text = std::string(c.host) + ":" + std::to_string(port);
      SCOPED_TRACE(text);
      // Going through the parser covers the whole way from text to socket: "[::1]:PORT" must lose
      // its brackets here, since the host is later handed to bind as it stands.
      auto [address, err] = ParseListenAddress(text);
      ASSERT_EQ(err, nullptr) << errors::Text(err);
      ServerTask server(kind, address.host, address.port);
      server.Start();
      ASSERT_TRUE(server.WaitListening());
      EXPECT_EQ(server.BoundPort(), port);
      EXPECT_EQ(ListeningAddress(port), std::string(c.bound) + ":" + std::to_string(port));
      // Each kind needs a request that it answers with 200: the liveness server accepts POST on
      // its one path, and the profiling server answers GET on /healthz.
      httplib::Client cli(c.dial, port);
      auto res = kind == ServerTask::Kind::kLiveness ? cli.Post("/api/v1/varnix/isalive")
                                                     : cli.Get("/healthz");
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(server.Shutdown(), nullptr);
    }
  }
}

// A server given an address on which it cannot listen says so with the address and port given.
TEST(ServerTask, AnAddressOfAnotherHostIsNotListenedOn) {
  LogCapture logs;
  // The port is known to be free, so the failure below must come from the address and not from a
  // port already in use.
  const int port = FreePort();
  // 192.0.2.1 (TEST-NET-1) is never an address of this machine.
  ServerTask server(ServerTask::Kind::kLiveness, "192.0.2.1", port);
  server.Start();
  EXPECT_FALSE(server.WaitListening());
  const std::string p = std::to_string(port);
  EXPECT_TRUE(logs.Has("error", "Unable to Start HTTP server on PORT " + p +
                                    ": listen tcp 192.0.2.1:" + p +
                                    ": bind: cannot assign requested address"));
  EXPECT_EQ(server.Shutdown(), nullptr);
}

// A client that sends its request slower than the read limit allows is disconnected, however
// steadily it trickles.
TEST(ServerTask, SlowRequestIsCutOff) {
  for (auto kind : {ServerTask::Kind::kLiveness, ServerTask::Kind::kProfiling}) {
    ServerLimits limits;
    // Only the limit for the whole request is shortened; the limit for a single wait stays at 5
    // seconds. With a byte arriving every 100 ms no single wait comes near its limit, so a
    // disconnect in this test must come from the overall deadline.
    limits.requestRead = 1s;
    ServerTask server(kind, "127.0.0.1", 0, limits);
    server.Start();
    ASSERT_TRUE(server.WaitListening());
    RawConn conn(server.BoundPort());
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send("GET /debug/pprof/cmdline HTTP/1.1\r\n"));
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {
      std::this_thread::sleep_for(100ms);
      // The first send after the server has closed may still succeed, as the reset arrives in
      // reply to it; a later one fails. The cut is therefore seen a little after the 1 second
      // deadline.
      cut = !conn.Send("X");  // one header byte at a time, well within any per-read wait
    }
    std::string rest;
    EXPECT_TRUE(cut || conn.ReadToClose(rest, 1s)) << "still connected after 4 s";
    // Forty rounds of 100 ms take at least 4 seconds on their own, so this holds only if a send
    // failed early and ended the loop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(server.Shutdown(), nullptr);
  }
}

// Connections beyond the workers and the queue are answered 503 at once; at shutdown the queued
// ones are answered 503 too and the one in progress ends early.
TEST(ServerTask, BoundedQueue) {
  ServerLimits limits;
  // With one worker and one queue place, three connections reach the three outcomes: the first is
  // served, the second waits and the third is turned away.
  limits.workers = 1;
  limits.maxQueued = 1;
  ServerTask server(ServerTask::Kind::kProfiling, "127.0.0.1", 0, limits);
  server.Start();
  ASSERT_TRUE(server.WaitListening());
  RawConn busy(server.BoundPort());
  ASSERT_TRUE(busy.Send("GET /debug/pprof/trace?seconds=300 HTTP/1.1\r\n\r\n"));
  // The pause matters for the count: until the worker has removed the first connection from the
  // queue, it fills the single place, and the second connection would be the one answered 503.
  std::this_thread::sleep_for(300ms);  // the worker takes it
  RawConn queued(server.BoundPort());
  ASSERT_TRUE(queued.Send("GET /debug/pprof/cmdline HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  // Nothing is sent on this connection. The 503 is written by the accepting thread without reading
  // a request, so the answer must come all the same.
  RawConn beyond(server.BoundPort());
  std::string answer;
  EXPECT_TRUE(beyond.ReadToClose(answer, 5s));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;

  const auto start = std::chrono::steady_clock::now();
  // Shutdown first asks the running capture to stop, without which joining the worker could take
  // the full 300 seconds. After the join the pool answers the connection still in its queue with
  // 503.
  EXPECT_EQ(server.Shutdown(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  answer.clear();
  // Both answers are read after Shutdown has returned. The server has closed its ends by then, and
  // the bytes wait in the clients' receive buffers.
  EXPECT_TRUE(busy.ReadToClose(answer, 5s));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_NE(answer.find("traceEvents"), std::string::npos);
  answer.clear();
  EXPECT_TRUE(queued.ReadToClose(answer, 5s));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
}

// The threads of this process named as a server's tasks: its accepting thread and the workers
// it started (a new thread takes the name of the one that starts it).
size_t ThreadsNamed(std::string_view name) {
  // Reads the names from /proc, where Linux keeps at most 15 characters; the names Run sets fit
  // within that. A thread that ends between the listing and the read gives no line and is not
  // counted. The count covers the whole process, so a second server of the same kind would be
  // included.
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Workers start when a connection finds none idle: one request starts one worker, requests at
// once start more, never beyond the limit, and shutdown ends them all.
TEST(ServerTask, WorkersStartOnlyWhenConnectionsFindNoneIdle) {
  ServerLimits limits;
  limits.workers = 4;
  ServerTask server(ServerTask::Kind::kProfiling, "127.0.0.1", 0, limits);
  server.Start();
  ASSERT_TRUE(server.WaitListening());
  EXPECT_EQ(ThreadsNamed("http-pprof"), 1u) << "only the accepting thread before any request";
  {
    RawConn conn(server.BoundPort());
    ASSERT_TRUE(conn.Send("GET /debug/pprof/cmdline HTTP/1.1\r\n\r\n"));
    std::string answer;
    ASSERT_TRUE(conn.ReadToClose(answer, 10s));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  }
  // The request is over, yet the count stays at two: a worker that has been started waits for the
  // next connection until the pool shuts down.
  EXPECT_EQ(ThreadsNamed("http-pprof"), 2u) << "one request, one worker";

  std::vector<std::unique_ptr<RawConn>> busy;
  // Six captures are more than the four workers can take. The idle worker is used again, three
  // more are started, and two connections stay in the queue, which by default has room for 64.
  for (int i = 0; i < 6; ++i) {
    busy.push_back(std::make_unique<RawConn>(server.BoundPort()));
    ASSERT_TRUE(busy.back()->Send("GET /debug/pprof/trace?seconds=300 HTTP/1.1\r\n\r\n"));
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Connections are accepted one after another on the server's thread, so the workers appear
  // gradually. The loop waits for 1 + 4 = 5 named threads, and the time limit keeps a pool that
  // never gets there from hanging the test.
  while (ThreadsNamed("http-pprof") < 1 + limits.workers &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ThreadsNamed("http-pprof"), 1 + limits.workers);
  EXPECT_EQ(server.Shutdown(), nullptr);
  EXPECT_EQ(ThreadsNamed("http-pprof"), 0u);
}

// Gives each test a profiling server of its own on a free port, with a client for it. No TearDown
// is needed: members are destroyed in reverse order, so the client goes first, and then the
// ServerTask destructor shuts the server down. A failed assertion in SetUp keeps the test body
// from running.
class ProfilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerTask>(ServerTask::Kind::kProfiling, "127.0.0.1", 0);
    server_->Start();
    ASSERT_TRUE(server_->WaitListening());
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", server_->BoundPort());
    cli_->set_read_timeout(std::chrono::seconds(30));
  }
  std::unique_ptr<ServerTask> server_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(ProfilingTest, CmdlineIndexAndMethods) {
  auto res = cli_->Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Server and test are the same process, so the test can read its own command line as the
  // expected value.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  want.pop_back();  // no NUL after the last argument
  EXPECT_EQ(res->body, want);

  res = cli_->Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("href=\"heap\""), std::string::npos);
  EXPECT_NE(res->body.find("href=\"threads\""), std::string::npos);

  res = cli_->Get("/debug/pprof/threads");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("http-pprof"), std::string::npos) << res->body;

  EXPECT_EQ(cli_->Get("/debug/pprof/nothing")->status, 404);
  EXPECT_EQ(cli_->Get("/elsewhere")->status, 404);
  EXPECT_EQ(cli_->Post("/debug/pprof/cmdline", "", "text/plain")->status, 405);
  // These methods reach the answer in two ways. FOO and PROPFIND are unknown to the HTTP library
  // and go through the error handler that ServerTask installs, while PUT is parsed and routed
  // normally. The results must agree: 405 on an existing page and 404 elsewhere.
  for (const char* method : {"FOO", "PROPFIND", "PUT"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/debug/pprof/cmdline";
    auto r = cli_->send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    req.path = "/elsewhere";
    r = cli_->send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 404) << method;
  }

  res = cli_->Get("/debug/pprof/heap");
  ASSERT_TRUE(res);
  // Heap profiling depends on the build. Without it the page must answer 501 and say so; with it,
  // just the arrival of an answer is checked.
  if (!HeapProfilingAvailable()) {
    EXPECT_EQ(res->status, 501);
    EXPECT_NE(res->body.find("not available in this build"), std::string::npos);
  }
}

TEST_F(ProfilingTest, IndexNamesTheBuild) {
  auto res = cli_->Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find(VersionLine()), std::string::npos) << res->body;
}

// /healthz tells only that the process serves; /readyz asks the readiness source at each request.
TEST_F(ProfilingTest, ProbePages) {
  struct Case {
    std::string name;
    std::optional<Readiness> state;  // absent: no source set
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // The reason holds a line break on purpose: /readyz must answer with a single line, so the
  // expected body has a space in its place.
  const Readiness down{false, "search store down: Opensearch validate request failed.\nrefused"};
  const std::vector<Case> cases = {
      {"no source yet", std::nullopt, "GET", "/readyz", 503, "starting\n"},
      {"consuming", Readiness{true, "consuming"}, "GET", "/readyz", 200, "consuming\n"},
      {"a multi-line reason comes as one line", down, "GET", "/readyz", 503,
       "search store down: Opensearch validate request failed. refused\n"},
      {"zookeeper lost", Readiness{false, "ZooKeeper unreachable: no ZooKeeper session"}, "GET",
       "/readyz", 503, "ZooKeeper unreachable: no ZooKeeper session\n"},
      {"HEAD", Readiness{true, "consuming"}, "HEAD", "/readyz", 200, ""},
      {"POST to readyz", Readiness{true, "consuming"}, "POST", "/readyz", 405, ""},
      {"healthz while not ready", down, "GET", "/healthz", 200, "ok\n"},
      {"healthz HEAD", down, "HEAD", "/healthz", 200, ""},
      {"healthz POST", down, "POST", "/healthz", 405, ""},
      {"trailing slash", down, "GET", "/healthz/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    if (c.state) {
      // The source keeps a reference to this round's counter, so it must not be asked after the
      // round ends. The next round replaces it before sending its request, and the call after the
      // loop clears the last one.
      SetReadinessSource([&asked, st = *c.state] {
        ++asked;
        return st;
      });
    } else {
      SetReadinessSource(nullptr);
    }
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = cli_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (c.status == 200 || c.status == 503) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
    // The whole condition decides between 1 and 0. A HEAD on /readyz still asks the source, since
    // its status depends on the answer; a POST is refused without asking, and /healthz does not
    // ask at all.
    EXPECT_EQ(asked, c.path == "/readyz" && c.status != 405 && c.state ? 1 : 0);
  }
  SetReadinessSource(nullptr);
}

// /debug/pending asks its source at each request, in the format the query names.
TEST_F(ProfilingTest, PendingPage) {
  struct Case {
    std::string name;
    bool source;
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"no source yet", false, "GET", "/debug/pending", 503, "starting\n", "text/plain"},
      {"text by default", true, "GET", "/debug/pending", 200, "text\n", "text/plain"},
      {"text asked for", true, "GET", "/debug/pending?format=text", 200, "text\n", "text/plain"},
      {"json", true, "GET", "/debug/pending?format=json", 200, "json\n", "application/json"},
      {"json, encoded", true, "GET", "/debug/pending?format=%6Ason", 200, "json\n",
       "application/json"},
      {"unknown format", true, "GET", "/debug/pending?format=xml", 400, "format is text or json\n",
       "text/plain"},
      {"HEAD", true, "HEAD", "/debug/pending", 200, "", ""},
      {"POST", true, "POST", "/debug/pending", 405, "", ""},
      {"below it", true, "GET", "/debug/pending/x", 404, "404 page not found\n", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    if (c.source) {
      SetPendingSource([&asked](bool json) {
        ++asked;
        return std::string(json ? "json\n" : "text\n");
      });
    } else {
      SetPendingSource(nullptr);
    }
    httplib::Request req;
    req.method = c.method;
    // The query is part of the path handed to the client. In the encoded row "%6A" stands for "j",
    // so the server must decode the value before comparing it with "json".
    req.path = c.target;
    auto res = cli_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (!c.type.empty()) {
      // A reverse search limited to position 0 is a prefix test, so a charset after the media type
      // is accepted. Rows with an empty type skip the check.
      EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u)
          << res->get_header_value("Content-Type");
    }
    // The source is asked once for a 200, HEAD included. An unknown format is refused before the
    // source is asked, so a bad query does not cost the work of building the page.
    EXPECT_EQ(asked, c.source && (c.status == 200) ? 1 : 0);
  }
  SetPendingSource(nullptr);
}

TEST_F(ProfilingTest, MetricsPageInTextFormat) {
  // The family goes into the registry that the page is expected to show, so a counter made in the
  // test must appear in the answer.
  static auto& family = prometheus::BuildCounter()
                            .Name("varnix_page_test_total")
                            .Help("A family the page must show.")
                            .Register(metrics::Registry());
  family.Add({{"kind", "file"}}).Increment();
  auto res = cli_->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), metrics::kContentType);
  EXPECT_NE(res->body.find("# TYPE varnix_page_test_total counter\n"), std::string::npos);
  // The leading line break ties the match to the start of a line, so the HELP and TYPE lines,
  // which also hold the name, cannot satisfy it.
  EXPECT_NE(res->body.find("\nvarnix_page_test_total{kind=\"file\"} 1"), std::string::npos);
  EXPECT_NE(res->body.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_EQ(cli_->Post("/metrics", "", "text/plain")->status, 405);
  EXPECT_EQ(cli_->Get("/metrics/")->status, 404);
}

TEST_F(ProfilingTest, SymbolLookup) {
  auto res = cli_->Get("/debug/pprof/symbol");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "num_symbols: 1\n");
  char addr[32];
  // A function of the server code itself serves as the known address. The request joins it with
  // "+0x0", and since address zero has no symbol, the answer is expected to hold one line and not
  // two.
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&ResolveSymbols));
  res = cli_->Post("/debug/pprof/symbol", std::string(addr) + "+0x0", "text/plain");
  ASSERT_TRUE(res);
  // The expected name is the demangled form, with the standard library's full type names and its
  // ABI tag. A change to the signature of ResolveSymbols, or another standard library, changes
  // this text.
  EXPECT_EQ(res->body, std::string("num_symbols: 1\n") + addr +
                           " varnix::shell::ResolveSymbols[abi:cxx11](std::basic_string_view<char, "
                           "std::char_traits<char> >)\n");
}

// A symbol look-up body is read up to the limit; beyond it the answer is 413.
TEST_F(ProfilingTest, BodyLimit) {
  // The fixture passes no limits, so a default ServerLimits holds the same values as the server. A
  // body of exactly 64 * 1024 = 65536 bytes must still pass, and one byte more is refused.
  const ServerLimits limits;
  std::string body(limits.maxBody, '+');
  auto res = cli_->Post("/debug/pprof/symbol", body, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  body += '+';
  res = cli_->Post("/debug/pprof/symbol", body, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST(PlanProfiling, Table) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    ProfilingPage page;
    int64_t seconds;
  };
  // Values that are not a positive number fall back to the default, 30 for a profile and 1 for a
  // trace, while values that are too large are refused. 9223372036854775808 is one more than
  // int64_t holds, so an overflow must count as too large and not as malformed. With a repeated
  // parameter the first one decides: "x=1&seconds=2&seconds=400" gives 2.
  const Case cases[] = {
      {"GET", "/debug/pprof/", "", ProfilingPage::kIndex, 0},
      {"HEAD", "/debug/pprof/cmdline", "", ProfilingPage::kCmdline, 0},
      {"GET", "/debug/pprof/profile", "", ProfilingPage::kProfile, 30},
      {"GET", "/debug/pprof/trace", "", ProfilingPage::kTrace, 1},
      {"GET", "/debug/pprof/trace", "seconds=300", ProfilingPage::kTrace, 300},
      {"GET", "/debug/pprof/trace", "seconds=0007", ProfilingPage::kTrace, 7},
      {"GET", "/debug/pprof/profile", "seconds=0", ProfilingPage::kProfile, 30},
      {"GET", "/debug/pprof/profile", "seconds=-5", ProfilingPage::kProfile, 30},
      {"GET", "/debug/pprof/profile", "seconds=abc", ProfilingPage::kProfile, 30},
      {"GET", "/debug/pprof/profile", "seconds=", ProfilingPage::kProfile, 30},
      {"GET", "/debug/pprof/profile", "seconds=%35", ProfilingPage::kProfile, 5},
      {"GET", "/debug/pprof/profile", "x=1&seconds=2&seconds=400", ProfilingPage::kProfile, 2},
      {"GET", "/debug/pprof/profile", "seconds=301", ProfilingPage::kBadSeconds, 0},
      {"GET", "/debug/pprof/trace", "seconds=100000000", ProfilingPage::kBadSeconds, 0},
      {"GET", "/debug/pprof/trace", "seconds=9223372036854775808", ProfilingPage::kBadSeconds, 0},
      {"GET", "/debug/pprof/trace", "seconds=99999999999999999999999999",
       ProfilingPage::kBadSeconds, 0},
      {"POST", "/debug/pprof/symbol", "", ProfilingPage::kSymbolPost, 0},
      {"POST", "/debug/pprof/trace", "seconds=5", ProfilingPage::kMethodNotAllowed, 0},
      {"FOO", "/debug/pprof/", "", ProfilingPage::kMethodNotAllowed, 0},
      {"GET", "/debug/pprof/nothing", "", ProfilingPage::kUnknownProfile, 0},
      {"GET", "/debug/pprof", "", ProfilingPage::kNotFound, 0},
      {"GET", "/elsewhere", "", ProfilingPage::kNotFound, 0},
  };
  for (const auto& c : cases) {
    const ProfilingPlan plan = PlanProfiling(c.method, c.path, c.query);
    EXPECT_EQ(plan.page, c.page) << c.method << " " << c.path << "?" << c.query;
    // Zero in a row means that the duration is not compared; it matters for the two capture pages
    // alone.
    if (c.seconds != 0) {
      EXPECT_EQ(plan.seconds, c.seconds) << c.path << "?" << c.query;
    }
  }
}

// Durations beyond the limit are refused with an answer naming it; nothing is captured.
TEST_F(ProfilingTest, CaptureDurationLimit) {
  // The last number is beyond the int64_t range, which checks over HTTP that an overflowing value
  // gets the same answer as 301.
  const std::pair<const char*, const char*> cases[] = {
      {"/debug/pprof/profile?seconds=301", "profile duration exceeds the limit of 300 seconds\n"},
      {"/debug/pprof/trace?seconds=100000000", "trace duration exceeds the limit of 300 seconds\n"},
      {"/debug/pprof/profile?seconds=10000000000000000000",
       "profile duration exceeds the limit of 300 seconds\n"},
  };
  for (const auto& [path, body] : cases) {
    auto res = cli_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(res->body, body);
  }
}

// A capture in progress ends when the server shuts down and answers what it holds.
TEST(ProfilingServer, ShutdownEndsCaptureInProgress) {
  for (const char* path : {"/debug/pprof/trace?seconds=300", "/debug/pprof/profile?seconds=300"}) {
    ServerTask server(ServerTask::Kind::kProfiling, "127.0.0.1", 0);
    server.Start();
    ASSERT_TRUE(server.WaitListening());
    // The request blocks until the capture ends, so it runs on a thread of its own. The lambda
    // uses the server by reference; the future is declared after the server, and its destructor
    // waits for the thread, so the server outlives the request even if an assertion leaves early.
    auto answer = std::async(std::launch::async, [&] {
      httplib::Client cli("127.0.0.1", server.BoundPort());
      // The timeout is longer than the 300 second capture, so a shutdown that fails to end the
      // capture shows up in the time checks and not as a client timeout.
      cli.set_read_timeout(std::chrono::seconds(400));
      auto res = cli.Get(path);
      return res ? res->status : -1;
    });
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Shutdown(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << path;
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << path;
    const int status = answer.get();
    // 501 is accepted for the CPU profile alone, as a build without the profiler cannot serve it.
    // The trace must answer 200, and -1, a request without an answer, fails for both.
    EXPECT_TRUE(status == 200 ||
                (status == 501 && std::string(path).find("profile") != std::string::npos))
        << path << " " << status;
  }
}

// The CPU profile is written into a directory of its own, which is gone after the answer.
TEST(PrivateTempFile, OwnDirectoryAndUnforeseeableName) {
  // The process id in the name keeps test runs at the same time out of each other's directory,
  // which the emptiness checks below depend on.
  const std::string tmp =
      std::filesystem::temp_directory_path() / ("servers-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  EnvGuard env("TMPDIR", tmp);
  std::string dir, path;
  {
    // The inner scope ends the life of both objects, whose destructors must remove what they
    // created. The paths are copied into outer strings so that they can be checked afterwards.
    PrivateTempFile a, b;
    ASSERT_EQ(a.Create("varnix-cpu"), nullptr);
    ASSERT_EQ(b.Create("varnix-cpu"), nullptr);
    EXPECT_NE(a.Path(), b.Path());
    dir = a.Dir();
    path = a.Path();
    EXPECT_EQ(std::filesystem::path(dir).parent_path(), tmp);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the directory is open to its
    // owner alone, and the file can be read and written by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // The profile page: while it runs only a private directory is there; afterwards nothing.
  ServerTask server(ServerTask::Kind::kProfiling, "127.0.0.1", 0);
  server.Start();
  ASSERT_TRUE(server.WaitListening());
  auto answer = std::async(std::launch::async, [&] {
    httplib::Client cli("127.0.0.1", server.BoundPort());
    cli.set_read_timeout(std::chrono::seconds(30));
    auto res = cli.Get("/debug/pprof/profile?seconds=2");
    return res ? res->status : -1;
  });
  // One second is about the middle of the two second capture, when the directory should exist and
  // the answer should still be pending.
  std::this_thread::sleep_for(1s);
#if VARNIX_HAVE_PROFILER
  std::vector<std::filesystem::path> during;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) during.push_back(e.path());
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(during[0])) << during[0];
  // Waiting for the answer here also fixes the order for the emptiness check that follows: the
  // page must have removed its directory by the time the client has the answer.
  EXPECT_EQ(answer.get(), 200);
#else
  EXPECT_EQ(answer.get(), 501);
#endif
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_EQ(server.Shutdown(), nullptr);
  std::filesystem::remove_all(tmp);
}

TEST_F(ProfilingTest, TraceCapturesWork) {
  // The capture needs spans recorded while it runs. One every 5 ms would give up to about 200 in a
  // second, so asking for more than 10 leaves room for a slow machine. The jthread asks its loop
  // to stop and joins it when the test ends.
  std::jthread worker([](std::stop_token st) {
    while (!st.stop_requested()) {
      trace::Span s("HandleEvent", "data");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto res = cli_->Get("/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The parsed elements point into memory owned by the parser, so it must outlive both the
  // document and the array.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(res->body).get(doc), simdjson::SUCCESS);
  simdjson::dom::array events;
  ASSERT_EQ(doc["traceEvents"].get(events), simdjson::SUCCESS);
  EXPECT_GT(events.size(), 10u);
}

TEST_F(ProfilingTest, CpuProfileReadByPprof) {
  if (std::system("command -v google-pprof >/dev/null") != 0)
    GTEST_SKIP() << "google-pprof missing";
  std::jthread burner([](std::stop_token st) {
    // The volatile variable keeps the compiler from removing the loop. A CPU profile samples
    // running code, so without this load an idle process could give an empty profile.
    volatile uint64_t x = 0;
    while (!st.stop_requested()) x = x * 31 + 7;
  });
  auto res = cli_->Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_FALSE(res->body.empty());
  const auto dir = std::filesystem::temp_directory_path();
  const std::string file = (dir / ("cpu-" + std::to_string(::getpid()) + ".prof")).string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command below reads it.
  std::ofstream(file, std::ios::binary) << res->body;
  // The process id is written out because /proc/self would name the process that opens it, the
  // profile reader, instead of this test binary whose symbols are needed.
  const std::string cmd = "google-pprof --text /proc/" + std::to_string(::getpid()) + "/exe " +
                          file + " > " + file + ".txt 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream txt(file + ".txt");
  std::string out((std::istreambuf_iterator<char>(txt)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("Total:"), std::string::npos) << out;
  std::filesystem::remove(file);
  std::filesystem::remove(file + ".txt");
}

}  // namespace
}  // namespace varnix::shell
