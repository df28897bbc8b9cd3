// The search-store client: building the body of a 30-update bulk request, and whole flushes and
// single exchanges against the OpenSearch stand-in over HTTP on loopback (connections reused).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "microservices/common/analytics/bulkRequests.h"
#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/analytics/indexRequests.h"
#include "shared/logging/logging.h"
#include "tools/opensearch-standin/standin.h"

namespace {

using namespace varnix;
using namespace varnix::analytics;

constexpr std::string_view kSource =
    R"(["fileid","size","tierid","uptimestamp","downtimestamp","fullpath","isdelete","job_id","down_job_id","up_progress"])";

// A file document as the file handlers write it.
OSUpsertRequest FileUpsert(int i, int round) {
  const std::string id = "5f0c3a7e-" + std::to_string(100000 + i);
  std::string doc = R"({"fileid":")" + id +
                    R"(","targetid":3,"targetname":"target-3","bucketname":"bucket-a","tierid":2,)"
                    R"("agentname":"agent-7","vol_name":"vol1","job_id":)" +
                    std::to_string(4000 + round) +
                    R"(,"jobstarttime":"2024-01-02T03:04:05Z","jobendtime":"2024-01-02T03:09:05Z",)"
                    R"("size":)" +
                    std::to_string(1048576 + i) + R"(,"uptimestamp":1700000000})";
  return OSUpsertRequest{"reporting_fileinfo", id, std::move(doc), std::string(kSource)};
}

// Logging as in production at info level, written nowhere.
void QuietLogs() {
  logging::SetOutput([](std::string_view) { return true; });
  logging::LogFields{}.Infof("benchmark");
  (void)logging::SetLogLevel("info");  // a known name
}

void BM_BulkBody30(benchmark::State& state) {
  QuietLogs();
  std::vector<OSUpsertRequest> reqs;
  for (int i = 0; i < 30; ++i) reqs.push_back(FileUpsert(i, 0));
  BulkQueue queue(kMaxQueuedRequests, nullptr);
  size_t bytes = 0;
  for (auto _ : state) {
    size_t dropped = 0;
    for (int i = 0; i < 30; ++i) queue.Add(BulkPair::Of(reqs[i]), dropped);
    std::vector<BulkPair> pairs = queue.Take(kMaxBulkPairs);
    queue.Landed(pairs.size());
    std::string body;
    for (const auto& p : pairs) body += p.lines;
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * 30);
}
BENCHMARK(BM_BulkBody30);

// A plain-mode OSConn pointed at a running stand-in.
struct Cluster {
  Cluster() : os(Options()) {
    QuietLogs();
    ok = os.Start() == nullptr;
    OSConn.ResetForTest();
    OSConn.SetConfig({os.HostPort(), false});
  }
  ~Cluster() { OSConn.ResetForTest(); }
  static standin::StandinOptions Options() {
    standin::StandinOptions o;
    o.keepRequestLog = false;
    return o;
  }
  standin::OpenSearchStandin os;
  bool ok = false;
};

void BM_Flush30(benchmark::State& state) {
  Cluster c;
  if (!c.ok) {
    state.SkipWithError("cannot start the stand-in");
    return;
  }
  // No batch size: each round is flushed when asked.
  OSBulkRequest batcher([](const OSBulkResponse&, const BulkFlight&) { return Outcome::Done(); },
                        std::chrono::seconds(30), 0);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 30; ++i) batcher.Add(FileUpsert(i, round));
    ++round;
    state.ResumeTiming();
    const Outcome r = FlushOnce(batcher);
    if (!r.ok()) {
      state.SkipWithError(r.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 30);
}
BENCHMARK(BM_Flush30)->UseRealTime();

void BM_ExecIndexExists(benchmark::State& state) {
  Cluster c;
  if (!c.ok) {
    state.SkipWithError("cannot start the stand-in");
    return;
  }
  OSIndexCreateRequest create{"reporting_jobinfo", "{}"};
  (void)OSConn.Exec(create);  // the exchange measured below needs the index, not this answer
  for (auto _ : state) {
    OSIndexExistsRequest r{"reporting_jobinfo"};
    auto [body, err] = OSConn.Exec(r);
    if (err) {
      state.SkipWithError(err->Error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ExecIndexExists)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
