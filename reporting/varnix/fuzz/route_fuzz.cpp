// libFuzzer target: the liveness router and the profiling pages' request decisions on arbitrary
// methods, paths and query strings. Input: the method, a line feed, then the request target as
// it appears on the request line (path, optionally "?" and the query); the path is decoded as
// the HTTP library decodes it. Built only with -DVARNIX_FUZZ=ON and clang (see the README).
#include <httplib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reporting/varnix/routes.h"

using namespace varnix::shell;

namespace {

// Traps instead of using assert, so a failed check still stops the fuzzer when NDEBUG is defined.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  // No "." or ".." segment (a trailing slash is kept and is not a segment).
  size_t start = 1;
  // The bound includes p.size(), so the empty rest after a trailing slash is visited and passes:
  // "/a/" yields "a" and then "".
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

void CheckLiveness(std::string_view method, const std::string& path, std::string_view query) {
  const std::string clean = CleanRequestPath(path);
  Check(IsClean(clean));
  // Cleaning must be idempotent, otherwise a redirect to the cleaned path could lead to another
  // redirect.
  Check(CleanRequestPath(clean) == clean);
  if (!path.empty() && path.back() == '/' && clean != "/") Check(clean.back() == '/');

  const RouteAnswer a = RouteLiveness(method, path, query);
  switch (a.status) {
    case 200:
      Check(method == "POST" && path == kIsAlivePath && a.body.empty() && a.location.empty());
      break;
    case 405:
      Check(method != "POST" && path == kIsAlivePath && a.body.empty());
      break;
    case 404:
      Check(path != kIsAlivePath && a.body == "404 page not found\n");
      // An uncleaned path may end in 404 only for CONNECT; with other methods it has to be
      // redirected.
      Check(path == clean || method == "CONNECT");
      break;
    case 301: {
      Check(path != clean && method != "CONNECT");
      std::string want = clean;
      // The query is carried over unchanged: clean path "/a" with query "x=1" must give "/a?x=1".
      if (!query.empty()) want += "?" + std::string(query);
      Check(a.location == want);
      break;
    }
    default:
      Check(false);
  }
}

// A reference for the seconds value: strtoull on digits only.
void CheckSeconds(std::string_view value) {
  // Starts at -1, a value no branch below accepts, so a success that leaves it unwritten is
  // caught.
  int64_t out = -1;
  const bool ok = ParseCaptureSeconds(value, 30, out);
  bool digits = !value.empty();
  // One leading plus is skipped, so "+5" counts as 5, while a lone "+" has no digits and falls to
  // the default.
  size_t i = (!value.empty() && value[0] == '+') ? 1 : 0;
  if (i == value.size()) digits = false;
  for (size_t k = i; k < value.size(); ++k) digits = digits && value[k] >= '0' && value[k] <= '9';
  if (!digits) {
    // Text that is not a number is no error: the default of 30 is used.
    Check(ok && out == 30);
    return;
  }
  const std::string s(value.substr(i));
  // strtoull leaves errno alone on success, so an old ERANGE would be mistaken for an overflow.
  errno = 0;
  const unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  if (errno == ERANGE || n > static_cast<unsigned long long>(kMaxCaptureSeconds)) {
    Check(!ok);
  } else {
    // Zero also means the default: "0" gives 30 and "007" gives 7.
    Check(ok && out == (n == 0 ? 30 : static_cast<int64_t>(n)));
  }
}

void CheckProfiling(std::string_view method, const std::string& path, std::string_view query) {
  const ProfilingPlan plan = PlanProfiling(method, path, query);
  const bool inside = path.starts_with("/debug/pprof/");
  // Whether the page is found depends on the prefix alone, whatever the method; "/debug/pprof"
  // without the final slash is outside.
  Check(inside == (plan.page != ProfilingPage::kNotFound));
  switch (plan.page) {
    case ProfilingPage::kProfile:
    case ProfilingPage::kTrace:
      // Captures need a usable duration and then fall through to the method check shared with the
      // other read pages.
      Check(plan.seconds >= 1 && plan.seconds <= kMaxCaptureSeconds);
      [[fallthrough]];
    case ProfilingPage::kBadSeconds:
    case ProfilingPage::kIndex:
    case ProfilingPage::kCmdline:
    case ProfilingPage::kSymbol:
    case ProfilingPage::kHeap:
    case ProfilingPage::kThreads:
    case ProfilingPage::kUnknownProfile:
      Check(method == "GET" || method == "HEAD");
      break;
    case ProfilingPage::kSymbolPost:
      Check(method == "POST" && path == "/debug/pprof/symbol");
      break;
    case ProfilingPage::kMethodNotAllowed:
      Check(method != "GET" && method != "HEAD");
      break;
    case ProfilingPage::kNotFound:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  // Input without a line feed has no method, so all of it is tried as a seconds value.
  if (nl == std::string_view::npos) {
    CheckSeconds(in);
    return 0;
  }
  const std::string_view method = in.substr(0, nl);
  const std::string_view target = in.substr(nl + 1);
  const size_t q = target.find('?');
  // The path is decoded after the split, so an encoded question mark stays in the path. With npos,
  // substr takes the whole target; false keeps a plus sign as it is.
  const std::string path = httplib::detail::decode_url(std::string(target.substr(0, q)), false);
  const std::string_view query =
      q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  CheckLiveness(method, path, query);
  CheckProfiling(method, path, query);
  httplib::Params params;
  if (!query.empty()) httplib::detail::parse_query_text(std::string(query), params);
  for (const auto& [k, v] : params) {
    // A repeated parameter appears once per value, and each value is checked.
    if (k == "seconds") CheckSeconds(v);
  }
  return 0;
}
