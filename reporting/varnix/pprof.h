// Runtime-profiling pages under /debug/pprof/ (GET only):
//   /debug/pprof/            index, listing the named profiles below it
//   /debug/pprof/heap        tcmalloc heap sample (pprof format), when built with tcmalloc
//   /debug/pprof/threads     the process's threads with their names
//   /debug/pprof/cmdline     the command line, arguments separated by NUL bytes
//   /debug/pprof/profile     CPU profile of ?seconds=N (default 30), gperftools pprof format
//   /debug/pprof/symbol      symbol look-up for pprof (GET: "num_symbols: 1"; POST: addresses)
//   /debug/pprof/trace       timeline of the service's work for ?seconds=N (Chrome trace JSON)
// the Prometheus metrics page /metrics (GET only, text format), and two probe pages (GET or
// HEAD):
//   /healthz     200 "ok" while the process runs (liveness for probes that cannot POST)
//   /readyz      200 "consuming" while the service consumes, else 503 with a one-line reason
// and /debug/pending (GET or HEAD): what holds the commit, as text or with ?format=json.

// N is at most kMaxCaptureSeconds; a larger N is answered 400. A capture in progress ends early,
// with what it holds so far, when the server shuts down.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "reporting/varnix/routes.h"
#include "shared/errors/errors.h"

namespace httplib {
class Server;
}

namespace varnix::shell {

// What /readyz answers: ready or not, and why (one line).
struct Readiness {
  bool ready = false;
  std::string reason;
};
using ReadinessSource = std::function<Readiness()>;

// Sets where /readyz learns the service's readiness, for every profiling server of the process;
// null (the default) answers 503 "starting". The source is called once per request.
void SetReadinessSource(ReadinessSource source);

// What /debug/pending answers: the page in text, or in JSON when asked.
using PendingSource = std::function<std::string(bool json)>;
// Sets where /debug/pending gets its page, for every profiling server of the process; null (the
// default) answers 503 "starting".
void SetPendingSource(PendingSource source);

// Registers the pages. Captures in progress stop waiting once `stop` is requested.
void RegisterProfilingPages(httplib::Server& server, std::stop_token stop = {});

// A directory of its own (mode 0700) under the temporary directory holding one file created
// by mkstemp (mode 0600); both are removed when this goes.
class PrivateTempFile {
 public:
  PrivateTempFile() = default;
  ~PrivateTempFile();
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;

  [[nodiscard]] errors::Error Create(std::string_view prefix);
  const std::string& Dir() const { return dir_; }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Resolves "0x..." addresses joined by "+" to lines "0x<addr> <demangled name>".
std::string ResolveSymbols(std::string_view addresses);

// True when heap samples can be served (the binary runs on tcmalloc).
bool HeapProfilingAvailable();

// Makes sure tcmalloc samples allocations: when the sampling setting is missing from the
// environment, sets it and restarts the process image once. Does nothing without tcmalloc.
void EnsureHeapSampling(char** argv);

}  // namespace varnix::shell
