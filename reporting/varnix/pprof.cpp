/*
 * Answers the HTTP pages of the profiling server: metrics, probes, the pending report, and CPU,
 * heap, trace, thread and symbol pages. A pre-routing handler matches metrics and probes itself
 * and passes other requests to PlanProfiling, whose plan AnswerPage then carries out; the POST
 * symbol look-up alone goes on to a route. CPU and trace captures hold their request's thread
 * until the time is up or the stop token fires. The readiness and pending sources are
 * process-wide, guarded by a mutex each, and are copied out under the lock but called after it is
 * released, so they can be set or cleared while requests run.
 */
#include "reporting/varnix/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "reporting/varnix/version.h"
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

// Reads until end of file instead of asking for the size first, which suits /proc files, whose
// reported size is 0. A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Profiles and traces are measured over real time, whatever clock the service runs on. Returns
// false when the wait was cut short by `stop`.
bool RealSleep(int64_t seconds, std::stop_token stop) {
  clk::RealClock real;
  return real.SleepFor(std::chrono::seconds(seconds), std::move(stop));
}

// Takes one directory entry of /proc/self/task per thread, named by its thread id. The lines are
// gathered apart from the result because the count, known only after the loop, heads the page.
std::string Threads() {
  std::string out;
  int count = 0;
  std::string lines;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this read; its name is then empty, but it is still
    // listed and counted.
    std::string comm = ReadFile(entry.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    lines += entry.path().filename().string() + " " + comm + "\n";
    ++count;
  }
  out = "threads: " + std::to_string(count) + "\n" + lines;
  return out;
}

// Builds the index by hand, so a page added to the table in PlanProfiling needs a row here too.
std::string Index() {
  std::string html =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n" +
      VersionLine() +
      "<br>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Profile</td><td>Description</td>"
      "</thead>\n";
  // The arguments go into the HTML unescaped, so pass only fixed text that is valid HTML.
  auto row = [&](const char* href, const char* name, const char* what) {
    html += std::string("<tr><td><a href=\"") + href + "\">" + name + "</a></td><td>" + what +
            "</td></tr>\n";
  };
  row("heap", "heap",
      HeapProfilingAvailable() ? "A sample of live heap allocations (tcmalloc, pprof format)."
                               : "Not available in this build.");
  row("threads", "threads", "The process's threads with their names.");
  row("cmdline", "cmdline", "The command line of the process.");
  row("profile", "profile",
      "CPU profile; ?seconds=N, default 30, at most 300 (gperftools pprof format).");
  row("symbol", "symbol", "Symbol look-up for pprof.");
  row("trace", "trace",
      "Timeline of the service's work; ?seconds=N, default 1, at most 300 (Chrome trace-event "
      "JSON).");
  // Links are relative to /debug/pprof/, so this one leads up to /debug/pending.
  row("../pending", "pending",
      "What holds the commit: the oldest pending messages and what each waits for; "
      "?format=json.");
  html += "</table>\n</body>\n</html>\n";
  return html;
}

// Held for a whole CPU capture, because gperftools has one profiler per process.
std::mutex g_profileMu;

// Runs one capture: take the lock, start the profiler on a private file, wait, stop, and send the
// file's bytes. The file is removed on every way out by its destructor, which runs before the lock
// is released because it was declared later.
void CpuProfile(int64_t secs, std::stop_token stop, httplib::Response& res) {
#if VARNIX_HAVE_PROFILER
  // Tries the lock without waiting: a second request is refused at once rather than held for the
  // length of the running capture.
  std::unique_lock lock(g_profileMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", kTextPlain);
    return;
  }
  // The profiler writes to a path; a private directory keeps others from foreseeing or
  // replacing it.
  PrivateTempFile file;
  if (auto err = file.Create("varnix-cpu")) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: " + err->Error() + "\n", kTextPlain);
    return;
  }
  if (!ProfilerStart(file.Path().c_str())) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", kTextPlain);
    return;
  }
  // The result is ignored on purpose: a wait cut short by shutdown still leaves a profile worth
  // sending.
  RealSleep(secs, std::move(stop));
  // Must come before the file is read, since stopping flushes the samples still buffered and
  // closes the file.
  ProfilerStop();
  res.set_content(ReadFile(file.Path()), "application/octet-stream");
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
#else
  (void)secs;
  (void)stop;
  res.status = 501;
  res.set_content("CPU profiling is not available in this build\n", kTextPlain);
#endif
}

// Needs no mutex of its own: StartCapture reports false when a capture is already running. From
// there on the path has to reach StopCapture, or later requests would keep being refused.
void Trace(int64_t secs, std::stop_token stop, httplib::Response& res) {
  if (!trace::StartCapture()) {
    res.status = 500;
    res.set_content("Could not enable tracing: tracing already enabled\n", kTextPlain);
    return;
  }
  RealSleep(secs, std::move(stop));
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

// Serves both forms of the look-up, from the POST route and from AnswerPage. The first line tells
// pprof that symbols can be resolved; its 1 is a flag, not a count of the lines after it.
void Symbol(const httplib::Request& req, httplib::Response& res) {
  std::string input;
  if (req.method == "POST") {
    input = req.body;
  } else {
    // Takes the query from the raw target, where "+" still separates addresses; decoding it as a
    // parameter would turn it into a space. Without a query the answer is the first line alone.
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

// Call it before threads start or state is built, since execv replaces the whole image. The new
// image finds the variable set and returns at the first check, so there is no restart loop. Only
// presence is checked: a value the operator set, even 0, is kept.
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

// Takes one word up to each "+" and skips those that yield no symbol, so the output can have fewer
// lines than the input has addresses. For "0x0+zz+0x401000" the first is zero, the second has no
// digits, and only the third is looked up. Base 0 lets strtoull read the 0x prefix; a word without
// it is taken as decimal, or octal after a leading 0.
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
    // dladdr knows just the dynamic symbols of loaded objects, so an address can lie in one of
    // them and still have no name.
    if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#llx ", addr);
    out += buf;
    // Names that are not mangled C++, such as C functions, fail to demangle and are printed as
    // they stand.
    out += (status == 0 && demangled) ? demangled : info.dli_sname;
    out += '\n';
    // __cxa_demangle allocates with malloc; on failure the pointer is null, which free accepts.
    std::free(demangled);
  }
  return out;
}

// The file goes first, because rmdir removes only an empty directory.
PrivateTempFile::~PrivateTempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

// Returns null on success. Each member is set as soon as its object exists, so if mkstemp fails
// the destructor still removes the directory. Use it once per object: a second call would replace
// the paths and leave the first pair on disk.
errors::Error PrivateTempFile::Create(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return errors::New("temporary directory: " + ec.message());
  std::string dir = (tmp / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, hence the mutable buffer.
  if (::mkdtemp(dir.data()) == nullptr) {
    return errors::New("mkdtemp " + dir + ": " + std::strerror(errno));
  }
  dir_ = dir;  // mkdtemp makes it 0700
  std::string path = dir + "/" + std::string(prefix) + "-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return errors::New("mkstemp " + path + ": " + std::strerror(errno));
  ::close(fd);
  path_ = path;
  return nullptr;
}

namespace {

std::mutex g_pendingMu;
PendingSource g_pending;  // under g_pendingMu

// Copies the source before calling it, so that building a long report does not block
// SetPendingSource.
void Pending(bool json, httplib::Response& res) {
  PendingSource source;
  {
    std::lock_guard lock(g_pendingMu);
    source = g_pending;
  }
  if (!source) {
    res.status = 503;
    res.set_content("starting\n", kTextPlain);
    return;
  }
  res.set_content(source(json), json ? "application/json" : kTextPlain);
}

// Answers a profiling page as planned from its request.
void AnswerPage(const ProfilingPlan& plan, const httplib::Request& req, httplib::Response& res,
                std::stop_token stop) {
  switch (plan.page) {
    case ProfilingPage::kSymbolPost:  // routed, see RegisterProfilingPages
      break;
    case ProfilingPage::kNotFound:
      res.status = 404;
      res.set_content("404 page not found\n", kTextPlain);
      break;
    case ProfilingPage::kMethodNotAllowed:
      res.status = 405;
      break;
    case ProfilingPage::kUnknownProfile:
      res.status = 404;
      res.set_content("Unknown profile\n", kTextPlain);
      break;
    case ProfilingPage::kBadSeconds:
      res.status = 400;
      // The page name comes from the path because kBadSeconds has replaced kProfile or kTrace in
      // the plan.
      res.set_content(std::string(req.path == "/debug/pprof/trace" ? "trace" : "profile") +
                          " duration exceeds the limit of " + std::to_string(kMaxCaptureSeconds) +
                          " seconds\n",
                      kTextPlain);
      break;
    case ProfilingPage::kIndex:
      res.set_content(Index(), "text/html; charset=utf-8");
      break;
    case ProfilingPage::kCmdline: {
      std::string cmd = ReadFile("/proc/self/cmdline");
      // The kernel ends each argument with a NUL; dropping the last leaves NULs just between
      // arguments.
      if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
      res.set_content(cmd, kTextPlain);
      break;
    }
    case ProfilingPage::kProfile:
      CpuProfile(plan.seconds, stop, res);
      break;
    case ProfilingPage::kSymbol:
      Symbol(req, res);
      break;
    case ProfilingPage::kTrace:
      Trace(plan.seconds, stop, res);
      break;
    case ProfilingPage::kHeap:
      Heap(res);
      break;
    case ProfilingPage::kThreads:
      res.set_content(Threads(), kTextPlain);
      break;
    case ProfilingPage::kPending:
      Pending(plan.json, res);
      break;
    case ProfilingPage::kBadFormat:
      res.status = 400;
      res.set_content("format is text or json\n", kTextPlain);
      break;
  }
}

std::mutex g_readinessMu;
ReadinessSource g_readiness;  // under g_readinessMu

// The reason as one line: line ends inside an error's text become spaces.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// GET or HEAD /healthz and /readyz; any other method 405.
void AnswerProbe(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    return;
  }
  // Liveness asks no source and takes no lock, so a service that is not ready still answers 200
  // here.
  if (req.path == "/healthz") {
    res.set_content("ok\n", kTextPlain);
    return;
  }
  ReadinessSource source;
  {
    std::lock_guard lock(g_readinessMu);
    source = g_readiness;
  }
  const Readiness r = source ? source() : Readiness{false, "starting"};
  res.status = r.ready ? 200 : 503;
  res.set_content(OneLine(r.reason) + "\n", kTextPlain);
}

// GET or HEAD /metrics: the metrics page; any other method 405.
void AnswerMetrics(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" || req.method == "HEAD") {
    res.set_content(metrics::Serialize(), std::string(metrics::kContentType));
  } else {
    res.status = 405;
  }
}

}  // namespace

void SetReadinessSource(ReadinessSource source) {
  std::lock_guard lock(g_readinessMu);
  g_readiness = std::move(source);
}

void SetPendingSource(PendingSource source) {
  std::lock_guard lock(g_pendingMu);
  g_pending = std::move(source);
}

// The token is copied into the handler, so a capture begun by a later request still sees the stop.
void RegisterProfilingPages(httplib::Server& server, std::stop_token stop) {
  // The request body is read only for routed handlers, so the POST form of the symbol look-up
  // is a route of its own; everything else is answered before routing.
  server.Post("/debug/pprof/symbol",
              [](const httplib::Request& req, httplib::Response& res) { Symbol(req, res); });
  server.set_pre_routing_handler([stop](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/metrics") {
      AnswerMetrics(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/healthz" || req.path == "/readyz") {
      AnswerProbe(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string_view query;
    const size_t q = req.target.find('?');
    // The query is passed on undecoded, as PlanProfiling does the decoding. The view points into
    // the request, which outlives the plan's making.
    if (q != std::string::npos) query = std::string_view(req.target).substr(q + 1);
    const ProfilingPlan plan = PlanProfiling(req.method, req.path, query);
    // Unhandled lets the server read the body and run the POST route above.
    if (plan.page == ProfilingPage::kSymbolPost) return httplib::Server::HandlerResponse::Unhandled;
    AnswerPage(plan, req, res, stop);
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace varnix::shell
