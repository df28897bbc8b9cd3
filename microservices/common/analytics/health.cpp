/*
 * Tries the configured cluster addresses one after another with HEAD requests and remembers the
 * first that answers 200 as the current host. A recent success short-circuits the work: the stored
 * health is returned while it is fresh, otherwise a plan is built and walked on the executor's
 * loop, each reply starting the next attempt. The host and URI settings are read or written under
 * urlMu_, the health and its timestamp under timeMu_, and the two locks are never held together
 * here.
 */
#include "microservices/common/analytics/health.h"

#include <algorithm>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/exec.h"
#include "microservices/common/analytics/executor.h"

namespace varnix::analytics {

// Empty entries are kept: "a, b," gives "a", "b" and "", and an empty input gives one empty entry,
// so the result always has at least one element.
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

// An empty optional means a probe is needed, whereas an optional holding a null error means the
// cluster was recently found healthy.
std::optional<errors::Error> OpenSearch::FreshHealth() const {
  bool haveHost;
  {
    std::lock_guard lock(urlMu_);
    haveHost = !host_.empty();
  }
  const auto now = clk::Current().MonoNow();
  std::lock_guard lock(timeMu_);
  if (haveHost && lastSuccess_ && now - *lastSuccess_ < kFreshness) return health_;
  return std::nullopt;
}

std::pair<OpenSearch::ProbePlan, errors::Error> OpenSearch::PlanProbe() {
  ProbePlan plan;
  if (auto err = initClient()) return {std::move(plan), err};
  std::string scheme;
  std::string uris;
  {
    std::lock_guard lock(urlMu_);
    scheme = scheme_;
    uris = config_.URIs;
  }
  plan.client = Client();
  plan.entries = SplitURIs(uris);
  for (const std::string& entry : plan.entries) plan.urls.push_back(scheme + "://" + entry);
  // A cluster that takes the connection and never answers must not stall the caller for the
  // whole exchange limit.
  plan.limit = std::min<std::chrono::milliseconds>(kProbeTimeLimit, plan.client->Options().timeout);
  return {std::move(plan), nullptr};
}

bool OpenSearch::RecordProbe(const std::string& entry, const HttpExchange& ex,
                             errors::Error& lastErr) {
  if (ex.failure != HttpFailure::kNone) {
    lastErr = ex.err;
    return false;
  }
  if (ex.status != 200) {
    // An answer other than 200 carries no error, so clearing this keeps an earlier address's
    // failure from being reported as the last one.
    lastErr = nullptr;
    return false;
  }
  {
    std::lock_guard lock(urlMu_);
    host_ = entry;
  }
  const auto now = clk::Current().MonoNow();
  std::lock_guard lock(timeMu_);
  lastSuccess_ = now;
  health_ = nullptr;
  return true;
}

errors::Error OpenSearch::ProbeFailed(errors::Error lastErr) {
  auto err =
      errors::MakeErrorT(errors::ErrOSInitFailed, "Opensearch validate request failed.", lastErr);
  std::lock_guard lock(timeMu_);
  // lastSuccess_ stays untouched, so a failure does not extend the freshness window.
  health_ = err;
  return err;
}

// A probe travelling on an executor: what it tries, the next address and the last failure.
struct OpenSearch::AsyncProbe {
  ProbePlan plan;
  size_t next = 0;
  errors::Error lastErr;
  std::function<void(errors::Error)> done;
};

void OpenSearch::SetOSURIHostAsync(Executor& exec, std::function<void(errors::Error)> done) {
  // The callback holds this and exec by raw reference, so both must outlive the probe.
  exec.Defer(
      [this, &exec, done = std::move(done)]() mutable { ProbeOnLoop(exec, std::move(done)); });
}

void OpenSearch::ProbeOnLoop(Executor& exec, std::function<void(errors::Error)> done) {
  exec.AssertOnLoop();
  if (auto fresh = FreshHealth()) {
    done(*fresh);
    return;
  }
  auto [plan, err] = PlanProbe();
  if (err) {
    done(err);
    return;
  }
  auto probe = std::make_shared<AsyncProbe>();
  probe->plan = std::move(plan);
  probe->done = std::move(done);
  ProbeNext(exec, std::move(probe));
}

void OpenSearch::ProbeNext(Executor& exec, std::shared_ptr<AsyncProbe> probe) {
  exec.AssertOnLoop();
  // With two addresses, next goes 0, 1, 2, and the third call ends here with the last failure.
  if (probe->next == probe->plan.urls.size()) {
    probe->done(ProbeFailed(std::move(probe->lastErr)));
    return;
  }
  const size_t i = probe->next++;
  HttpRequest head{"HEAD", probe->plan.urls[i], {}, {}, probe->plan.limit, {}};
  // Copied out first because probe is moved into the callback below.
  auto client = probe->plan.client;
  exec.Transfer(std::move(client), std::move(head),
                [this, &exec, probe = std::move(probe), i](HttpExchange ex) mutable {
                  if (ex.failure == HttpFailure::kTransport && exec.Stopping()) {
                    // Cut short by the executor going away: that says nothing of the cluster,
                    // so no health is recorded.
                    probe->done(std::move(ex.err));
                    return;
                  }
                  if (RecordProbe(probe->plan.entries[i], ex, probe->lastErr)) {
                    probe->done(nullptr);
                    return;
                  }
                  ProbeNext(exec, std::move(probe));
                });
}

}  // namespace varnix::analytics
