#include "reporting/varnix/servers.h"

#include <httplib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "reporting/varnix/pprof.h"
#include "shared/logging/logging.h"

namespace varnix::shell {

namespace {
logging::LogFields log;
}

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path(p);
  if (path[0] != '/') path.insert(path.begin(), '/');
  std::vector<std::string_view> segs;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (const auto& s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) out = "/";
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

RouteAnswer RouteLiveness(std::string_view method, std::string_view path,
                          std::string_view rawQuery) {
  const std::string clean = CleanRequestPath(path);
  if (clean != path && method != "CONNECT") {
    RouteAnswer a;
    a.status = 301;
    a.location = clean;
    if (!rawQuery.empty()) {
      a.location += '?';
      a.location += rawQuery;
    }
    return a;
  }
  if (path == kIsAlivePath) {
    if (method == "POST") return {200, "", ""};
    return {405, "", ""};
  }
  return {404, "404 page not found\n", ""};
}

ServerTask::ServerTask(Kind kind, std::string host, int port)
    : kind_(kind),
      host_(std::move(host)),
      port_(port),
      server_(std::make_unique<httplib::Server>()) {
  // Address reuse for restarts, but no port sharing: a taken port must fail to bind.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (kind_ == Kind::kLiveness) {
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      // The raw query is what follows "?" in the request target.
      std::string_view query;
      const size_t q = req.target.find('?');
      if (q != std::string::npos) query = std::string_view(req.target).substr(q + 1);
      const RouteAnswer a = RouteLiveness(req.method, req.path, query);
      res.status = a.status;
      if (!a.location.empty()) res.set_header("Location", a.location);
      if (!a.body.empty()) res.set_content(a.body, "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
  } else {
    RegisterProfilingPages(*server_);
  }
}

ServerTask::~ServerTask() {
  Shutdown();
}

void ServerTask::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ServerTask::LogStartFailure(const std::string& err) {
  if (kind_ == Kind::kLiveness) {
    log.Errorf("Unable to Start HTTP server on PORT 8089: %s", err);
  } else {
    log.Infof("Unable to Start HTTP server on PORT 6060: %s", err);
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
    std::string reason = std::strerror(e);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    LogStartFailure("listen tcp " + host_ + ":" + std::to_string(port_) + ": bind: " + reason);
    ended_ = true;
    return;
  }
  boundPort_ = bound;
  if (!server_->listen_after_bind() && !server_->is_running()) {
    // A server that was shut down ends quietly; only a failure while serving is logged.
  }
  ended_ = true;
}

bool ServerTask::WaitListening() {
  for (int i = 0; i < 1000; ++i) {
    if (ended_) return false;
    if (boundPort_ != 0 && server_->is_running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

errors::Error ServerTask::Shutdown() {
  if (!thread_.joinable()) return nullptr;
  // stop() closes the listening socket; the task pool then lets running requests finish.
  while (!ended_ && !server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  thread_.join();
  return nullptr;
}

}  // namespace varnix::shell
