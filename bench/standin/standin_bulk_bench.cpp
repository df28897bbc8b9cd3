// Bulk handling of the OpenSearch stand-in: a bulk of 30 file-document upserts with source
// includes, answered by the store alone and over HTTP on loopback (one kept-alive connection).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>

#include "tools/opensearch-standin/standin.h"

namespace {

using varnix::standin::Call;
using varnix::standin::Engine;
using varnix::standin::OpenSearchStandin;

// Each item is two lines, an action and its document, and the last line ends in a newline too, as
// the bulk format requires. The ids depend only on the item index and round changes just the
// contents: round 1 gives file-0 a size of 1001 where round 0 gives 1000.
std::string BulkBody(int items, int round) {
  std::string body;
  for (int i = 0; i < items; ++i) {
    const std::string id = "file-" + std::to_string(i);
    body += "{\"update\":{\"_index\":\"reporting_fileinfo\",\"_id\":\"" + id + "\"}}\n";
    body +=
        "{\"doc\" : {\"fullpath\":\"/data/dir/" + id +
        ".bin\",\"size\":" + std::to_string(1000 + round) +
        ",\"tierid\":3,\"uptimestamp\":1700000000,\"chunks\":[\"c1\",\"c2\"],\"meta\":{\"owner\":"
        "\"u\",\"round\":" +
        std::to_string(round) +
        "}},\"doc_as_upsert\" : true, \"_source\" : {\"includes\" : "
        "[\"fullpath\",\"size\",\"tierid\",\"uptimestamp\"]}}\n";
  }
  return body;
}

void BM_EngineBulk30(benchmark::State& state) {
  // The engine outlives the iterations: the first bulk meets an empty store, and later ones
  // address the same 30 ids.
  Engine engine;
  const std::string bodies[2] = {BulkBody(30, 0), BulkBody(30, 1)};
  int n = 0;
  for (auto _ : state) {
    // n++ & 1 picks bodies 0, 1, 0, 1 and so on, so each bulk carries values that differ from
    // those sent just before, rather than repeating an identical update.
    Call call{"POST", "/_bulk", std::string_view("application/x-ndjson"), bodies[n++ & 1]};
    auto reply = engine.Handle(call);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_EngineBulk30);

void BM_HttpBulk30(benchmark::State& state) {
  varnix::standin::StandinOptions options;
  options.keepRequestLog = false;
  OpenSearchStandin os(options);
  if (os.Start() != nullptr) {
    state.SkipWithError("cannot start the stand-in");
    return;
  }
  httplib::Client client("127.0.0.1", os.Port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as libcurl does; without it Nagle adds 40 ms per request
  const std::string bodies[2] = {BulkBody(30, 0), BulkBody(30, 1)};
  int n = 0;
  for (auto _ : state) {
    auto res = client.Post("/_bulk", bodies[n++ & 1], "application/x-ndjson");
    // A failed exchange leaves res empty, so that is tested before the status is read.
    // SkipWithError does not leave the loop by itself, hence the break, which still reaches Stop
    // below.
    if (!res || res->status != 200) {
      state.SkipWithError("bulk failed");
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
  os.Stop();
}
BENCHMARK(BM_HttpBulk30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
