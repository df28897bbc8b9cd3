/*
 * Swaps process-wide state for test doubles and supplies files and sockets for tests. The log,
 * store, environment and directory guards change that state in the constructor and put it back or
 * clear it in the destructor, so a guard has to outlive the code that relies on it. RunWithClock
 * drives a manual clock while a function runs in its own thread. Pki makes its certificates on
 * first use, in a directory from MakeTempDir, and RawServer answers from a thread of its own.
 */
#include "microservices/common/analytics/testing/analytics_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "microservices/common/analytics/connection.h"
#include "shared/configstore/configstore.h"
#include "shared/logging/logging.h"

namespace varnix::analytics::testing {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------

LogCapture::LogCapture() {
  // The callback keeps a pointer to this object and may run in whichever thread logs, hence the
  // lock; the destructor must take it out before lines_ is gone.
  logging::SetOutput([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return true;
  });
}

LogCapture::~LogCapture() {
  logging::SetOutput(nullptr);
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

namespace {
std::string Prefix(std::string_view level) {
  std::string p = "level=";
  logging::AppendQuoted(p, level);
  p += " msg=";
  return p;
}
}  // namespace

int LogCapture::Count(std::string_view level, std::string_view msg) {
  std::string want = Prefix(level);
  logging::AppendQuoted(want, msg);
  int n = 0;
  for (const auto& l : Lines()) {
    if (l.starts_with(want) &&
        (l.size() == want.size() || l[want.size()] == ' ' || l[want.size()] == '\n')) {
      ++n;
    }
  }
  return n;
}

int LogCapture::CountContaining(std::string_view level, std::string_view part) {
  const std::string prefix = Prefix(level);
  std::string quoted;
  logging::AppendQuoted(quoted, part);
  // The outer quotes go but the escapes stay, so the part is compared in the form the log writes
  // it and can match in the middle of a message.
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  int n = 0;
  for (const auto& l : Lines()) {
    if (l.starts_with(prefix) && l.find(inner) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// ---------------------------------------------------------------------------------------------

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv and unsetenv may invalidate the pointer from getenv.
  // old_ stays empty for a variable that was not set, which tells the destructor to unset it
  // again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ChdirGuard::ChdirGuard(const std::string& dir) : old_(fs::current_path().string()) {
  fs::current_path(dir);
}

ChdirGuard::~ChdirGuard() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

// ---------------------------------------------------------------------------------------------

StoreValues::StoreValues() {
  // Each lookup is recorded first, so Asked also shows names that failed, with repeats. An
  // unreachable name fails even when Set gave it a value, and a name never set gets a different
  // error from an unreachable one.
  configstore::SetParamSourceForTest(
      [this](std::string_view name) -> std::pair<std::string, errors::Error> {
        std::lock_guard lock(mu_);
        asked_.emplace_back(name);
        if (allUnreachable_) return {"", errors::New(std::string(kStoreDown))};
        for (const auto& u : unreachable_) {
          if (u == name) return {"", errors::New(std::string(kStoreDown))};
        }
        auto it = values_.find(name);
        if (it == values_.end()) return {"", errors::New("Invalid config parameter")};
        return {it->second, nullptr};
      });
}

StoreValues::~StoreValues() {
  configstore::SetParamSourceForTest(nullptr);
}

void StoreValues::Set(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  values_[std::move(name)] = std::move(value);
}

void StoreValues::Unreachable(std::string name) {
  std::lock_guard lock(mu_);
  if (name.empty()) {
    allUnreachable_ = true;
  } else {
    unreachable_.push_back(std::move(name));
  }
}

std::vector<std::string> StoreValues::Asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

// ---------------------------------------------------------------------------------------------

void RunWithClock(clk::ManualClock& clock, clk::Duration step, const std::function<void()>& fn,
                  int* advanced, const Executor* loop) {
  std::promise<void> done;
  auto finished = done.get_future();
  // fn runs in another thread so that its sleeps can be ended from here. It must not throw: an
  // exception leaving the thread function ends the process.
  std::thread t([&] {
    fn();
    done.set_value();
  });
  int steps = 0;
  while (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (loop != nullptr && clock.Sleepers() == 0 && loop->Sleeping() > 0) {
      clock.Advance(step);
      ++steps;
      // The step wakes the loop: let it end its due sleeps before the next step.
      finished.wait_for(std::chrono::milliseconds(10));
      continue;
    }
    // Waits at most 5 ms for a sleeper, then looks again whether fn has finished. If
    // GetConfigParamWithRetry runs on this clock and keeps failing, steps of 60 s end its three
    // waits in three steps.
    if (clock.WaitForSleepers(1, std::chrono::milliseconds(5))) {
      clock.Advance(step);
      ++steps;
      // Let the woken sleeper leave before looking for the next one. It may sleep again at
      // once, so the count need not be seen at 0: give up looking after a short while.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (clock.Sleepers() > 0 && std::chrono::steady_clock::now() < until &&
             finished.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
      }
    }
  }
  t.join();
  if (advanced) *advanced = steps;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Removes the directories made by MakeTempDir when the process ends.
struct TempDirs {
  std::mutex mu;
  std::vector<std::string> dirs;
  ~TempDirs() {
    for (const auto& d : dirs) {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }
};
TempDirs& Temps() {
  static TempDirs t;
  return t;
}
}  // namespace

std::string MakeTempDir(std::string_view prefix) {
  // mkdtemp writes the chosen name over the six X characters, so pattern must be writable and
  // afterwards holds the real path.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  auto& t = Temps();
  std::lock_guard lock(t.mu);
  t.dirs.push_back(pattern);
  return pattern;
}

namespace {

bool Run(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

TestPki MakePki(std::string& error) {
  TestPki p;
  p.dir = MakeTempDir("varnix-analytics-pki-");
  const std::string d = p.dir;
  p.caFile = d + "/ca.pem";
  p.caKeyFile = d + "/ca.key";
  p.serverCert = d + "/server.pem";
  p.serverKey = d + "/server.key";
  p.otherNameCert = d + "/other.pem";
  p.otherNameKey = d + "/other.key";
  p.clientCert = d + "/client.pem";
  p.clientKey = d + "/client.key";
  p.strangerCaFile = d + "/stranger.pem";
  p.clientDir = d + "/client";
  const std::string q = "cd '" + d + "' && ";
  const std::string ec = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string log = " >>'" + d + "/openssl.log' 2>&1";
  auto ca = [&](const std::string& name, const std::string& cn) {
    return Run(q + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes " +
               "-keyout " + name + ".key -out " + name + ".pem -days 30 -subj '/CN=" + cn + "' " +
               "-addext 'basicConstraints=critical,CA:TRUE' " +
               "-addext 'keyUsage=critical,keyCertSign,cRLSign'" + log);
  };
  auto leaf = [&](const std::string& name, const std::string& san) {
    return Run(q + "printf '%s\\n' 'basicConstraints=CA:FALSE' 'subjectAltName=" + san +
               "' 'extendedKeyUsage=serverAuth,clientAuth' > " + name + ".ext && " + ec +
               "-keyout " + name + ".key -out " + name + ".csr -subj '/CN=varnix test " + name +
               "'" + log + " && openssl x509 -req -in " + name +
               ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name +
               ".pem -days 30 -extfile " + name + ".ext" + log);
  };
  // The order counts: the leaves are signed with the files of the first CA. The chain stops at the
  // first failure, and the paths are then returned with error set even though some files may not
  // exist.
  if (!ca("ca", "varnix analytics test CA") || !ca("stranger", "varnix stranger CA") ||
      !leaf("server", "IP:127.0.0.1,DNS:localhost") || !leaf("other", "DNS:other.example") ||
      !leaf("client", "DNS:varnix-client")) {
    error = "openssl failed, see " + d + "/openssl.log";
    return p;
  }
  // This creates clientDir as well. These forms throw, so a failed copy leaves Pki's static unset
  // and the next call starts over in a new directory.
  fs::create_directories(p.clientDir + "/certs/rootCAs");
  fs::copy_file(p.caFile, p.clientDir + "/certs/rootCAs/SSCert.pem");
  fs::copy_file(p.clientCert, p.clientDir + "/certs/servercert.pem");
  fs::copy_file(p.clientKey, p.clientDir + "/certs/serverkey.pem");
  return p;
}

}  // namespace

const TestPki& Pki(std::string* error) {
  static std::string err;
  // err is declared first because MakePki fills it while pki is being built. Both last until the
  // process ends, so later calls get the same text without running openssl again.
  static const TestPki pki = MakePki(err);
  if (error) *error = err;
  return pki;
}

// ---------------------------------------------------------------------------------------------

std::string RefusedHostPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(fd);  // bound but never listening: the port refuses connections
  return "127.0.0.1:" + std::to_string(port);
}

RawServer::RawServer(std::string rawAnswer) : answer_(std::move(rawAnswer)) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 16);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last: the thread uses fd_, and the socket already listens, so a client can connect as
  // soon as the constructor returns.
  thread_ = std::thread([this] { Run(); });
}

RawServer::~RawServer() {
  // The thread polls fd_, so it is joined before the descriptor is closed. An idle server sees
  // stop_ within about 20 ms; one waiting on a silent client can take 2 s more.
  stop_ = true;
  thread_.join();
  close(fd_);
}

std::string RawServer::HostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void RawServer::Run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    // Read the request head (and whatever body came with it).
    std::string req;
    char buf[4096];
    // Reading ends at the blank line after the headers, or when the client closes, fails or stays
    // silent for 2 s; the answer is sent in each case.
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 2000) <= 0) break;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    size_t off = 0;
    while (off < answer_.size()) {
      // send may take only part of the bytes, so off moves on by what it took. MSG_NOSIGNAL turns
      // a closed peer into an error instead of a SIGPIPE that would end the process.
      const ssize_t n = send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(c);
  }
}

errors::Error UsePlainStore(const std::string& hostPort) {
  // Needed first: initClient keeps an existing client, so without the reset an earlier HTTPS
  // client would stay in use.
  OSConn.ResetForTest();
  OSConn.SetConfig({hostPort, false});
  return OSConn.initClient();
}

}  // namespace varnix::analytics::testing
