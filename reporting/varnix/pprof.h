// Runtime-profiling pages under /debug/pprof/ (GET only):
//   /debug/pprof/            index, listing the named profiles below it
//   /debug/pprof/heap        tcmalloc heap sample (pprof format), when built with tcmalloc
//   /debug/pprof/threads     the process's threads with their names
//   /debug/pprof/cmdline     the command line, arguments separated by NUL bytes
//   /debug/pprof/profile     CPU profile of ?seconds=N (default 30), gperftools pprof format
//   /debug/pprof/symbol      symbol look-up for pprof (GET: "num_symbols: 1"; POST: addresses)
//   /debug/pprof/trace       timeline of the service's work for ?seconds=N (Chrome trace JSON)
// and the Prometheus metrics page /metrics (GET only, text format).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace varnix::shell {

void RegisterProfilingPages(httplib::Server& server);

// Resolves "0x..." addresses joined by "+" to lines "0x<addr> <demangled name>".
std::string ResolveSymbols(std::string_view addresses);

// True when heap samples can be served (the binary runs on tcmalloc).
bool HeapProfilingAvailable();

// Makes sure tcmalloc samples allocations: when the sampling setting is missing from the
// environment, sets it and restarts the process image once. Does nothing without tcmalloc.
void EnsureHeapSampling(char** argv);

}  // namespace varnix::shell
