// Decoding a typical file event (done for every queue message) and encoding a per-file
// document (done for every file event).
#include <benchmark/benchmark.h>

#include "microservices/common/events/events.h"

namespace {

using namespace varnix::events;

constexpr std::string_view kFileEvent =
    R"({"file_id":"0d3f6a2e-6b0e-4f5e-9a5c-3c1d2b7e9f10","chunkids":[)"
    R"({"chunkid":"c-0001","offset":0},{"chunkid":"c-0002","offset":4194304},)"
    R"({"chunkid":"c-0003","offset":8388608}],"tier_id":2,"target_id":3,"agentname":"agent-01",)"
    R"("vol_name":"/vol/projects","target_name":"s3-archive","bucket_name":"tier2-bucket",)"
    R"("file_size":10485760,"file_job_id":1234,"jobstarttime":"2024-03-05 17:00:00",)"
    R"("jobendtime":"2024-03-05 17:10:00","is_upload":true,"is_delete":false,)"
    R"("time_stamp":"2024-03-05 17:08:09"})";

void BM_DecodeFileEvent(benchmark::State& state) {
  Event e;
  for (auto _ : state) {
    auto err = DecodeEvent(kFileEvent, e);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileEvent.size()));
}
BENCHMARK(BM_DecodeFileEvent);

void BM_DecodeFileEventMixedCaseKeys(benchmark::State& state) {
  std::string upper(kFileEvent);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Keeps the values parseable: only the keys' case matters to the decoder.
  Event e;
  for (auto _ : state) {
    auto err = DecodeEvent(upper, e);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeFileEventMixedCaseKeys);

void BM_TimeStringToEpoch(benchmark::State& state) {
  for (auto _ : state) {
    auto r = timeStringToEpoch("2024-03-05 17:08:09");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TimeStringToEpoch);

void BM_EncodeUploadDoc(benchmark::State& state) {
  OsFileObj doc;
  doc.FileID = "0d3f6a2e-6b0e-4f5e-9a5c-3c1d2b7e9f10";
  doc.TargetID = 3;
  doc.TargetName = "s3-archive";
  doc.BucketName = "tier2-bucket";
  doc.TierID = 2;
  doc.AgentName = "agent-01";
  doc.VolName = "/vol/projects";
  doc.JobID = 1234;
  doc.JobStartTime = "2024-03-05 17:00:00";
  doc.JobEndTime = "2024-03-05 17:10:00";
  doc.Size = 10485760;
  doc.UpTimestamp = 1709658489;
  for (auto _ : state) {
    std::string out = EncodeOsFileObj(doc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeUploadDoc);

}  // namespace

BENCHMARK_MAIN();
