#include "reporting/varnix/servers.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "reporting/varnix/pprof.h"
#include "shared/logging/logging.h"

namespace varnix::shell {

namespace {

logging::LogFields log;

using SteadyTime = std::chrono::steady_clock::time_point;

std::string ErrnoText(int e) {
  std::string reason = std::strerror(e);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return reason;
}

void CloseConnection(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// A connection as the HTTP library reads and writes it, with one deadline for reading the
// whole request and a limit for every single wait.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int sock, SteadyTime readDeadline, std::chrono::milliseconds ioWait)
      : sock_(sock), readDeadline_(readDeadline), ioWait_(ioWait) {}

  bool is_readable() const override { return Wait(POLLIN, ReadWait()); }
  bool is_writable() const override { return Wait(POLLOUT, ioWait_); }

  ssize_t read(char* ptr, size_t size) override {
    // The library reads the request line and headers one byte at a time; serve those from a
    // buffer.
    if (off_ < len_) {
      const size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, buf_, sizeof buf_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    off_ = 0;
    return read(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  std::chrono::milliseconds ReadWait() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        readDeadline_ - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(left, ioWait_));
  }

  bool Wait(short events, std::chrono::milliseconds limit) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  template <class Fn>
  void Address(Fn fn, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (fn(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int sock_;
  SteadyTime readDeadline_;
  std::chrono::milliseconds ioWait_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

// Set while the accepting thread hands over a connection that no worker can take.
thread_local bool tShed = false;

// Up to a fixed number of workers with a bounded queue of accepted connections. A worker is
// started only when a connection finds none idle, so that a server asked one request at a time
// (probes, scrapes) keeps one thread instead of the whole set; once started it stays until the
// pool shuts down. A connection beyond the queue is handed back at once with tShed set, which
// makes the server answer 503 and close it.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t maxQueued)
      : maxWorkers_(workers == 0 ? 1 : workers), maxQueued_(maxQueued) {}
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!stopping_ && jobs_.size() < maxQueued_) {
        jobs_.push_back(std::move(fn));
        if (idle_ < jobs_.size() && threads_.size() < maxWorkers_) {
          threads_.emplace_back([this] { Work(); });
        }
        cv_.notify_one();
        return;
      }
    }
    Shed(fn);
  }

  // Lets the requests in progress end; connections still waiting are answered 503.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& fn : jobs) Shed(fn);
  }

 private:
  static void Shed(const std::function<void()>& fn) {
    tShed = true;
    fn();
    tShed = false;
  }

  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t maxWorkers_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // workers waiting for a connection
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The HTTP library's server, serving each connection through a DeadlineStream: one request per
// connection, read within the limits.
class LimitedServer final : public httplib::Server {
 public:
  // `listening` runs on the serving task when the library starts accepting: it asks for its task
  // pool only after it counts itself running, so a stop() from then on ends the serving.
  LimitedServer(const ServerLimits& limits, std::function<void()> listening) : limits_(limits) {
    new_task_queue = [w = limits.workers, q = limits.maxQueued, listening = std::move(listening)] {
      listening();
      return new BoundedPool(w, q);
    };
    set_payload_max_length(limits.maxBody);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (tShed) {
      static constexpr std::string_view k503 =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(sock, k503.data(), k503.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      CloseConnection(sock);
      return false;
    }
    DeadlineStream strm(sock, std::chrono::steady_clock::now() + limits_.requestRead,
                        limits_.ioWait);
    bool closed = false;
    const bool ok = process_request(strm, true, closed, nullptr);
    Linger(sock);
    return ok;
  }

  // Closes after the answer without resetting it: a request body that was never read (the
  // liveness answer does not read it) would otherwise make the close reset the connection
  // before the client read the answer.
  void Linger(int sock) const {
    ::shutdown(sock, SHUT_WR);
    char drain[4096];
    size_t total = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (total < limits_.maxBody) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(sock, drain, sizeof drain, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    ::close(sock);
  }

  const ServerLimits limits_;
};

// Methods that the HTTP library parses; it answers any other method 400 before routing.
bool LibraryKnowsMethod(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  for (auto k : kKnown) {
    if (k == m) return true;
  }
  return false;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

void Apply(const RouteAnswer& a, httplib::Response& res) {
  res.status = a.status;
  if (!a.location.empty()) res.set_header("Location", a.location);
  if (!a.body.empty()) res.set_content(a.body, "text/plain; charset=utf-8");
}

// "host:port" as a listen error names it; an IPv6 host in brackets.
std::string JoinHostPort(const std::string& host, int port) {
  const std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return h + ":" + std::to_string(port);
}

errors::Error RefuseAddress(std::string_view text, const std::string& why) {
  std::string msg;
  logging::AppendQuoted(msg, text);
  msg += " is not a listen address: " + why +
         "; expected host:port with a port from 1 to 65535 and an empty host for every interface, "
         "such as \"127.0.0.1:9089\" or \":9089\"";
  return errors::New(std::move(msg));
}

// The raw query is what follows "?" in the request target.
std::string_view RawQuery(const std::string& target) {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

}  // namespace

std::pair<ListenAddress, errors::Error> ParseListenAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return {{}, RefuseAddress(text, "the \"[\" of an IPv6 host is not closed")};
    }
    host = text.substr(1, close - 1);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) {
      return {{}, RefuseAddress(text, "the host in brackets is not an IPv6 address")};
    }
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return {{}, RefuseAddress(text, "no \":\" and port after the IPv6 host")};
    }
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return {{}, RefuseAddress(text, "no \":\" before the port")};
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return {{}, RefuseAddress(text, "an IPv6 host must be written in brackets")};
    }
    for (char c : host) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-') {
        return {{},
                RefuseAddress(text,
                              "the host holds a character that is not a letter, digit, "
                              "\".\" or \"-\"")};
      }
    }
  }
  int number = 0;
  const bool digits =
      !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!digits || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return {{},
            RefuseAddress(text, port.empty() ? "the port is missing"
                                             : "the port is not a number from 1 to 65535")};
  }
  return {ListenAddress{std::string(host), number}, nullptr};
}

std::pair<ListenAddress, errors::Error> ListenAddressFromEnvironment(
    const char* name, const ListenAddress& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {fallback, nullptr};
  auto [address, err] = ParseListenAddress(value);
  if (err) return {fallback, errors::New(std::string(name) + " " + err->Error())};
  return {std::move(address), nullptr};
}

ServerTask::ServerTask(Kind kind, std::string host, int port, ServerLimits limits)
    : kind_(kind),
      host_(std::move(host)),
      port_(port),
      server_(std::make_unique<LimitedServer>(limits, [this] { Mark(true); })) {
  // Address reuse for restarts, but no port sharing: a taken port must fail to bind.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (kind_ == Kind::kLiveness) {
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      Apply(RouteLiveness(req.method, req.path, RawQuery(req.target)), res);
      return httplib::Server::HandlerResponse::Handled;
    });
  } else {
    RegisterProfilingPages(*server_, captures_.get_token());
  }
  // A method outside the library's list fails its request-line check (400) before any routing,
  // with only the method, target and version known; route it like any other method.
  server_->set_error_handler(httplib::Server::HandlerWithResponse([kind](
                                                                      const httplib::Request& req,
                                                                      httplib::Response& res) {
    if (res.status != 400 || !req.path.empty() || LibraryKnowsMethod(req.method) ||
        !IsToken(req.method) || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const size_t q = req.target.find('?');
    const std::string path = httplib::detail::decode_url(req.target.substr(0, q), false);
    if (kind == Kind::kLiveness) {
      Apply(RouteLiveness(req.method, path, RawQuery(req.target)), res);
    } else {
      // Never GET: outside the pages 404, on them 405.
      const bool inside = PlanProfiling(req.method, path, "").page != ProfilingPage::kNotFound;
      Apply(inside ? RouteAnswer{405, "", ""} : RouteAnswer{404, "404 page not found\n", ""}, res);
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
}

ServerTask::~ServerTask() {
  (void)Shutdown();  // it cannot fail; the owner's own call is the one that reports
}

void ServerTask::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ServerTask::LogStartFailure(int port, const std::string& err) {
  if (kind_ == Kind::kLiveness) {
    log.Errorf("Unable to Start HTTP server on PORT %d: %s", port, err);
  } else {
    log.Infof("Unable to Start HTTP server on PORT %d: %s", port, err);
  }
}

void ServerTask::Run() {
  pthread_setname_np(pthread_self(), kind_ == Kind::kLiveness ? "http-liveness" : "http-pprof");
  const std::string bindHost = host_.empty() ? "0.0.0.0" : host_;
  int bound = -1;
  if (port_ == 0) {
    bound = server_->bind_to_any_port(bindHost);
  } else if (server_->bind_to_port(bindHost, port_)) {
    bound = port_;
  }
  if (bound <= 0) {
    const int e = errno;
    LogStartFailure(port_, "listen tcp " + JoinHostPort(host_, port_) + ": bind: " + ErrnoText(e));
    Mark(false);
    return;
  }
  boundPort_ = bound;
  // The library ends serving with false only when accepting failed; a shutdown ends it with
  // true.
  if (!server_->listen_after_bind()) {
    const int e = errno;
    LogStartFailure(bound, "accept tcp " + JoinHostPort(host_, bound) + ": " + ErrnoText(e));
  }
  Mark(false);
}

void ServerTask::Mark(bool listening) {
  {
    std::lock_guard lock(stateMu_);
    (listening ? listening_ : ended_) = true;
  }
  stateCv_.notify_all();
}

bool ServerTask::AwaitListeningOrEnd(std::chrono::milliseconds bound) {
  std::unique_lock lock(stateMu_);
  stateCv_.wait_for(lock, bound, [this] { return listening_ || ended_; });
  return listening_ && !ended_;
}

bool ServerTask::WaitListening() {
  return AwaitListeningOrEnd(std::chrono::seconds(10));
}

errors::Error ServerTask::Shutdown() {
  if (!thread_.joinable()) return nullptr;
  // The library ignores a stop() before it runs; its task either gets there or ends without.
  {
    std::unique_lock lock(stateMu_);
    stateCv_.wait(lock, [this] { return listening_ || ended_; });
  }
  captures_.request_stop();
  server_->stop();
  thread_.join();
  return nullptr;
}

}  // namespace varnix::shell
