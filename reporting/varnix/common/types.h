// The aggregation cache: chunk records and directory paths kept on two levels, an in-memory level
// with per-entry lifetimes and the "reporting_cache" index of the search store.
//
// Reads look in memory first and fall back to the index. Chunk records are written to both at
// once; directory paths are written to memory here and to the index by the event handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/executor.h"
#include "microservices/common/events/events.h"
#include "reporting/varnix/common/memcache.h"
#include "shared/clock/clock.h"
#include "shared/errors/errors.h"
#include "shared/json/fields.h"
#include "shared/logging/format.h"

namespace varnix::cache {

// Cache kinds.
inline constexpr std::string_view kChunkUp = "chunkUp";
inline constexpr std::string_view kChunkDown = "chunkDown";
inline constexpr std::string_view kParent = "parent";

// The index that keeps chunk and directory documents beyond their memory lifetime.
inline constexpr std::string_view kCacheIndex = "reporting_cache";

inline constexpr clk::Duration kChunkLifetime = std::chrono::minutes(10);
inline constexpr clk::Duration kChunkSweep = std::chrono::minutes(10);
inline constexpr clk::Duration kParentLifetime = std::chrono::minutes(30);
inline constexpr clk::Duration kParentSweep = std::chrono::minutes(30);
// Chunk entries kept in memory per kind, at most: past it the least recently used go (they are
// read again from the store when needed). About 550 bytes each.
inline constexpr size_t kMaxChunkEntries = 32768;

// Where a store exchange of the cache may be cut short: when `stop` is requested or `deadline`
// passes, the exchange ends at once with a transport error.
struct StoreCut {
  std::stop_token stop;
  std::optional<clk::MonoTime> deadline;
};

// The answer to a versioned chunk write whose version the store already holds (or a later one):
// the event was applied before.
inline const errors::Error AlreadyApplied = std::make_shared<const errors::constError>(
    "the chunk document already holds this version or a later one");

// ChunkCacheObj is the cached state of one chunk and its document in "reporting_cache":
// {"ChunkInfo":{...every chunk event key...},"AccessCount":N,"Type":"chunkUp"|"chunkDown"}.
struct ChunkCacheObj {
  events::ChunkEvent ChunkInfo;
  uint64_t AccessCount = 0;
  std::string Type;
  // Not part of the document: the store's version of it (0 while unknown). A chunk event is
  // written with a version made from its offset, so that an event read again after a restart
  // is recognised as applied.
  uint64_t Version = 0;
};

// ParenT is the full path of one directory and its document in "reporting_cache":
// {"FullPath":"...","Type":"parent"}.
struct ParenT {
  std::string FullPath;
  std::string Type;
};

// Fetch answers of "reporting_cache" documents, as far as they are read.
struct EsItemObj {
  ChunkCacheObj Item;
  bool Found = false;
  uint64_t Version = 0;  // "_version"
};
struct EsParentObj {
  ParenT Parent;
  bool Found = false;
};

// The compact document forms.
std::string EncodeChunkCacheObj(const ChunkCacheObj& obj);
std::string EncodeParenT(const ParenT& obj);

// Decoders of fetch answers: keys match exactly or else ignoring letter case, unknown keys are
// ignored, missing keys and nulls leave members zero; a value of the wrong type is an error.
[[nodiscard]] errors::Error DecodeEsItemObj(std::string_view body, EsItemObj& out);
[[nodiscard]] errors::Error DecodeEsParentObj(std::string_view body, EsParentObj& out);

// Cache: the three kinds "chunkUp", "chunkDown" (10-minute lifetimes) and "parent" (30
// minutes), each swept by its own task, which stops when the cache is destroyed.
//
// The search store is reached through the connection the cache is given, its exchanges
// travelling on the loop each call names. In this service the store loop uses the cache.
class Cache {
 public:
  explicit Cache(analytics::OpenSearch& conn = analytics::OSConn);
  // The same, its sweeps timers of `loop` (which must outlive the cache) instead of a thread.
  Cache(analytics::OpenSearch& conn, analytics::Executor& loop);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // GetItemAsync tells `done` the record known for a chunk under a chunk kind, with the store's
  // version of it: from memory, else from "reporting_cache" (then kept in memory for the kind's
  // lifetime). An error means the record could not be had: NotStored tells a chunk the store
  // does not hold from a fetch that failed (which says nothing about the chunk).
  //
  // AddItemAsync writes the record to "reporting_cache" at once, with record.Version as the
  // document's external version when it is not 0, and only once the store took it keeps the
  // record in memory (replacing any entry and restarting its lifetime). A write the store
  // refuses because it holds that version already ends with AlreadyApplied and drops the memory
  // entry, so the next event reads the stored record again.
  //
  // The store exchange travels on `loop`. `done` runs on the loop, or at once on the caller's
  // task when no exchange was needed (a memory hit, an unknown kind).
  void GetItemAsync(analytics::Executor& loop, std::string_view kind, const std::string& id,
                    const StoreCut& cut, std::function<void(ChunkCacheObj, errors::Error)> done);
  void AddItemAsync(analytics::Executor& loop, std::string_view kind, const std::string& id,
                    const ChunkCacheObj& record, const StoreCut& cut,
                    std::function<void(errors::Error)> done);

  // Forgets the chunk records held in memory, so that each is read again from the store: once
  // another instance may have written them (a partition came from elsewhere), memory is stale.
  void ForgetChunks();

  // AddParent records path as the full path of directory id in memory and returns the record.
  ParenT AddParent(const std::string& id, const std::string& path);

  // The full path recorded for a directory, in two parts. The part that needs no store: the
  // path for "root" (empty), for an empty id (empty) and for a directory held in memory; none
  // when the store must be asked.
  std::optional<std::string> KnownParentPath(const std::string& id);
  // The store's part: the fetch of "reporting_cache" travels on `loop`, and `done` is told
  // there the path (empty when the store holds none) or, for a fetch that got no usable answer
  // (no answer, any status but 404), the error, so that the caller can try again.
  void FetchParentPathAsync(analytics::Executor& loop, const std::string& id, const StoreCut& cut,
                            std::function<void(std::string, errors::Error)> done);

 private:
  MemCache<ChunkCacheObj>* ChunkKind(std::string_view kind);
  // Makes the two chunk kinds, unswept; returns them for the sweeps.
  std::vector<MemCache<ChunkCacheObj>*> MakeChunkKinds();
  // What a fetched answer means, and what a write's outcome means, for memory and for the
  // caller.
  [[nodiscard]] std::pair<ChunkCacheObj, errors::Error> TakeFetched(MemCache<ChunkCacheObj>& mem,
                                                                    std::string_view kind,
                                                                    const std::string& id,
                                                                    std::string body,
                                                                    errors::Error err);
  [[nodiscard]] std::pair<std::string, errors::Error> TakeParentFetched(const std::string& id,
                                                                        std::string body,
                                                                        errors::Error err);
  [[nodiscard]] errors::Error TakeWritten(MemCache<ChunkCacheObj>& mem, const std::string& id,
                                          const ChunkCacheObj& record, errors::Error err);

  analytics::OpenSearch& conn_;
  std::map<std::string, std::unique_ptr<MemCache<ChunkCacheObj>>, std::less<>> chunks_;
  MemCache<ParenT> parents_;
  std::unique_ptr<SweepTask> sweeps_;  // the last member: it stops before the kinds go
};

// New makes a cache with its three kinds and the task sweeping them running, reaching the store
// through `conn`; given a loop, the sweeps run as its timers.
std::unique_ptr<Cache> New(analytics::OpenSearch& conn = analytics::OSConn);
std::unique_ptr<Cache> New(analytics::OpenSearch& conn, analytics::Executor& loop);

// Whether an error of GetItem means the store does not hold the chunk (404 or "found" false).
bool NotStored(const errors::Error& err);

}  // namespace varnix::cache

namespace varnix::json {
template <>
struct RecordTraits<cache::ChunkCacheObj> {
  using T = cache::ChunkCacheObj;
  static constexpr std::string_view name = "ChunkCacheObj";
  static constexpr auto fields = std::make_tuple(
      Field("ChunkInfo", "ChunkInfo", &T::ChunkInfo),
      Field("AccessCount", "AccessCount", &T::AccessCount), Field("Type", "Type", &T::Type));
};
template <>
struct RecordTraits<cache::ParenT> {
  using T = cache::ParenT;
  static constexpr std::string_view name = "ParenT";
  static constexpr auto fields =
      std::make_tuple(Field("FullPath", "FullPath", &T::FullPath), Field("Type", "Type", &T::Type));
};
template <>
struct RecordTraits<cache::EsItemObj> {
  using T = cache::EsItemObj;
  static constexpr std::string_view name = "EsItemObj";
  static constexpr auto fields =
      std::make_tuple(Field("Item", "_source", &T::Item), Field("Found", "found", &T::Found),
                      Field("Version", "_version", &T::Version));
};
template <>
struct RecordTraits<cache::EsParentObj> {
  using T = cache::EsParentObj;
  static constexpr std::string_view name = "EsParentObj";
  static constexpr auto fields =
      std::make_tuple(Field("Parent", "_source", &T::Parent), Field("Found", "found", &T::Found));
};
}  // namespace varnix::json
