#include "tools/opensearch-standin/standin.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace varnix::standin {

namespace {

// The server gives each open connection a thread of its pool for as long as the connection is kept
// alive, so the pool must outnumber what a client keeps open at once: a cluster serves them all,
// and a connection left waiting for a thread would never be answered while the others stay busy.
// varnix keeps up to 64 connections on its event loop, besides those of its blocking exchanges.
constexpr size_t kServerThreads = 160;

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts down the server side of accepted connections on localPort (only the one from remotePort
// when it is not -1). httplib does not hand its sockets to handlers, so they are found among the
// process's descriptors; shutdown (not close) leaves the descriptor to its owner.
void ShutdownAccepted(int localPort, int remotePort) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (PortOf(local) != localPort) continue;
    len = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (remotePort != -1 && PortOf(peer) != remotePort) continue;
    shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

// The socket inode of the TCP connection from 127.0.0.1:clientPort to serverPort, as the kernel
// lists it in /proc/net/tcp (addresses and ports in hexadecimal); 0 when it is not listed.
unsigned long ClientSocketInode(int clientPort, int serverPort) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto port = [](const std::string& address) {
        const size_t colon = address.rfind(':');
        return colon == std::string::npos
                   ? -1
                   : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
      };
      if (port(local) == clientPort && port(remote) == serverPort && inode != 0) return inode;
    }
  }
  return 0;
}

// Whether process `pid` holds the client end of the connection from clientPort to serverPort.
bool ProcessOwnsConnection(int pid, int clientPort, int serverPort) {
  const unsigned long inode = ClientSocketInode(clientPort, serverPort);
  if (inode == 0) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  const std::string dirName = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(dirName.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  char target[64];
  while (dirent* entry = readdir(dir)) {
    const std::string link = dirName + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool PrefixMatches(const std::string& prefix, const std::string& path) {
  return prefix.empty() || path.compare(0, prefix.size(), prefix) == 0;
}

// "/_bulk" and "/INDEX/_bulk", with or without a trailing slash.
bool IsBulkPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  constexpr std::string_view kBulk = "/_bulk";
  if (!path.ends_with(kBulk)) return false;
  path.remove_suffix(kBulk.size());
  return path.find('/', 1) == std::string_view::npos;
}

}  // namespace

OpenSearchStandin::OpenSearchStandin(StandinOptions options) : options_(std::move(options)) {}

OpenSearchStandin::~OpenSearchStandin() {
  Stop();
}

std::string OpenSearchStandin::HostPort() const {
  return options_.host + ":" + std::to_string(Port());
}

std::string OpenSearchStandin::Url() const {
  return (Tls() ? "https://" : "http://") + HostPort();
}

errors::Error OpenSearchStandin::Start() {
  std::lock_guard lock(lifeMu_);
  if (server_) return errors::New("opensearch stand-in: already started");
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
  return Listen(options_.port);
}

errors::Error OpenSearchStandin::MakeServer(std::unique_ptr<httplib::Server>& out) const {
  if (!Tls()) {
    out = std::make_unique<httplib::Server>();
    return nullptr;
  }
  auto tls = std::make_unique<httplib::SSLServer>(
      options_.certFile.c_str(), options_.keyFile.c_str(),
      options_.clientCaFile.empty() ? nullptr : options_.clientCaFile.c_str());
  if (!tls->is_valid()) {
    return errors::New("opensearch stand-in: cannot load the TLS certificate, key or client CA (" +
                       options_.certFile + ", " + options_.keyFile + ", " + options_.clientCaFile +
                       ")");
  }
  // Clients resume TLS sessions (libcurl shares them between its connections). A server
  // that verifies client certificates must name a session context, or OpenSSL refuses every
  // resumption with an internal-error alert.
  static constexpr unsigned char kSessionContext[] = "opensearch-standin";
  SSL_CTX_set_session_id_context(tls->ssl_context(), kSessionContext, sizeof kSessionContext - 1);
  out = std::move(tls);
  return nullptr;
}

void OpenSearchStandin::Route(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1u << 30);
  server.set_keep_alive_timeout(static_cast<time_t>(options_.keepAlive.count()));
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server.Get(".*", handler);  // GET and HEAD
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
  // Methods httplib does not route (TRACE, CONNECT) reach here as 400 without a body; they get
  // OpenSearch's answer for the path. Requests httplib refused itself get a JSON error body.
  server.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                       httplib::Response& res) {
    if (res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    if ((res.status == 404 || res.status == 400) && !req.method.empty() && !req.path.empty()) {
      Serve(req, res);
    } else {
      res.set_header("Content-Type", std::string(kContentType));
      const char* text = res.status == 413   ? "Payload Too Large"
                         : res.status == 414 ? "URI Too Long"
                                             : "Bad Request";
      res.body =
          std::string("{\"error\":\"") + text + "\",\"status\":" + std::to_string(res.status) + "}";
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
}

errors::Error OpenSearchStandin::Listen(int port) {
  std::unique_ptr<httplib::Server> server;
  if (auto err = MakeServer(server)) return err;
  Route(*server);

  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port(options_.host);
    if (bound <= 0) return errors::New("opensearch stand-in: cannot bind " + options_.host);
  } else if (!server->bind_to_port(options_.host, port)) {
    return errors::New("opensearch stand-in: cannot bind " + options_.host + ":" +
                       std::to_string(port));
  }
  {
    std::lock_guard control(controlMu_);
    halting_ = false;
  }
  port_ = bound;
  httplib::Server* raw = server.get();
  server_ = std::move(server);
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so wait for it.
  for (int i = 0; i < 5000 && !raw->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

void OpenSearchStandin::Halt() {
  if (!server_) return;
  {
    std::lock_guard control(controlMu_);
    halting_ = true;
  }
  delayCv_.notify_all();
  server_->stop();
  // Idle keep-alive connections would hold the worker threads until they time out.
  ShutdownAccepted(port_.load(), -1);
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void OpenSearchStandin::Stop() {
  std::lock_guard lock(lifeMu_);
  Halt();
}

void OpenSearchStandin::StopListener() {
  std::lock_guard lock(lifeMu_);
  Halt();
}

errors::Error OpenSearchStandin::RestartListener() {
  std::lock_guard lock(lifeMu_);
  if (server_) return nullptr;
  return Listen(port_.load());
}

OpenSearchStandin::Planned OpenSearchStandin::Plan(const httplib::Request& req) {
  LoggedRequest entry;
  if (options_.keepRequestLog) {
    entry.method = req.method;
    entry.target = req.target;
    entry.path = req.path;
    if (req.has_header("Content-Type")) entry.contentType = req.get_header_value("Content-Type");
    entry.body = req.body;
  }
  Planned plan;
  int isolated = 0;
  {
    std::lock_guard lock(controlMu_);
    isolated = isolated_;
  }
  if (isolated != 0 && ProcessOwnsConnection(isolated, req.remote_port, req.local_port)) {
    plan.isolated = isolated;
  }
  {
    std::lock_guard lock(controlMu_);
    for (auto it = drops_.begin(); it != drops_.end(); ++it) {
      if (!PrefixMatches(it->prefix, req.path)) continue;
      plan.drop = true;
      if (--it->count <= 0) drops_.erase(it);
      break;
    }
    plan.bulk = IsBulkPath(req.path);
    if (!plan.drop) {
      for (auto it = requestFaults_.begin(); it != requestFaults_.end(); ++it) {
        if (it->bulkOnly ? !plan.bulk : !PrefixMatches(it->prefix, req.path)) continue;
        plan.fault = *it;
        if (--it->count <= 0) requestFaults_.erase(it);
        break;
      }
    }
    if (options_.keepRequestLog) log_.push_back(std::move(entry));
  }
  logCv_.notify_all();
  return plan;
}

void OpenSearchStandin::Hold(std::chrono::steady_clock::time_point arrived, bool bulk) {
  std::unique_lock lock(controlMu_);
  // The delay is read again on every wake-up: a change to it applies to held answers too.
  while (!halting_) {
    const auto until = arrived + delay_ + options_.latency +
                       (bulk ? options_.bulkDelay : std::chrono::milliseconds(0));
    if (std::chrono::steady_clock::now() >= until) return;
    delayCv_.wait_until(lock, until);
  }
}

void OpenSearchStandin::HoldIsolated(int pid) {
  std::unique_lock lock(controlMu_);
  delayCv_.wait(lock, [&] { return halting_ || isolated_ != pid; });
}

void OpenSearchStandin::Serve(const httplib::Request& req, httplib::Response& res) {
  const auto arrived = std::chrono::steady_clock::now();
  Planned plan = Plan(req);
  if (plan.isolated != 0) {
    // Never answered: once the isolation ends the connection goes, as a client that gave up on
    // it would find it gone, and the request never reaches the store.
    HoldIsolated(plan.isolated);
    ShutdownAccepted(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  Hold(arrived, plan.bulk);
  if (plan.drop) {
    ShutdownAccepted(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  if (plan.fault) {
    res.status = plan.fault->status;
    res.set_header("Content-Type", plan.fault->contentType);
    res.body = std::move(plan.fault->body);
    return;
  }
  res.set_header("Content-Type", std::string(kContentType));
  Call call;
  call.method = req.method;
  call.target = req.target;
  std::string contentType;
  if (req.has_header("Content-Type")) {
    contentType = req.get_header_value("Content-Type");
    call.contentType = contentType;
  }
  call.body = req.body;
  Reply reply = engine_.Handle(call);
  res.status = reply.status;
  for (auto& [k, v] : reply.headers) res.set_header(k, v);
  res.body = std::move(reply.body);
}

std::vector<LoggedRequest> OpenSearchStandin::RequestLog() const {
  std::lock_guard lock(controlMu_);
  return log_;
}

void OpenSearchStandin::ClearRequestLog() {
  std::lock_guard lock(controlMu_);
  log_.clear();
}

bool OpenSearchStandin::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(controlMu_);
  return logCv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

void OpenSearchStandin::FailNextBulkItems(int count, int status, std::string errorType,
                                          std::string index, std::string reason) {
  engine_.FailNextBulkItems(count, status, std::move(errorType), std::move(index),
                            std::move(reason));
}

void OpenSearchStandin::RefuseShareOfItems(uint32_t share, int status, std::string errorType) {
  engine_.RefuseShareOfItems(share, status, std::move(errorType));
}

std::vector<std::pair<std::string, std::string>> OpenSearchStandin::RefusedItems() const {
  return engine_.RefusedItems();
}

void OpenSearchStandin::FailNextRequests(int count, int status, std::string body,
                                         std::string pathPrefix) {
  if (count <= 0) return;
  std::lock_guard lock(controlMu_);
  requestFaults_.push_back({count, status, std::move(body), std::move(pathPrefix)});
}

void OpenSearchStandin::FailBulkRequests(int count, int status, std::string body,
                                         std::string contentType) {
  if (count <= 0) return;
  std::lock_guard lock(controlMu_);
  requestFaults_.push_back(
      {count, status, std::move(body), std::string(), true, std::move(contentType)});
}

void OpenSearchStandin::SetDelay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(controlMu_);
    delay_ = delay;
  }
  delayCv_.notify_all();
}

void OpenSearchStandin::Isolate(int pid) {
  {
    std::lock_guard lock(controlMu_);
    isolated_ = pid;
  }
  delayCv_.notify_all();
}

void OpenSearchStandin::DropNextConnections(int count, std::string pathPrefix) {
  if (count <= 0) return;
  std::lock_guard lock(controlMu_);
  drops_.push_back({count, std::move(pathPrefix)});
}

void OpenSearchStandin::ClearFaults() {
  {
    std::lock_guard lock(controlMu_);
    requestFaults_.clear();
    drops_.clear();
    delay_ = std::chrono::milliseconds(0);
    isolated_ = 0;
  }
  delayCv_.notify_all();
  engine_.ClearBulkItemFailures();
}

std::optional<std::string> OpenSearchStandin::GetDocument(std::string_view index,
                                                          std::string_view id) const {
  return engine_.GetDocument(index, id);
}

size_t OpenSearchStandin::DocumentCount(std::string_view index) const {
  return engine_.DocumentCount(index);
}

uint64_t OpenSearchStandin::WriteCount(std::string_view index) const {
  return engine_.WriteCount(index);
}

std::vector<std::string> OpenSearchStandin::Indices() const {
  return engine_.Indices();
}

bool OpenSearchStandin::HasIndex(std::string_view index) const {
  return engine_.HasIndex(index);
}

std::optional<std::string> OpenSearchStandin::IndexMappings(std::string_view index) const {
  return engine_.IndexMappings(index);
}

void OpenSearchStandin::ResetStore() {
  engine_.Reset();
}

}  // namespace varnix::standin
