// Metadata events: the entry's full path is its parent's path and its name. A parent path not
// in memory is looked up on the store's loop while the message task reads on; the entry's upsert
// keeps its place in the file batcher meanwhile.
#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/data/fullpath.h"
#include "reporting/varnix/data/handling.h"
#include "reporting/varnix/data/processor.h"
#include "reporting/varnix/data/settling.h"
#include "shared/logging/logging.h"

namespace varnix::data {

using handling::kFlushError;
using handling::MissingID;

namespace {
const logging::LogFields log;

// A metadata event's parent path being looked up on the store's loop.
const offsets::NamedHolder kParentLookUp("parent look-up");
}  // namespace

// What a directory's entries wait on while its own path is being looked up.
struct EventHandler::PathWait {
  std::vector<std::function<void(const std::optional<std::string>&)>> waiters;  // pathsMu_
};

struct EventHandler::MetadataRun {
  events::MetadataEvent event;
  int64_t offset = 0;
  offsets::Hold hold;  // the look-up's share in the message
  std::stop_token stop;
  analytics::OSBulkRequest::SlotID slot = 0;
  std::shared_ptr<PathWait> own;  // a directory's
  std::string fetched;            // the path the last look-up answered
};

analytics::OSUpsertRequest EventHandler::MetadataUpsert(const std::string& FileID,
                                                        const std::string& fullPath, bool Isfile) {
  analytics::OSUpsertRequest req;
  req.ID = FileID;
  if (Isfile) {
    events::OsFileObj doc;
    doc.FullPath = fullPath;
    req.Index = std::string(kFileInfoIndex);
    req.Doc = events::EncodeOsFileObj(doc);
    req.Source = std::string(events::FileInfoSourceIncludes);
  } else {
    req.Index = std::string(cache::kCacheIndex);
    req.Doc = cache::EncodeParenT(cache::ParenT{fullPath, std::string(cache::kParent)});
  }
  return req;
}

errors::Error EventHandler::handlingTransferMetadataReq(const std::string& FileID,
                                                        const std::string& ParentID,
                                                        const std::string& Name, uint64_t JobID,
                                                        bool Isfile, int64_t offset,
                                                        InFlightMessage& msg) {
  if (FileID.empty()) return MissingID("MetadataEvent", "\"fileid\"", msg);

  // A parent whose own path is still being looked up is waited for; else memory may know it.
  bool waiting = false;
  {
    std::lock_guard lock(pathsMu_);
    waiting = resolving_.contains(ParentID);
  }
  if (!waiting) {
    if (auto parentPath = eventCache->KnownParentPath(ParentID)) {
      const std::string fullPath = JoinPath(*parentPath, Name);
      if (!Isfile) {
        // Entries below it read this path from now on, whatever an earlier event of the same
        // directory still looks up.
        std::lock_guard lock(pathsMu_);
        resolving_.erase(FileID);
        (void)eventCache->AddParent(FileID, fullPath);
      }
      return QueueFlushCommit(MetadataUpsert(FileID, fullPath, Isfile), msg, kFlushError);
    }
  }

  // The path travels on the store's loop; the upsert's place in the batch is kept now, so that
  // the message's later neighbours neither overtake it nor wait for it here.
  auto run = std::make_shared<MetadataRun>();
  run->event = events::MetadataEvent{FileID, ParentID, Name, JobID, Isfile};
  run->offset = offset;
  run->stop = msg.stop;
  run->slot = FileBulkHandler.Reserve(msg.hold, BatchControl(msg, kFlushError));
  run->hold = std::move(msg.hold);
  msg.hold.Reset();
  // A partition that moved meanwhile: the message was lost with the slot.
  if (run->slot == 0) return nullptr;
  run->hold.Label(&kParentLookUp);
  (void)lookUps_.Enter();  // never closed
  bool chained = false;
  {
    std::lock_guard lock(pathsMu_);
    if (waiting) {
      // Still there unless it settled meanwhile on the loop, which left its path in memory.
      if (auto it = resolving_.find(ParentID); it != resolving_.end()) {
        metrics::CacheLookup(cache::kParent, metrics::Lookup::kMemoryHit);
        it->second->waiters.push_back(
            [this, run](const std::optional<std::string>& path) { ParentWaited(run, path); });
        chained = true;
      }
    }
    if (!Isfile) {
      run->own = std::make_shared<PathWait>();
      resolving_[FileID] = run->own;
    }
  }
  if (!chained) {
    if (waiting) {
      storeLoop_.Post([this, run] { ParentWaited(run, std::nullopt); });
    } else {
      storeLoop_.Post([this, run] { ParentLookUp(run); });
    }
  }
  return nullptr;
}

void EventHandler::ParentWaited(const std::shared_ptr<MetadataRun>& run,
                                const std::optional<std::string>& path) {
  if (path) {
    ParentKnown(run, *path);
    return;
  }
  // The directory's own look-up failed: this entry looks its parent up as if it were alone.
  if (auto known = eventCache->KnownParentPath(run->event.ParentID)) {
    ParentKnown(run, *known);
    return;
  }
  ParentLookUp(run);
}

void EventHandler::ParentLookUp(const std::shared_ptr<MetadataRun>& run) {
  const cache::StoreCut cut{run->stop, {}};
  SettleOnLoop(
      storeLoop_,
      std::make_shared<Settling>(Settling{"Parent path look-up", cut, LookUpRetried, {}}),
      [this, run, cut](std::function<void(errors::Error)> attempted) {
        eventCache->FetchParentPathAsync(
            storeLoop_, run->event.ParentID, cut,
            [run, attempted = std::move(attempted)](std::string path, errors::Error err) {
              run->fetched = std::move(path);
              attempted(std::move(err));
            });
      },
      [this, run](errors::Error err, bool cancelled) {
        // Without an answer the path would be written wrong for good.
        if (err) {
          MetadataFailed(run, err, cancelled);
          return;
        }
        ParentKnown(run, run->fetched);
      });
}

void EventHandler::PathSettled(const std::shared_ptr<MetadataRun>& run,
                               const std::optional<std::string>& path) {
  if (!run->own) return;
  std::vector<std::function<void(const std::optional<std::string>&)>> waiters;
  {
    std::lock_guard lock(pathsMu_);
    auto it = resolving_.find(run->event.FileID);
    if (it != resolving_.end() && it->second == run->own) {
      if (path) (void)eventCache->AddParent(run->event.FileID, *path);
      resolving_.erase(it);
    }
    waiters = std::move(run->own->waiters);
  }
  for (auto& w : waiters) {
    storeLoop_.Post([w = std::move(w), path] { w(path); });
  }
}

void EventHandler::ParentKnown(const std::shared_ptr<MetadataRun>& run,
                               const std::string& parentPath) {
  const auto& m = run->event;
  const std::string fullPath = JoinPath(parentPath, m.Name);
  PathSettled(run, fullPath);
  // A slot dropped meanwhile (its partition moved) took the message with it.
  (void)FileBulkHandler.Fill(run->slot, MetadataUpsert(m.FileID, fullPath, m.Isfile));
  run->hold.Reset();
  lookUps_.Leave();
}

void EventHandler::MetadataFailed(const std::shared_ptr<MetadataRun>& run, const errors::Error& err,
                                  bool cancelled) {
  PathSettled(run, std::nullopt);
  log.Errorf("Failed to process Metadata event with Offset %v: %v", run->offset, run->event);
  if (cancelled) {
    // Given up because the consumer closed: nothing at or past it may be committed. The message
    // task told the handler's failure when it still waited for the look-up; it no longer does.
    run->hold.Lose();
    log.Errorf("error in topic %v handler\n", kEventsTopic);
  } else {
    run->hold.Refuse(offsets::Refusal{std::string(reason::kLookupRefused), "", errors::Text(err),
                                      std::string(cache::kCacheIndex), run->event.ParentID});
  }
  FileBulkHandler.Unreserve(run->slot);
  run->hold.Reset();
  lookUps_.Leave();
}

size_t EventHandler::ParentLookUps() {
  return lookUps_.Count();
}

bool EventHandler::WaitParentLookUps(std::stop_token stop) {
  return lookUps_.Wait(clk::MonoTime::max(), std::move(stop));
}

}  // namespace varnix::data
