#include "tools/opensearch-standin/control.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>

namespace varnix::standin {

namespace {

// Faults last until cleared: a count no run reaches.
constexpr int kUntilCleared = INT_MAX / 2;

// Returns the fallback when the parameter is absent and -1 when it is malformed, so callers test
// for a negative result. Valid values run from 0 to INT_MAX / 2. "12x" fails because end stops at
// the "x", and a number too big for long fails because strtol then returns the largest long.
int IntParam(const httplib::Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) return fallback;
  const std::string v = req.get_param_value(name);
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < 0 || n > INT_MAX / 2) return -1;
  return static_cast<int>(n);
}

// A query parameter's value decoded as a form encoder writes it ("+" for a blank, then %XX), which
// the server's own parameters do not do for "+"; nullopt when absent.
std::optional<std::string> FormParam(const httplib::Request& req, std::string_view name) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size() &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        // Both characters were tested as hex digits, so stoi cannot throw. "%41" becomes 65, "A";
        // a "%" without two hex digits after it is kept as written.
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  // The raw request target is used because its query part is not decoded yet. Splitting at "&" and
  // "=" must come before decoding, or an encoded "&" inside a value would cut it short.
  std::string_view query = req.target;
  const size_t q = query.find('?');
  query = q == std::string_view::npos ? std::string_view() : query.substr(q + 1);
  while (!query.empty()) {
    const std::string_view part = query.substr(0, query.find('&'));
    const size_t eq = part.find('=');
    if (decode(part.substr(0, eq)) == name) {
      // A name without "=" gives an empty string, which differs from the nullopt of an absent one.
      // The first match wins.
      return eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1));
    }
    // The extra 1 drops the "&". For "a=1&b=2" the first pass removes 3 + 1 characters and leaves
    // "b=2"; the last part has no "&" after it, so min limits the removal to the 3 that are left.
    query.remove_prefix(std::min(query.size(), part.size() + 1));
  }
  return std::nullopt;
}

// What a proxy in front of a cluster sends when it refuses a request itself: a small HTML page.
std::string ProxyPage(int code) {
  const std::string c = std::to_string(code);
  return "<html>\r\n<head><title>" + c + "</title></head>\r\n<body>\r\n<center><h1>" + c +
         "</h1></center>\r\n<hr><center>proxy</center>\r\n</body>\r\n</html>\r\n";
}

}  // namespace

ControlServer::ControlServer(OpenSearchStandin& standin)
    : standin_(standin), server_(std::make_unique<httplib::Server>()) {}

ControlServer::~ControlServer() {
  // Destroying a std::thread that is still joinable terminates the program, so the thread has to
  // be joined first.
  Stop();
}

void ControlServer::Fault(const httplib::Request& req, httplib::Response& res) {
  const std::string kind = req.get_param_value("kind");
  const int code = IntParam(req, "code", 503);
  const int ms = IntParam(req, "ms", 0);
  const int count = IntParam(req, "count", kUntilCleared);
  // Tested before the kind is looked at, so a malformed number changes no fault, even where the
  // kind does not use that parameter.
  if (code < 0 || ms < 0 || count < 0) {
    res.status = 400;
    res.set_content("bad number\n", "text/plain");
    return;
  }
  if (kind == "status") {
    standin_.FailNextRequests(
        kUntilCleared, code,
        R"({"error":"injected by the control port","status":)" + std::to_string(code) + "}");
  } else if (kind == "items") {
    standin_.FailNextBulkItems(kUntilCleared, code, "es_rejected_execution_exception");
  } else if (kind == "items400") {
    const int share = IntParam(req, "share", 0);
    // Catches both an absent share (0) and a malformed one (-1). The share is a divisor, so 0
    // could not be used.
    if (share <= 0) {
      res.status = 400;
      res.set_content("items400 needs share >= 1\n", "text/plain");
      return;
    }
    standin_.RefuseShareOfItems(static_cast<uint32_t>(share), 400, "mapper_parsing_exception");
  } else if (kind == "noitems") {
    standin_.FailBulkRequests(kUntilCleared, 200, R"({"took":1,"errors":false})");
  } else if (kind == "bulkstatus") {
    BulkStatus(req, code, count);
  } else if (kind == "delay") {
    standin_.SetDelay(std::chrono::milliseconds(ms));
  } else if (kind == "isolate") {
    const int pid = IntParam(req, "pid", 0);
    if (pid <= 0) {
      res.status = 400;
      res.set_content("isolate needs pid\n", "text/plain");
      return;
    }
    standin_.Isolate(pid);
  } else if (kind == "refuse") {
    standin_.StopListener();
  } else if (kind == "accept") {
    if (auto err = standin_.RestartListener()) {
      res.status = 500;
      res.set_content(err->Error() + "\n", "text/plain");
      return;
    }
  } else if (kind == "clear") {
    standin_.ClearFaults();
  } else {
    res.status = 400;
    res.set_content("unknown fault kind\n", "text/plain");
    return;
  }
  // The failing branches return on their own, so reaching this line means that the request was
  // carried out.
  res.set_content("ok\n", "text/plain");
}

// Both texts go through FormParam so that "+" arrives as a blank. An empty "body=" counts as given
// and sends an empty answer; only an absent one brings the HTML page.
void ControlServer::BulkStatus(const httplib::Request& req, int code, int count) {
  const std::optional<std::string> body = FormParam(req, "body");
  const std::optional<std::string> type = FormParam(req, "content_type");
  if (!body) {
    standin_.FailBulkRequests(count, code, ProxyPage(code), type.value_or("text/html"));
    return;
  }
  standin_.FailBulkRequests(count, code, *body, type.value_or(std::string(kContentType)));
}

void ControlServer::Docs(const httplib::Request& req, httplib::Response& res) {
  std::istringstream in(req.body);
  std::string line, out;
  while (std::getline(in, line)) {
    // The first tab splits the line, so later tabs belong to the id. A blank line has no tab and
    // fails the request.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      res.status = 400;
      res.set_content("expected index<TAB>id lines\n", "text/plain");
      return;
    }
    auto doc = standin_.GetDocument(std::string_view(line).substr(0, tab),
                                    std::string_view(line).substr(tab + 1));
    // Answers are gathered in the order asked and sent after the loop, so a bad line further down
    // yields the error alone and no partial list.
    out += doc ? *doc : "null";
    out += '\n';
  }
  res.set_content(out, "text/plain");
}

void ControlServer::Refused(const httplib::Request& /*req*/, httplib::Response& res) {
  std::string out;
  for (const auto& [index, id] : standin_.RefusedItems()) out += index + "\t" + id + "\n";
  res.set_content(out, "text/plain");
}

void ControlServer::Writes(const httplib::Request& req, httplib::Response& res) {
  const std::string index = req.get_param_value("index");
  // An absent parameter also reads as an empty string, so this covers both cases.
  if (index.empty()) {
    res.status = 400;
    res.set_content("index is missing\n", "text/plain");
    return;
  }
  res.set_content(std::to_string(standin_.WriteCount(index)) + "\n", "text/plain");
}

// The handlers are registered before the thread starts, so the first request already finds them.
// Do not call this again while the server runs: assigning to a joinable thread terminates the
// program.
errors::Error ControlServer::Start(int port) {
  server_->Post("/fault",
                [this](const httplib::Request& req, httplib::Response& res) { Fault(req, res); });
  server_->Get("/writes",
               [this](const httplib::Request& req, httplib::Response& res) { Writes(req, res); });
  server_->Get("/refused",
               [this](const httplib::Request& req, httplib::Response& res) { Refused(req, res); });
  server_->Post("/docs",
                [this](const httplib::Request& req, httplib::Response& res) { Docs(req, res); });
  if (port == 0) {
    // Gives the port chosen or a negative number on failure. Port() is therefore known as soon as
    // Start returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) return errors::New("cannot bind the control port");
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      return errors::New("cannot bind the control port " + std::to_string(port));
    }
    port_ = port;
  }
  // The socket listens already: connections made before the loop runs wait in its backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return nullptr;
}

void ControlServer::Stop() {
  // Makes a second call, or one after a failed Start, do nothing, as no thread is there to join.
  if (!thread_.joinable()) return;
  // Must come before the join: it makes listen_after_bind return, and without it the join would
  // wait forever.
  server_->stop();
  thread_.join();
}

}  // namespace varnix::standin
