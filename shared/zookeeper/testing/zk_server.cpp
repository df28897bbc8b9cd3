#include "shared/zookeeper/testing/zk_server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "shared/tlscipher/tls_config.h"

namespace varnix::zookeeper::testing {

namespace {

std::string Script(const char* name) {
  return std::string(VARNIX_SOURCE_DIR) + "/scripts/" + name;
}

// Runs a command, returning its standard output; fails on a non-zero exit status.
[[nodiscard]] errors::Error Run(const std::string& cmd, std::string& out) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return errors::New("cannot run " + cmd);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return errors::New("command failed (" + std::to_string(status) + "): " + cmd);
  return nullptr;
}

// Reads the `export NAME=value` lines of zk-start.sh.
void ParseExports(const std::string& text, ServerInfo& info) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto take = [&](const std::string& name, std::string& into) {
      const std::string prefix = "export " + name + "=";
      if (line.rfind(prefix, 0) == 0) into = line.substr(prefix.size());
    };
    take("VARNIX_TEST_ZK_URI", info.uri);
    take("VARNIX_TEST_ZK_CERTS", info.certsDir);
    take("VARNIX_TEST_ZK_DIR", info.dir);
  }
}

std::string NewDir(const char* tag) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

[[nodiscard]] errors::Error StartIn(const std::string& dir, const char* mode, ServerInfo& info) {
  std::string out;
  if (auto err = Run("bash '" + Script("zk-start.sh") + "' " + mode + " '" + dir + "'", out))
    return err;
  ParseExports(out, info);
  if (info.uri.empty()) return errors::New("zk-start.sh printed no address: " + out);
  return nullptr;
}

// The test clients' session timeout and time limit per connection attempt.
constexpr std::chrono::milliseconds kTestSessionTimeout{20000};
constexpr std::chrono::milliseconds kTestDialTimeout{10000};
// How long a server just started may take to grant its first session.
constexpr auto kFirstSessionLimit = std::chrono::seconds(60);

// Returns once the server grants a session and answers on it. A fresh server's first session is
// its slowest (it makes its transaction log and loads its session and TLS code): it is taken
// here, not by a test's first request within that test's own time limits.
[[nodiscard]] errors::Error AwaitSession(const ServerInfo& info) {
  std::shared_ptr<Client> c;
  if (auto err = ConnectForTest(info.uri, TlsDialer(info.certsDir), c)) return err;
  const auto until = std::chrono::steady_clock::now() + kFirstSessionLimit;
  errors::Error err;
  bool exists = false;
  // A request fails when a round of connection attempts failed; the next one waits for the
  // client's next round.
  do {
    err = c->Exists("/", exists);
  } while (err && std::chrono::steady_clock::now() < until);
  c->Close();
  if (err)
    return errors::New("the ZooKeeper server at " + info.uri +
                       " grants no session: " + errors::Text(err));
  return nullptr;
}

std::mutex g_mu;
ServerInfo g_shared;
bool g_started = false;
bool g_awaited = false;

void StopSharedAtExit() {
  std::string out;
  // At exit nobody is left to tell: a server that did not stop dies with the test run's group.
  (void)Run("bash '" + Script("zk-stop.sh") + "' '" + g_shared.dir + "'", out);
  std::error_code ec;
  std::filesystem::remove_all(g_shared.dir, ec);
}

}  // namespace

bool JavaAvailable() {
  return std::system("command -v java >/dev/null 2>&1") == 0;
}

errors::Error SharedServer(ServerInfo& out) {
  std::lock_guard lock(g_mu);
  if (g_shared.uri.empty()) {
    const char* uri = std::getenv("VARNIX_TEST_ZK_URI");
    const char* certs = std::getenv("VARNIX_TEST_ZK_CERTS");
    const char* dir = std::getenv("VARNIX_TEST_ZK_DIR");
    if (uri && *uri && certs && *certs) {
      g_shared = ServerInfo{uri, certs, dir ? dir : ""};
    } else if (!g_started) {
      g_started = true;
      const std::string d = NewDir("varnix-zk");
      if (d.empty()) return errors::New("cannot make a directory for ZooKeeper");
      ServerInfo info;
      if (auto err = StartIn(d, "--env", info)) return err;
      g_shared = info;
      std::atexit(StopSharedAtExit);
      // Child processes of this test (death tests) use the same server.
      ::setenv("VARNIX_TEST_ZK_URI", info.uri.c_str(), 1);
      ::setenv("VARNIX_TEST_ZK_CERTS", info.certsDir.c_str(), 1);
      ::setenv("VARNIX_TEST_ZK_DIR", info.dir.c_str(), 1);
    } else {
      return errors::New("the test ZooKeeper server could not be started");
    }
  }
  if (!g_awaited) {
    if (auto err = AwaitSession(g_shared)) return err;
    g_awaited = true;
  }
  out = g_shared;
  return nullptr;
}

PrivateServer::~PrivateServer() {
  (void)Stop();  // a destructor has nobody to tell; the directory goes below either way
  if (!info_.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(info_.dir, ec);
  }
}

errors::Error PrivateServer::Start() {
  const std::string d = NewDir("varnix-zk-own");
  if (d.empty()) return errors::New("cannot make a directory for ZooKeeper");
  info_ = ServerInfo{};
  if (auto err = StartIn(d, "--env", info_)) {
    info_.dir = d;
    return err;
  }
  running_ = true;
  return AwaitSession(info_);
}

errors::Error PrivateServer::Stop() {
  if (!running_) return nullptr;
  running_ = false;
  std::string out;
  return Run("bash '" + Script("zk-stop.sh") + "' '" + info_.dir + "'", out);
}

errors::Error PrivateServer::Restart() {
  ServerInfo again;
  if (auto err = StartIn(info_.dir, "--restart", again)) return err;
  running_ = true;
  return AwaitSession(info_);
}

Dialer TlsDialer(const std::string& certsDir) {
  return [certsDir](std::string_view, const std::string& address, std::chrono::milliseconds timeout,
                    std::unique_ptr<Connection>& out) -> errors::Error {
    std::string host, port;
    if (auto err = SplitHostPort(address, host, port)) return err;
    tlscipher::ClientTlsSettings s;
    s.caFile = certsDir + "/" + std::string(tlscipher::kCAFile);
    s.certFile = certsDir + "/" + std::string(tlscipher::kCertFile);
    s.keyFile = certsDir + "/" + std::string(tlscipher::kKeyFile);
    std::ifstream ca(s.caFile);
    std::stringstream ss;
    ss << ca.rdbuf();
    s.caPem = ss.str();
    tlscipher::SslCtxPtr ctx;
    if (auto err = tlscipher::NewClientContext(s, ctx)) return err;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    UniqueFd fd;
    if (auto err = DialTcp(address, timeout, fd)) return err;
    return StartTls(
        std::move(fd), ctx.get(), [&](SSL* ssl) { return tlscipher::SetPeerHost(ssl, host); },
        deadline, out);
  };
}

errors::Error ConnectForTest(const std::string& uri, Dialer dialer, std::shared_ptr<Client>& out) {
  ClientOptions options;
  options.dialTimeout = kTestDialTimeout;
  return Client::Connect({uri}, kTestSessionTimeout, std::move(dialer), out, options);
}

}  // namespace varnix::zookeeper::testing
