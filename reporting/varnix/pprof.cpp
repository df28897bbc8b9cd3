#include "reporting/varnix/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "shared/clock/clock.h"
#include "shared/metrics/metrics.h"
#include "shared/trace/trace.h"

#if VARNIX_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif
#if VARNIX_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace varnix::shell {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads ?seconds=N; missing, malformed or non-positive values give the default.
int64_t Seconds(const httplib::Request& req, int64_t def) {
  if (!req.has_param("seconds")) return def;
  const std::string v = req.get_param_value("seconds");
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0' || n <= 0) return def;
  return n;
}

// Profiles and traces are measured over real time, whatever clock the service runs on.
void RealSleep(int64_t seconds) {
  clk::RealClock real;
  real.SleepFor(std::chrono::seconds(seconds));
}

std::string Threads() {
  std::string out;
  int count = 0;
  std::string lines;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFile(entry.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    lines += entry.path().filename().string() + " " + comm + "\n";
    ++count;
  }
  out = "threads: " + std::to_string(count) + "\n" + lines;
  return out;
}

std::string Index() {
  std::string html =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Profile</td><td>Description</td>"
      "</thead>\n";
  auto row = [&](const char* href, const char* name, const char* what) {
    html += std::string("<tr><td><a href=\"") + href + "\">" + name + "</a></td><td>" + what +
            "</td></tr>\n";
  };
  row("heap", "heap",
      HeapProfilingAvailable() ? "A sample of live heap allocations (tcmalloc, pprof format)."
                               : "Not available in this build.");
  row("threads", "threads", "The process's threads with their names.");
  row("cmdline", "cmdline", "The command line of the process.");
  row("profile", "profile", "CPU profile; ?seconds=N, default 30 (gperftools pprof format).");
  row("symbol", "symbol", "Symbol look-up for pprof.");
  row("trace", "trace",
      "Timeline of the service's work; ?seconds=N, default 1 (Chrome trace-event JSON).");
  html += "</table>\n</body>\n</html>\n";
  return html;
}

std::mutex g_profileMu;

void CpuProfile(const httplib::Request& req, httplib::Response& res) {
#if VARNIX_HAVE_PROFILER
  std::unique_lock lock(g_profileMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", kTextPlain);
    return;
  }
  const int64_t secs = Seconds(req, 30);
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("varnix-cpu-" + std::to_string(::getpid()) + ".prof"))
                               .string();
  if (!ProfilerStart(file.c_str())) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", kTextPlain);
    return;
  }
  RealSleep(secs);
  ProfilerStop();
  res.set_content(ReadFile(file), "application/octet-stream");
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  std::filesystem::remove(file);
#else
  (void)req;
  res.status = 501;
  res.set_content("CPU profiling is not available in this build\n", kTextPlain);
#endif
}

void Trace(const httplib::Request& req, httplib::Response& res) {
  const int64_t secs = Seconds(req, 1);
  if (!trace::StartCapture()) {
    res.status = 500;
    res.set_content("Could not enable tracing: tracing already enabled\n", kTextPlain);
    return;
  }
  RealSleep(secs);
  res.set_content(trace::StopCapture(), "application/json");
  res.set_header("Content-Disposition", "attachment; filename=\"trace\"");
}

void Heap(httplib::Response& res) {
#if VARNIX_HAVE_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  res.set_content(sample, "application/octet-stream");
  res.set_header("Content-Disposition", "attachment; filename=\"heap\"");
#else
  res.status = 501;
  res.set_content(
      "heap profiling is not available in this build: it runs without tcmalloc (sanitizer "
      "build)\n",
      kTextPlain);
#endif
}

void Symbol(const httplib::Request& req, httplib::Response& res) {
  std::string input;
  if (req.method == "POST") {
    input = req.body;
  } else {
    const size_t q = req.target.find('?');
    if (q != std::string::npos) input = req.target.substr(q + 1);
  }
  res.set_content("num_symbols: 1\n" + ResolveSymbols(input), kTextPlain);
}

}  // namespace

bool HeapProfilingAvailable() {
#if VARNIX_HAVE_TCMALLOC
  return true;
#else
  return false;
#endif
}

void EnsureHeapSampling(char** argv) {
#if VARNIX_HAVE_TCMALLOC
  // tcmalloc reads its sampling period once, when the process starts.
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") != nullptr) return;
  ::setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
  ::execv("/proc/self/exe", argv);
  // If the restart fails, run on without heap samples.
#else
  (void)argv;
#endif
}

std::string ResolveSymbols(std::string_view addresses) {
  std::string out;
  while (!addresses.empty()) {
    const size_t plus = addresses.find('+');
    std::string word(addresses.substr(0, plus));
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    char* end = nullptr;
    const unsigned long long addr = std::strtoull(word.c_str(), &end, 0);
    if (end == word.c_str() || addr == 0) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#llx ", addr);
    out += buf;
    out += (status == 0 && demangled) ? demangled : info.dli_sname;
    out += '\n';
    std::free(demangled);
  }
  return out;
}

void RegisterProfilingPages(httplib::Server& server) {
  // The request body is read only for routed handlers, so the POST form of the symbol look-up
  // is a route of its own; everything else is answered before routing.
  server.Post("/debug/pprof/symbol",
              [](const httplib::Request& req, httplib::Response& res) { Symbol(req, res); });
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    constexpr std::string_view kPrefix = "/debug/pprof/";
    const std::string& path = req.path;
    const bool isGet = req.method == "GET" || req.method == "HEAD";
    if (path == "/metrics") {
      if (isGet) {
        res.set_content(metrics::Serialize(), std::string(metrics::kContentType));
      } else {
        res.status = 405;
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (path.rfind(kPrefix, 0) != 0) {
      res.status = 404;
      res.set_content("404 page not found\n", kTextPlain);
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string name = path.substr(kPrefix.size());
    if (name == "symbol" && req.method == "POST")
      return httplib::Server::HandlerResponse::Unhandled;
    if (!isGet) {
      res.status = 405;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (name.empty()) {
      res.set_content(Index(), "text/html; charset=utf-8");
    } else if (name == "cmdline") {
      std::string cmd = ReadFile("/proc/self/cmdline");
      if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
      res.set_content(cmd, kTextPlain);
    } else if (name == "profile") {
      CpuProfile(req, res);
    } else if (name == "symbol") {
      Symbol(req, res);
    } else if (name == "trace") {
      Trace(req, res);
    } else if (name == "heap") {
      Heap(res);
    } else if (name == "threads") {
      res.set_content(Threads(), kTextPlain);
    } else {
      res.status = 404;
      res.set_content("Unknown profile\n", kTextPlain);
    }
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace varnix::shell
