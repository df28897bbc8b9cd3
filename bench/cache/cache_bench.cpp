// The chunk memory of the aggregation cache under many distinct chunk ids: what one entry costs
// and what the bound keeps the process at. Each run stores 1 M distinct uploads and 1 M distinct
// downloads (realistic id and name lengths) and reports the resident memory it grew by.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "reporting/varnix/common/types.h"

namespace {

using varnix::cache::ChunkCacheObj;
using varnix::cache::MemCache;

// Resident memory of this process in bytes.
double ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

ChunkCacheObj Record(size_t i, bool up) {
  char id[80];
  std::snprintf(id, sizeof id, "%016zx%016zx%016zx%016zx", i, i * 7, i * 13, i * 31);
  ChunkCacheObj c;
  c.ChunkInfo.ChunkID = id;
  c.ChunkInfo.ObjectID = "0d3f6a2e-6b0e-4f5e-9a5c-" + std::to_string(100000000000 + i);
  c.ChunkInfo.TargetId = 3;
  c.ChunkInfo.TargetName = "s3-archive";
  c.ChunkInfo.BucketName = "tier2-bucket";
  c.ChunkInfo.Size = 4194304;
  c.ChunkInfo.Usecount = 1;
  c.ChunkInfo.IsUpload = up;
  c.ChunkInfo.Timestamp = "2024-03-05 17:08:09";
  c.AccessCount = 1;
  c.Type = up ? "chunkUp" : "chunkDown";
  c.Version = (uint64_t{1} << 40) | i;
  return c;
}

// state.range(0): entries kept per kind (0: unbounded).
void BM_ChunkMemoryOneMillionIds(benchmark::State& state) {
  constexpr size_t kIds = 1000000;
  const size_t bound = state.range(0) == 0 ? MemCache<ChunkCacheObj>::kUnbounded
                                           : static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    const double before = ResidentBytes();
    MemCache<ChunkCacheObj> up(std::chrono::minutes(10), std::chrono::minutes(10),
                               varnix::clk::Current(), bound);
    MemCache<ChunkCacheObj> down(std::chrono::minutes(10), std::chrono::minutes(10),
                                 varnix::clk::Current(), bound);
    for (size_t i = 0; i < kIds; ++i) {
      ChunkCacheObj u = Record(i, true);
      up.Set(u.ChunkInfo.ChunkID, u);
      ChunkCacheObj d = Record(i, false);
      const std::string key = d.ChunkInfo.ChunkID;
      down.Set(key, std::move(d));
    }
    const double grown = ResidentBytes() - before;
    const double held = static_cast<double>(up.ItemCount() + down.ItemCount());
    state.counters["entries_held"] = held;
    state.counters["resident_grown_MB"] = grown / 1e6;
    state.counters["bytes_per_entry"] = grown / held;
  }
}
BENCHMARK(BM_ChunkMemoryOneMillionIds)
    ->Arg(varnix::cache::kMaxChunkEntries)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
