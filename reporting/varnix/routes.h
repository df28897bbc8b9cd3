// What the liveness and profiling endpoints answer, decided from a request's method, decoded
// path and raw query alone (no I/O, no logging).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnix::shell {

inline constexpr std::string_view kIsAlivePath = "/api/v1/varnix/isalive";

// The clean form of a request path: one slash between segments, no "." segments, ".." resolved
// lexically, rooted; a trailing slash stays.
std::string CleanRequestPath(std::string_view path);

// What the liveness router answers.
struct RouteAnswer {
  int status = 200;
  std::string body;
  std::string location;  // for redirects
};
RouteAnswer RouteLiveness(std::string_view method, std::string_view path,
                          std::string_view rawQuery);

inline constexpr int64_t kMaxCaptureSeconds = 300;

// What a request to the profiling server asks for, decided from its method, decoded path and
// raw query alone.
enum class ProfilingPage {
  kNotFound,          // outside /debug/pprof/: 404 "404 page not found"
  kMethodNotAllowed,  // not GET or HEAD (POST only for the symbol look-up): 405
  kUnknownProfile,    // /debug/pprof/<name> for a name that is not served: 404
  kBadSeconds,        // ?seconds= beyond the limit: 400 naming the limit
  kIndex,
  kCmdline,
  kProfile,
  kSymbol,
  kSymbolPost,
  kTrace,
  kHeap,
  kThreads,
  kPending,    // /debug/pending: what holds the commit
  kBadFormat,  // /debug/pending?format= other than text or json: 400
};

struct ProfilingPlan {
  ProfilingPage page = ProfilingPage::kNotFound;
  int64_t seconds = 0;  // kProfile and kTrace: 1 to kMaxCaptureSeconds
  bool json = false;    // kPending: ?format=json
};

inline constexpr std::string_view kPendingPath = "/debug/pending";

ProfilingPlan PlanProfiling(std::string_view method, std::string_view path,
                            std::string_view rawQuery);

// The value of ?seconds=: missing, malformed or not positive gives `def`; a value above
// kMaxCaptureSeconds (however large) gives false.
bool ParseCaptureSeconds(std::string_view value, int64_t def, int64_t& out);

}  // namespace varnix::shell
