// Chunk events: each runs as a job of the chunk queues, one chunk id at a time, on the store's
// loop: the chunk's record is looked up, then written with its count raised.
#include "microservices/common/analytics/exec.h"
#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/data/processor.h"
#include "reporting/varnix/data/settling.h"
#include "shared/logging/logging.h"
#include "shared/trace/trace.h"

namespace varnix::data {

namespace {
const logging::LogFields log;

// A chunk write is final when taken, when the store holds its version already, or when the
// store refuses the document itself (400); every other failure may pass.
bool WriteRetried(const errors::Error& err) {
  if (err == cache::AlreadyApplied || analytics::IsStatus(err, 400)) return false;
  return ExchangeFailed(err);
}

constexpr std::string_view kInsertError = "***Reporting*** : Chunk cache Insert Error : %s";
}  // namespace

void EventHandler::PostChunk(events::ChunkEvent c, int64_t offset, InFlightMessage& msg) {
  std::string key = c.ChunkID;
  auto work = [this, c = std::move(c), partition = msg.partition, offset](
                  std::stop_token stop, std::optional<clk::MonoTime> deadline,
                  ChunkQueues::Done done) mutable {
    ChunkSteps(std::move(c), partition, offset, cache::StoreCut{std::move(stop), deadline},
               std::move(done));
  };
  // From here on the chunk's queue carries the message: it is done once its steps have run.
  chunkQueues_.Post(std::move(key), std::move(work), std::move(msg.hold), msg.stop);
  msg.hold.Reset();
}

// One chunk event on its way through its steps, on the loop.
struct EventHandler::ChunkRun {
  events::ChunkEvent c;
  int32_t partition = 0;
  int64_t offset = 0;
  cache::StoreCut cut;
  ChunkQueues::Done done;
  std::string_view kind;
  cache::ChunkCacheObj record;
  int64_t startUs = 0;
};

void EventHandler::ChunkSteps(events::ChunkEvent c, int32_t partition, int64_t offset,
                              cache::StoreCut cut, ChunkQueues::Done done) {
  auto run = std::make_shared<ChunkRun>();
  run->c = std::move(c);
  run->partition = partition;
  run->offset = offset;
  run->cut = std::move(cut);
  run->done = std::move(done);
  run->kind = run->c.IsUpload ? cache::kChunkUp : cache::kChunkDown;
  run->startUs = trace::NowUs();
  SettleOnLoop(
      storeLoop_,
      std::make_shared<Settling>(Settling{"Chunk cache look-up", run->cut, LookUpRetried, {}}),
      [this, run](std::function<void(errors::Error)> attempted) {
        eventCache->GetItemAsync(
            storeLoop_, run->kind, run->c.ChunkID, run->cut,
            [run, attempted = std::move(attempted)](cache::ChunkCacheObj item, errors::Error err) {
              run->record = std::move(item);
              attempted(std::move(err));
            });
      },
      [this, run](errors::Error err, bool cancelled) {
        ChunkLookedUp(run, std::move(err), cancelled);
      });
}

void EventHandler::ChunkLookedUp(const std::shared_ptr<ChunkRun>& run, errors::Error err,
                                 bool cancelled) {
  if (cancelled) {
    ChunkEnded(run, err, true, false);
    return;
  }
  // The chunk's count continues from what is stored: only a store that does not hold the chunk
  // makes it a new one. An answer that cannot be read is refused, never counted over.
  if (err && !cache::NotStored(err)) {
    ChunkEnded(run, err, false, true, reason::kLookupRefused);
    return;
  }
  // Offsets order the events of one chunk: a version the store holds already (an event read
  // again after a restart) was counted before.
  auto& record = run->record;
  const uint64_t version = run->offset >= 0 ? ChunkVersion(run->partition, run->offset) : 0;
  if (!err && version != 0 && record.Version >= version) {
    log.Debugf("***Reporting*** : chunk %s already counted at version %d", run->c.ChunkID,
               record.Version);
    ChunkSkipped(run->c.ChunkID, version);
    ChunkEnded(run, nullptr, false, false);
    return;
  }
  if (err) {
    record = cache::ChunkCacheObj{};
    record.ChunkInfo = run->c;
    record.AccessCount = 1;
  } else {
    record.AccessCount += 1;
  }
  record.Type = std::string(run->kind);
  record.Version = version;
  SettleOnLoop(
      storeLoop_,
      std::make_shared<Settling>(
          Settling{"Chunk cache write", run->cut, WriteRetried, kInsertError}),
      [this, run](std::function<void(errors::Error)> attempted) {
        eventCache->AddItemAsync(storeLoop_, run->kind, run->c.ChunkID, run->record, run->cut,
                                 std::move(attempted));
      },
      [this, run](errors::Error aerr, bool cancelled) {
        ChunkWritten(run, std::move(aerr), cancelled);
      });
}

void EventHandler::ChunkWritten(const std::shared_ptr<ChunkRun>& run, errors::Error aerr,
                                bool cancelled) {
  if (aerr == cache::AlreadyApplied) {
    ChunkSkipped(run->c.ChunkID, run->record.Version);
    ChunkEnded(run, nullptr, false, false);
    return;
  }
  bool refused = false;
  if (aerr && !cancelled) {
    // Failed attempts were logged one by one; this one is final.
    if (!WriteRetried(aerr)) log.Errorf(kInsertError, aerr);
    refused = true;
  }
  ChunkEnded(run, aerr, cancelled, refused, reason::kItemRefused);
}

void EventHandler::ChunkEnded(const std::shared_ptr<ChunkRun>& run, const errors::Error& err,
                              bool cancelled, bool refused, std::string_view why) {
  if (err) {
    log.Errorf("Failed to process chunk event with offset %v : %v\n%v", run->offset, run->c, err);
  }
  trace::Async("chunk job", "data", reinterpret_cast<uintptr_t>(run.get()), run->startUs,
               trace::NowUs());
  auto done = std::move(run->done);
  if (cancelled) {
    done(ChunkQueues::Outcome::kGivenUp);
  } else {
    if (!refused) {
      done(ChunkQueues::Outcome::kDone);
      return;
    }
    done(ChunkQueues::Outcome::kRefused,
         offsets::Refusal{std::string(why), "", errors::Text(err), std::string(cache::kCacheIndex),
                          run->c.ChunkID});
  }
}

}  // namespace varnix::data
