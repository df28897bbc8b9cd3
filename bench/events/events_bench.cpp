// Decoding a typical file event (done for every queue message) and encoding a per-file
// document (done for every file event).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "microservices/common/events/events.h"

namespace {

using namespace varnix::events;

// The literals join into one JSON line. It has no escaped quotes and no space before a colon, and
// the capitalising scan in BM_DecodeFileEventMixedCaseKeys relies on both.
constexpr std::string_view kFileEvent =
    R"({"file_id":"0d3f6a2e-6b0e-4f5e-9a5c-3c1d2b7e9f10","chunkids":[)"
    R"({"chunkid":"c-0001","offset":0},{"chunkid":"c-0002","offset":4194304},)"
    R"({"chunkid":"c-0003","offset":8388608}],"tier_id":2,"target_id":3,"agentname":"agent-01",)"
    R"("vol_name":"/vol/projects","target_name":"s3-archive","bucket_name":"tier2-bucket",)"
    R"("file_size":10485760,"file_job_id":1234,"jobstarttime":"2024-03-05 17:00:00",)"
    R"("jobendtime":"2024-03-05 17:10:00","is_upload":true,"is_delete":false,)"
    R"("time_stamp":"2024-03-05 17:08:09"})";

void BM_DecodeFileEvent(benchmark::State& state) {
  // One Event serves all iterations, so the timing covers decoding over an earlier result, not
  // constructing the object.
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
  // The same message with every key in capitals (FILE_ID, ...): matched ignoring case.
  std::string upper(kFileEvent);
  // Quotes alternately open and close a string, and a closing quote directly followed by a colon
  // ends a key. So "tier_id":2 becomes "TIER_ID":2, while the value "agent-01" is followed by a
  // comma and keeps its case.
  bool inString = false;
  size_t start = 0;
  for (size_t i = 0; i < upper.size(); ++i) {
    if (upper[i] != '"') continue;
    if (!inString) {
      start = i;
    } else if (i + 1 < upper.size() && upper[i + 1] == ':') {
      for (size_t k = start; k < i; ++k) {
        if (upper[k] >= 'a' && upper[k] <= 'z') upper[k] = static_cast<char>(upper[k] - 'a' + 'A');
      }
    }
    // Flipped only after the test above, which needs to know whether this quote opened or closed a
    // string.
    inString = !inString;
  }
  Event e;
  // Tried once before timing. The file id is checked besides the error, because a decoder that
  // skipped unknown keys could succeed and fill nothing.
  if (DecodeEvent(upper, e) != nullptr || !e.File || e.File->FileID.empty()) {
    state.SkipWithError("mixed-case message did not decode");
    return;
  }
  for (auto _ : state) {
    auto err = DecodeEvent(upper, e);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeFileEventMixedCaseKeys);

// The parser alone on the same text, for comparison with the full decode.
void BM_ParseOnlyFileEvent(benchmark::State& state) {
  // The parser lives outside the loop so that its buffers are reused. The padded copy is also made
  // once, since simdjson reads past the end of the text and needs spare bytes there.
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(kFileEvent);
  for (auto _ : state) {
    simdjson::dom::element root;
    auto code = parser.parse(padded).get(root);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_ParseOnlyFileEvent);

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
  // 2024-03-05 17:08:09 UTC in epoch seconds, the same moment as time_stamp in kFileEvent.
  doc.UpTimestamp = 1709658489;
  for (auto _ : state) {
    std::string out = EncodeOsFileObj(doc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeUploadDoc);

}  // namespace

BENCHMARK_MAIN();
