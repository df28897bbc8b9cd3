#include "microservices/common/analytics/health.h"

#include <algorithm>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/exec.h"
#include "shared/trace/trace.h"

namespace varnix::analytics {

std::vector<std::string> SplitURIs(std::string_view uris) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = uris.find(',', start);
    std::string_view entry = uris.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

errors::Error OpenSearch::SetOSURIHost() {
  trace::Span span("SetOSURIHost", "analytics");
  bool haveHost;
  {
    std::lock_guard lock(urlMu_);
    haveHost = !host_.empty();
  }
  {
    const auto now = clk::Current().MonoNow();
    std::lock_guard lock(timeMu_);
    if (haveHost && lastSuccess_ && now - *lastSuccess_ < kFreshness) return health_;
  }
  if (auto err = initClient()) return err;
  std::string scheme;
  std::string uris;
  {
    std::lock_guard lock(urlMu_);
    scheme = scheme_;
    uris = config_.URIs;
  }
  auto client = Client();
  errors::Error lastErr;
  for (const std::string& entry : SplitURIs(uris)) {
    // A cluster that takes the connection and never answers must not stall the caller for the
    // whole exchange limit.
    HttpExchange ex =
        client->Do("HEAD", scheme + "://" + entry, {}, {},
                   std::min<std::chrono::milliseconds>(kProbeTimeLimit, client->Options().timeout));
    if (ex.failure != HttpFailure::kNone) {
      lastErr = ex.err;
      continue;
    }
    if (ex.status == 200) {
      {
        std::lock_guard lock(urlMu_);
        host_ = entry;
      }
      const auto now = clk::Current().MonoNow();
      std::lock_guard lock(timeMu_);
      lastSuccess_ = now;
      health_ = nullptr;
      return nullptr;
    }
    lastErr = nullptr;
  }
  auto err =
      errors::MakeErrorT(errors::ErrOSInitFailed, "Opensearch validate request failed.", lastErr);
  std::lock_guard lock(timeMu_);
  health_ = err;
  return err;
}

}  // namespace varnix::analytics
