/*
 * Decides from the method, path and raw query alone how a request is to be answered, without
 * touching a server or a response. RouteLiveness returns a finished answer, redirecting paths that
 * are not in clean form, while PlanProfiling returns the page and its parameters for the caller to
 * carry out. httplib serves here just to decode query parameters.
 */
#include "reporting/varnix/routes.h"

#include <httplib.h>

#include <vector>

namespace varnix::shell {

// Resolves the path segment by segment and keeps a trailing slash. "/a/./b//../c/" gives the
// segments a and b, ".." drops b, c follows, and the result is "/a/c/". A ".." at the root is
// ignored, so the result cannot climb above "/".
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path(p);
  if (path[0] != '/') path.insert(path.begin(), '/');
  // These views point into path, which must not change from here on.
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
  // Appends only (assigning a literal here trips GCC 12's -Wrestrict in optimised builds).
  if (out.empty() || path.back() == '/') out.push_back('/');
  return out;
}

RouteAnswer RouteLiveness(std::string_view method, std::string_view path,
                          std::string_view rawQuery) {
  const std::string clean = CleanRequestPath(path);
  // Comes before the match, so an unclean path is redirected even if its clean form turns out to
  // be unknown. For "/a//b" with query "x=1" the location is "/a/b?x=1".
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

// Returns false only for a number over the limit; empty, malformed, negative and zero values
// return true with the default in out. "+0045" gives 45, "9x" the default, and "1000" false.
bool ParseCaptureSeconds(std::string_view value, int64_t def, int64_t& out) {
  out = def;
  if (value.empty()) return true;
  size_t i = 0;
  if (value[0] == '+' || value[0] == '-') i = 1;
  if (i == value.size()) return true;
  for (size_t k = i; k < value.size(); ++k) {
    if (value[k] < '0' || value[k] > '9') return true;
  }
  // Checked before the size, so "-9999" gives the default rather than a refusal.
  if (value[0] == '-') return true;
  // Digits only from here: skip leading zeros, then anything longer than the limit's digits is
  // beyond it (no conversion that could overflow).
  while (i + 1 < value.size() && value[i] == '0') ++i;
  const std::string_view digits = value.substr(i);
  // The 3 belongs to a limit of at most three digits; raise it along with kMaxCaptureSeconds if
  // that passes 999.
  if (digits.size() > 3) return false;
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (n > kMaxCaptureSeconds) return false;
  if (n > 0) out = n;
  return true;
}

ProfilingPlan PlanProfiling(std::string_view method, std::string_view path,
                            std::string_view rawQuery) {
  constexpr std::string_view kPrefix = "/debug/pprof/";
  ProfilingPlan plan;
  if (path == kPendingPath) {
    if (method != "GET" && method != "HEAD") {
      plan.page = ProfilingPage::kMethodNotAllowed;
      return plan;
    }
    // The first "format" of the query, decoded as the server decodes parameters.
    httplib::Params params;
    if (!rawQuery.empty()) httplib::detail::parse_query_text(std::string(rawQuery), params);
    const auto it = params.find("format");
    const std::string format = it == params.end() ? std::string() : it->second;
    plan.json = format == "json";
    // The match is exact: a missing or empty format means text, while "JSON" in capitals is
    // refused.
    plan.page = format.empty() || format == "text" || plan.json ? ProfilingPage::kPending
                                                                : ProfilingPage::kBadFormat;
    return plan;
  }
  if (!path.starts_with(kPrefix)) return plan;  // kNotFound
  const std::string_view name = path.substr(kPrefix.size());
  // Must precede the method check, which would answer this POST with 405.
  if (name == "symbol" && method == "POST") {
    plan.page = ProfilingPage::kSymbolPost;
    return plan;
  }
  if (method != "GET" && method != "HEAD") {
    plan.page = ProfilingPage::kMethodNotAllowed;
    return plan;
  }
  static const std::pair<std::string_view, ProfilingPage> kPages[] = {
      {"", ProfilingPage::kIndex},          {"cmdline", ProfilingPage::kCmdline},
      {"profile", ProfilingPage::kProfile}, {"symbol", ProfilingPage::kSymbol},
      {"trace", ProfilingPage::kTrace},     {"heap", ProfilingPage::kHeap},
      {"threads", ProfilingPage::kThreads},
  };
  // Stands unless a name below matches exactly, so "heap/" stays unknown.
  plan.page = ProfilingPage::kUnknownProfile;
  for (const auto& [n, page] : kPages) {
    if (n == name) plan.page = page;
  }
  if (plan.page == ProfilingPage::kProfile || plan.page == ProfilingPage::kTrace) {
    // The first "seconds" of the query, decoded as the server decodes parameters.
    httplib::Params params;
    if (!rawQuery.empty()) httplib::detail::parse_query_text(std::string(rawQuery), params);
    const auto it = params.find("seconds");
    const std::string value = it == params.end() ? std::string() : it->second;
    const int64_t def = plan.page == ProfilingPage::kProfile ? 30 : 1;
    if (!ParseCaptureSeconds(value, def, plan.seconds)) plan.page = ProfilingPage::kBadSeconds;
  }
  return plan;
}

}  // namespace varnix::shell
