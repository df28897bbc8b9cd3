/*
 * Keeps chunk records and directory paths in memory in front of one store index. A chunk look-up
 * is answered from the memory of its kind, or fetched and then remembered; a chunk write goes to
 * the store first and reaches memory once the store has taken it. Each request ends in a Take step
 * that turns the store's answer into a result, a metric and a change of memory. Directory paths
 * take two calls: KnownParentPath answers without the store, and FetchParentPathAsync serves the
 * ids it leaves open. The callbacks hold a plain pointer to the cache, so it must outlive the
 * requests it has started.
 */
#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/docRequests.h"
#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/common/types.h"
#include "shared/logging/logging.h"

namespace varnix::cache {

namespace {

using logging::Sprintf;
const logging::LogFields log;

// A fetch answered, but the store holds no such document.
class ItemNotFound : public errors::TextError {
 public:
  using TextError::TextError;
};

// The fetch of one "reporting_cache" document.
std::shared_ptr<analytics::OSGetRequest> FetchRequest(const std::string& id, const StoreCut& cut) {
  // Chunks and directories are fetched alike, since both lie in this index under their id; the
  // difference is in how the answer is decoded.
  auto req = std::make_shared<analytics::OSGetRequest>();
  req->Index = std::string(kCacheIndex);
  req->ID = id;
  req->Stop = cut.stop;
  req->Deadline = cut.deadline;
  return req;
}

// The versioned write of one chunk record.
std::shared_ptr<analytics::OSInsertRequest> WriteRequest(const std::string& id,
                                                         const ChunkCacheObj& record,
                                                         const StoreCut& cut) {
  auto req = std::make_shared<analytics::OSInsertRequest>();
  req->Index = std::string(kCacheIndex);
  req->ID = id;
  req->Doc = EncodeChunkCacheObj(record);
  // Version 0 stands for an unversioned record: the request carries no version, and TakeWritten
  // never reports such a write as already applied.
  if (record.Version != 0) req->Version = record.Version;
  req->Stop = cut.stop;
  req->Deadline = cut.deadline;
  return req;
}

// The store answers 404 for a document it does not hold.
metrics::Lookup FetchFailure(const errors::Error& err) {
  // Statuses such as 403, 429 or 500 count as failures, because they do not tell whether the
  // document exists.
  return analytics::IsStatus(err, 404) ? metrics::Lookup::kNotFound : metrics::Lookup::kFailure;
}

}  // namespace

namespace {

// The sweeps of a cache's three kinds.
std::vector<SweepTask::Sweep> Sweeps(MemCache<ParenT>& parents,
                                     const std::vector<MemCache<ChunkCacheObj>*>& chunks) {
  // The functions refer to the caches themselves, so the caches must keep their addresses and
  // outlive the task built from this list.
  std::vector<SweepTask::Sweep> sweeps{{[&parents] { parents.DeleteExpired(); }, kParentSweep}};
  for (auto* mem : chunks) sweeps.push_back({[mem] { mem->DeleteExpired(); }, kChunkSweep});
  return sweeps;
}

}  // namespace

// MakeChunkKinds runs while the task's argument is evaluated, so chunks_ is complete before the
// sweeping thread starts.
Cache::Cache(analytics::OpenSearch& conn)
    : conn_(conn), parents_(kParentLifetime, MemCache<ParenT>::kSweptByOwner) {
  // One task sweeps the three kinds.
  sweeps_ = std::make_unique<SweepTask>(Sweeps(parents_, MakeChunkKinds()));
}

Cache::Cache(analytics::OpenSearch& conn, analytics::Executor& loop)
    : conn_(conn), parents_(kParentLifetime, MemCache<ParenT>::kSweptByOwner) {
  // Here the sweeps are timers of the loop. The loop must outlive this cache, because the task's
  // destructor waits until its timers have let go.
  sweeps_ = std::make_unique<SweepTask>(Sweeps(parents_, MakeChunkKinds()), loop);
}

// Fills chunks_ with one bounded cache per direction and returns plain pointers for the sweeps.
// Each cache is owned through a unique_ptr, so its address holds however the map arranges its
// entries.
std::vector<MemCache<ChunkCacheObj>*> Cache::MakeChunkKinds() {
  std::vector<MemCache<ChunkCacheObj>*> made;
  for (std::string_view kind : {kChunkUp, kChunkDown}) {
    // The clock is the default one, spelled out because the entry bound comes after it. The bound
    // applies to each direction separately, so both together may hold twice kMaxChunkEntries.
    auto mem = std::make_unique<MemCache<ChunkCacheObj>>(
        kChunkLifetime, MemCache<ChunkCacheObj>::kSweptByOwner, clk::Current(), kMaxChunkEntries);
    // Must come before the move below, which leaves mem empty.
    made.push_back(mem.get());
    chunks_.emplace(std::string(kind), std::move(mem));
  }
  return made;
}

std::unique_ptr<Cache> New(analytics::OpenSearch& conn) {
  return std::make_unique<Cache>(conn);
}

std::unique_ptr<Cache> New(analytics::OpenSearch& conn, analytics::Executor& loop) {
  return std::make_unique<Cache>(conn, loop);
}

// The store reports a missing document in two ways: status 404, or a 200 answer with "found"
// false, which TakeFetched turns into ItemNotFound. After other errors, a decoding error included,
// it stays open whether the document exists.
bool NotStored(const errors::Error& err) {
  return analytics::IsStatus(err, 404) || errors::As<ItemNotFound>(err) != nullptr;
}

MemCache<ChunkCacheObj>* Cache::ChunkKind(std::string_view kind) {
  auto it = chunks_.find(kind);
  return it == chunks_.end() ? nullptr : it->second.get();
}

// Empties the caches but keeps the objects, so the pointers held by running requests and by the
// sweeps remain good. Directory paths are not touched.
void Cache::ForgetChunks() {
  for (auto& [kind, mem] : chunks_) mem->Clear();
}

// An unknown kind or a memory hit calls done before this returns, on the caller's stack; a miss
// leaves it to the completion of the store request. Callers must be ready for both.
void Cache::GetItemAsync(analytics::Executor& loop, std::string_view kind, const std::string& id,
                         const StoreCut& cut,
                         std::function<void(ChunkCacheObj, errors::Error)> done) {
  auto* mem = ChunkKind(kind);
  if (mem == nullptr) {
    done(ChunkCacheObj{}, errors::New(Sprintf("unknown chunk cache kind %s", kind)));
    return;
  }
  if (auto hit = mem->Get(id)) {
    metrics::CacheLookup(kind, metrics::Lookup::kMemoryHit);
    done(std::move(*hit), nullptr);
    return;
  }
  // kind is only a view of the caller's text, so the callback takes its own copy.
  conn_.ExecAsync(loop, FetchRequest(id, cut),
                  [this, mem, kind = std::string(kind), id, done = std::move(done)](
                      std::string body, errors::Error err) {
                    auto [item, ierr] =
                        TakeFetched(*mem, kind, id, std::move(body), std::move(err));
                    done(std::move(item), std::move(ierr));
                  });
}

// Checks the request error, then the decoding, then "found". Only a record that passes all three
// enters memory, so a miss is not remembered and the next look-up asks the store again.
std::pair<ChunkCacheObj, errors::Error> Cache::TakeFetched(MemCache<ChunkCacheObj>& mem,
                                                           std::string_view kind,
                                                           const std::string& id, std::string body,
                                                           errors::Error err) {
  if (err) {
    metrics::CacheLookup(kind, FetchFailure(err));
    log.Errorf("Error Performing ES Query : %s", err);
    return {ChunkCacheObj{}, err};
  }
  EsItemObj answer;
  if (auto derr = DecodeEsItemObj(body, answer)) {
    metrics::CacheLookup(kind, metrics::Lookup::kFailure);
    log.Errorf("Unmarshalling error while getting item from ES in cache %s ", derr);
    return {ChunkCacheObj{}, derr};
  }
  if (!answer.Found) {
    metrics::CacheLookup(kind, metrics::Lookup::kNotFound);
    return {ChunkCacheObj{},
            std::make_shared<ItemNotFound>("Item with id: " + id + " Not Found!!")};
  }
  metrics::CacheLookup(kind, metrics::Lookup::kStoreHit);
  // The store gives the version beside the document, not inside it. Copied in before memory takes
  // the record, it is the same for a later memory hit as for this answer.
  answer.Item.Version = answer.Version;
  mem.Set(id, answer.Item);
  return {std::move(answer.Item), nullptr};
}

void Cache::AddItemAsync(analytics::Executor& loop, std::string_view kind, const std::string& id,
                         const ChunkCacheObj& record, const StoreCut& cut,
                         std::function<void(errors::Error)> done) {
  auto* mem = ChunkKind(kind);
  if (mem == nullptr) {
    done(errors::New(Sprintf("unknown chunk cache kind %s", kind)));
    return;
  }
  // The callback keeps its own copy of the record, so that memory later receives what was sent,
  // whatever the caller does with the original meanwhile.
  conn_.SendAsync(loop, WriteRequest(id, record, cut),
                  [this, mem, id, record, done = std::move(done)](errors::Error err) {
                    done(TakeWritten(*mem, id, record, std::move(err)));
                  });
}

errors::Error Cache::TakeWritten(MemCache<ChunkCacheObj>& mem, const std::string& id,
                                 const ChunkCacheObj& record, errors::Error err) {
  if (err) {
    // With version 100 in the store, a write carrying 100 or 99 is answered 409: it ends as
    // AlreadyApplied and no error is logged. An unversioned record that meets a 409 takes the
    // failure path below.
    if (record.Version != 0 && analytics::IsStatus(err, 409)) {
      // The store holds this version or a later one: memory may be behind it.
      metrics::CacheWrite(true);
      mem.Delete(id);
      return AlreadyApplied;
    }
    metrics::CacheWrite(false);
    log.Errorf("Error while sending to ES : %s ", err);
    return err;
  }
  metrics::CacheWrite(true);
  // The store holds one document per chunk id, whichever the direction: what the other
  // direction's memory holds of it is older than this write and is read from the store again.
  for (auto& [kind, other] : chunks_) {
    if (other.get() != &mem) other->Delete(id);
  }
  // Memory follows the store, never runs ahead of it: a write that did not go through leaves
  // the next event to count from what the store holds.
  mem.Set(id, record);
  return nullptr;
}

// Changes memory only; writing the document is left to the caller. It replaces a path already
// held, whereas a fetched path gives way to a live one.
ParenT Cache::AddParent(const std::string& id, const std::string& path) {
  ParenT p{path, std::string(kParent)};
  parents_.Set(id, p);
  return p;
}

// Nothing returned means that the store has to be asked. An empty string is a final answer, not a
// miss: it is given for the root and for an empty id.
std::optional<std::string> Cache::KnownParentPath(const std::string& id) {
  if (id == "root") return std::string();
  // No document can hold an empty id (the store has no path for it): a parent that cannot be
  // found, so the entry's full path is its cleaned name.
  if (id.empty()) {
    metrics::CacheLookup(kParent, metrics::Lookup::kNotFound);
    log.Errorf("couldn't find parent's fullpath with fileid : %s", id);
    return std::string();
  }
  if (auto hit = parents_.Get(id)) {
    metrics::CacheLookup(kParent, metrics::Lookup::kMemoryHit);
    return std::move(hit->FullPath);
  }
  return std::nullopt;
}

// Does not look in memory, so call KnownParentPath first; otherwise a path already held costs a
// request.
void Cache::FetchParentPathAsync(analytics::Executor& loop, const std::string& id,
                                 const StoreCut& cut,
                                 std::function<void(std::string, errors::Error)> done) {
  conn_.ExecAsync(loop, FetchRequest(id, cut),
                  [this, id, done = std::move(done)](std::string body, errors::Error err) {
                    auto [path, perr] = TakeParentFetched(id, std::move(body), std::move(err));
                    done(std::move(path), std::move(perr));
                  });
}

// A missing document and an answer that does not decode both give an empty path without an error,
// so the caller goes on without a parent path. Neither is remembered, so the next look-up asks
// again.
std::pair<std::string, errors::Error> Cache::TakeParentFetched(const std::string& id,
                                                               std::string body,
                                                               errors::Error err) {
  if (err) {
    metrics::CacheLookup(kParent, FetchFailure(err));
    log.Errorf("Error Performing ES Query : %s\n%s's parentid not found", err, id);
    const auto* status = errors::As<analytics::UnsuccessfulStatusCodeError>(err);
    // A 404 settles that there is no such document. Another failure leaves the path unknown and is
    // handed to the caller as an error.
    if (status != nullptr && status->Code == 404) return {"", nullptr};
    return {"", err};
  }
  EsParentObj answer;
  if (auto derr = DecodeEsParentObj(body, answer)) {
    metrics::CacheLookup(kParent, metrics::Lookup::kFailure);
    log.Errorf("Unmarshalling error while getting item from ES in cache  %s ", derr);
    return {"", nullptr};
  }
  if (!answer.Found) {
    metrics::CacheLookup(kParent, metrics::Lookup::kNotFound);
    log.Errorf("couldn't find parent's fullpath with fileid : %s", id);
    return {"", nullptr};
  }
  metrics::CacheLookup(kParent, metrics::Lookup::kStoreHit);
  // A fetch that travelled while the directory's own event recorded a newer path in memory
  // leaves that path in place.
  parents_.SetUnlessHeld(id, answer.Parent);
  return {answer.Parent.FullPath, nullptr};
}

}  // namespace varnix::cache
