// The event handler: turns queue messages into search-store work.
//
// HandleEvent decodes one message into an event and hands the first record it holds (chunk,
// file, metadata, job run) to the handler of its kind. Chunk events update the aggregation
// cache; file, metadata and job-run events queue one upsert each in the file batcher, which is
// flushed when it holds 30 requests or by its 30-second timer. The file batcher's response
// processor checks every item of the bulk answer and queues correcting tier updates in the tier
// batcher, flushed in the same way. A tier update applies only while the document is still the
// one it was decided from; one that a later upsert overtook is decided again from the document
// as it then stands.
//
// A full batch of 30 is handed to the store's event loop, and the message task reads on while
// it travels. Batches filled meanwhile go out together in the next request as soon as the
// one in flight has been answered (group commit); the message task waits only when the batcher
// holds a bound of pairs. One flush of a batcher is in flight at a time, so updates of one
// document reach the store in the order of their messages.
//
// A metadata event whose parent directory's path is not in memory looks it up on the store's
// loop while the message task reads on: its upsert keeps its place in the file batcher (a slot
// kept at reading time, filled once the path is known), and the entries below a directory whose
// own path is still being looked up wait for it.
//
// Each message travels as an InFlightMessage handed from step to step: whichever step queues
// the message's work (a batcher pair, a chunk job) takes its hold over.
//
// Commits: each message is tracked by the offset tracker of its partition (one per partition of
// the consumer that delivered it), and stays pending until its effects (its upsert, the tier
// corrections that the upsert's answer called for, its cache writes) have been delivered or refused
// for good. The tracker's position is committed after every flush at size and once a second. A
// store step that fails for a passing reason is tried again, after pauses of 1 s doubling to 30 s,
// until it succeeds or the consumer closes: a cache step or a batch on the store's loop; a batch
// waiting to be sent again holds the message task once its batcher holds its bound.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "microservices/common/analytics/bulkRequests.h"
#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/analytics/executor.h"
#include "microservices/common/events/events.h"
#include "reporting/varnix/common/types.h"
#include "reporting/varnix/data/chunkqueues.h"
#include "reporting/varnix/data/deadletters.h"
#include "reporting/varnix/data/pending.h"
#include "reporting/varnix/data/tier.h"
#include "shared/clock/clock.h"
#include "shared/clock/gate.h"
#include "shared/errors/errors.h"
#include "shared/mq/type.h"
#include "shared/offsets/tracker.h"

namespace varnix::data {

// The error of a message that holds none of the event records.
inline const errors::Error UnknownEventType =
    std::make_shared<const errors::constError>("UnknownEventType");

// What the handler needs of the running consumer: committing a handled message's offset.
using OffsetCommitter = mq::OffsetCommitter;

// Batcher settings of this service.
inline constexpr int kBulkMaxSize = 30;
inline constexpr clk::Duration kBulkFlushInterval = std::chrono::seconds(30);
// How often the tracker's position is committed while consuming (when it moved).
inline constexpr clk::Duration kCommitInterval = std::chrono::seconds(1);
// How long the last flushes at shutdown may take in all.
inline constexpr clk::Duration kDrainLimit = std::chrono::seconds(30);

inline constexpr std::string_view kFileInfoIndex = "reporting_fileinfo";
// The topic whose messages the handler receives.
inline constexpr std::string_view kEventsTopic = "ReportingEvents";
// A chunk-document version is the generation in the bits above these and offset + 1 below.
inline constexpr int kVersionOffsetBits = 40;
inline constexpr std::string_view kJobInfoIndex = "reporting_jobinfo";

// One consumed message on its way through the handler, handed from step to step: its hold (its
// offset stays uncommitted until the work it made is delivered or refused for good; whoever
// takes the work over takes the hold), the stop of the consumer that read it, and whether a
// step was given up because that consumer closed.
struct InFlightMessage {
  offsets::Hold hold;
  std::stop_token stop;  // its partition's: requested when the partition is taken away
  bool cancelled = false;
  int32_t partition = 0;  // the partition it was read from
  // The consumer's: requested when it begins to close. Flushes carry pairs of every partition,
  // so they end on this one, never on one partition's stop.
  std::stop_token consumerStop;
  // Why the message was refused, when a step refused it (its handler then returns an error).
  std::optional<offsets::Refusal> refusal;
};

class EventHandler {
  // The store side's event loop: the batchers' flushes and timers, the chunk queues' events and
  // the commit tick run on it. Declared first: it outlives everything that runs on it.
  analytics::Executor storeLoop_;

 public:
  EventHandler();
  ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // Starts the flush tasks of both batchers and the once-a-second commit tick on the store's
  // loop (NewEventHandler does).
  void Start();
  // Stops what Start started, and the batchers' flushes on the loop.
  void Stop();

  // At shutdown, once the consumer has stopped consuming: stops the batchers' tasks, flushes
  // the file batcher and then the tier batcher, each once, within `limit` in all, then commits
  // what was delivered.
  void Drain(clk::Duration limit);

  // Commits the tracker's position through the consumer when it moved.
  void CommitTracked();

  // Waits until every chunk event handed to the chunk queues has been handled.
  void WaitChunks();

  // Parent path look-ups on the store's loop not ended yet, and a wait until there are none;
  // false when `stop` was requested first.
  size_t ParentLookUps();
  bool WaitParentLookUps(std::stop_token stop = {});

  // The store side's event loop, on which chunk events run (tests wait for its sleeps).
  analytics::Executor& StoreLoop() { return storeLoop_; }

  // Decodes one message and handles the record it holds. Only its value, offset and partition
  // matter.
  [[nodiscard]] errors::Error HandleEvent(const mq::Message& message);
  [[nodiscard]] errors::Error HandleEvent(std::string_view value, int64_t offset,
                                          int32_t partition = 0);

  // Where refused messages are written (see deadletters.h); none: they are only logged and
  // counted. Set before the consumer (SetMQConsumer): each consumer's trackers hand their
  // refusals to the letters set when they were made. The message bytes are kept with each
  // message's pending state only while letters are set.
  void SetDeadLetters(std::shared_ptr<DeadLetters> letters);
  std::shared_ptr<DeadLetters> GetDeadLetters();

  // Partitions the consumer's group took away: waits, up to kDrainLimit, until the work of their
  // messages has been delivered (handing the batchers' queued pairs to the store at once rather
  // than at their timers), then fences them: nothing more of them is sent by this instance (their
  // queued pairs, tier corrections and chunk jobs are dropped, exchanges still in flight are cut
  // at the deadline), commits what was delivered, and forgets their trackers. `lost`: the
  // membership already ended, another consumer may write them already: they are fenced at once
  // (exchanges on their way are still waited for until the deadline) and nothing is committed.
  void ReleasePartitions(const std::vector<int32_t>& partitions, bool lost);
  // The consumer is closing without its work delivered (the store stopped answering, its loop
  // ended): every partition it read is fenced at once, as a lost one, before it leaves.
  void ReleaseAll();
  // A partition the consumer's group handed over: chunk records held in memory may have been
  // written since by the instance that read it before, so they are read again from the store.
  void PartitionAssigned(int32_t partition);

  // The consumer that commits offsets; absent until the watchdog sets it. Each consumer gets
  // offset trackers of its own, one per partition, each starting with its first message.
  void SetMQConsumer(std::shared_ptr<OffsetCommitter> consumer);
  std::shared_ptr<OffsetCommitter> GetMQConsumer();

  // The generation of chunk-document versions of one partition: a chunk event at offset O of
  // partition P is written with the version (generation of P << 40) | (O + 1), so that offsets
  // restarting lower after the topic was re-created (or a partition was read from elsewhere
  // than its committed position) still write versions above every stored one once that
  // partition's generation was raised. Set when the partition is handed to the consumer, before
  // its first message; a partition without one uses the default generation.
  void SetVersionGeneration(int32_t partition, uint64_t generation);
  void SetVersionGeneration(uint64_t defaultGeneration);
  uint64_t VersionGeneration(int32_t partition) const;
  // Whether a generation was set for the partition (by an earlier assignment in this process).
  std::optional<uint64_t> KnownGeneration(int32_t partition) const;

  // The per-kind handlers, each given the message the record came in. The work they queue takes
  // the message's hold over.
  [[nodiscard]] errors::Error handlingTransferFileReq(int64_t offset, events::FileEvent event,
                                                      InFlightMessage& msg);
  [[nodiscard]] errors::Error handlingTransferMetadataReq(const std::string& FileID,
                                                          const std::string& ParentID,
                                                          const std::string& Name, uint64_t JobID,
                                                          bool Isfile, int64_t offset,
                                                          InFlightMessage& msg);
  [[nodiscard]] errors::Error handlingJobEventReq(int64_t offset, events::DbRunHistory record,
                                                  InFlightMessage& msg);

  // Makes a response processor bound to this handler; with tierUpdate on it queues tier updates.
  analytics::ResponseProcessorFn ProcessBlukResponse(bool tierUpdate);

  // Queues the correcting update that doc calls for, if any, in the tier batcher. The update
  // is addressed by the document's "fileid", or by fallbackID (the answer item's "_id") when the
  // stored document has none yet. It is applied only while the stored document is still at `at`,
  // where doc was read: the two batchers send independently, and a correction must never land
  // over a later write that no longer calls for it. A correction the store refuses for that
  // reason is decided again from the document as it then stands; one whose answer told no `at`
  // is decided from a fresh read at once. It carries `hold`, the hold of the upsert whose answer
  // called for it, until it is delivered or found no longer called for; a flush at size runs
  // under `control`.
  [[nodiscard]] errors::Error updateTierInfo(events::OsFileObj doc, const std::string& fallbackID,
                                             analytics::SeqNoTerm at, offsets::Hold hold = {},
                                             const analytics::FlushControl& control = {});

  // Tier corrections being decided again (their document is being read), and a wait until
  // there are none; false when `stop` was requested first.
  size_t TierChecks();
  bool WaitTierChecks(std::stop_token stop = {});

  // The tracker of one partition of the current consumer (made when absent).
  std::shared_ptr<offsets::Tracker> Tracker(int32_t partition = 0);

  // What holds the commit of each partition of the current consumer: the oldest `limit`
  // pending messages of all partitions, each described by the holders of its hold.
  PendingReport Pending(size_t limit = kPendingReportLimit);

  analytics::OSBulkRequest FileBulkHandler;
  analytics::OSBulkRequest TierBulkHandler;
  std::unique_ptr<cache::Cache> eventCache;

 private:
  // The chunk queues whose events run side by side on the store's loop (declared after the
  // cache they use, so that they stop first).
  ChunkQueues chunkQueues_{storeLoop_};

  // Decodes one message value and hands its record (the first present of chunk, file,
  // metadata and job run) to the handler of its kind.
  [[nodiscard]] errors::Error Dispatch(std::string_view value, int64_t offset,
                                       InFlightMessage& msg);
  // Queues req in the file batcher with the message's hold; hands a full batch to the sender
  // task, which commits once it is delivered.
  // `deliveredLine`, when given, is logged once the pair has been delivered.
  [[nodiscard]] errors::Error QueueFlushCommit(analytics::OSUpsertRequest req, InFlightMessage& msg,
                                               std::string_view flushErrorFormat,
                                               std::string deliveredLine = {});
  // A new tracker of a partition, whose messages refused for good are reported like refused
  // messages and handed to the dead letters, if set; consumerMu_ held.
  std::shared_ptr<offsets::Tracker> NewTracker(int32_t partition);
  [[nodiscard]] errors::Error Handle(std::string_view value, const std::string* key, int64_t offset,
                                     int32_t partition);
  // The partition's tracker, made when absent; consumerMu_ held.
  offsets::Tracker& TrackerLocked(int32_t partition);
  // Commits the partition's tracked position when it moved; consumerMu_ held.
  void CommitPartitionLocked(int32_t partition, offsets::Tracker& tracker);
  [[nodiscard]] errors::Error ProcessResponse(bool tierUpdate,
                                              const analytics::OSBulkResponse& resp,
                                              const analytics::BulkFlight& flight);
  // A tier update refused because a later write landed on its document first (item `item` of
  // the tier batcher's answer): decided again from the document as it now stands.
  void TierUpdateOvertaken(const std::string& id, size_t item, const analytics::BulkFlight& flight);
  // A tier correction of document `id` decided again: its document is read on the store's loop
  // (tried again after pauses while no usable answer comes), and the correction it calls for now,
  // if any, is queued on the condition of what was read. `hold` goes with it.
  struct TierCheck;
  void DecideTierAgain(const std::string& id, offsets::Hold hold,
                       const analytics::FlushControl& control);
  void TierLookedUp(const std::shared_ptr<TierCheck>& check, errors::Error err, bool cancelled);
  // Queues req in the file batcher with the message's hold (see QueueFlushCommit).
  // A full batch of the file batcher goes to its sender task, which commits once it is delivered.
  // The control of a flight that a batch completed by this message's pair asks for.
  static analytics::FlushControl BatchControl(const InFlightMessage& msg,
                                              std::string_view flushErrorFormat);
  // The upsert of a metadata event once its full path is known: the file's "fullpath", or the
  // directory's parent record.
  static analytics::OSUpsertRequest MetadataUpsert(const std::string& FileID,
                                                   const std::string& fullPath, bool Isfile);
  // A metadata event whose parent path travels on the store's loop: its slot in the file
  // batcher, and for a directory what the entries below it wait on.
  struct PathWait;
  struct MetadataRun;
  // Looks the parent path up in the store, tried again while no usable answer comes. On the loop.
  void ParentLookUp(const std::shared_ptr<MetadataRun>& run);
  // The parent path waited for is known (or, without one, must be looked up after all).
  void ParentWaited(const std::shared_ptr<MetadataRun>& run,
                    const std::optional<std::string>& path);
  // The event's path is known: its upsert fills its slot. Any task.
  void ParentKnown(const std::shared_ptr<MetadataRun>& run, const std::string& parentPath);
  // The look-up was refused or given up: the slot goes, the message is refused or left undone.
  void MetadataFailed(const std::shared_ptr<MetadataRun>& run, const errors::Error& err,
                      bool cancelled);
  // A directory's own path settled (none: it could not be had): recorded in memory unless a
  // later event of the directory replaced it, and handed to the entries waiting for it.
  void PathSettled(const std::shared_ptr<MetadataRun>& run, const std::optional<std::string>& path);
  // The cache steps of one chunk event (look-up, count, write) for the message at `offset`, on
  // the store's loop; `done` is told how they ended.
  struct ChunkRun;
  void ChunkSteps(events::ChunkEvent c, int32_t partition, int64_t offset, cache::StoreCut cut,
                  ChunkQueues::Done done);
  void ChunkLookedUp(const std::shared_ptr<ChunkRun>& run, errors::Error err, bool cancelled);
  void ChunkWritten(const std::shared_ptr<ChunkRun>& run, errors::Error err, bool cancelled);
  void ChunkEnded(const std::shared_ptr<ChunkRun>& run, const errors::Error& err, bool cancelled,
                  bool refused, std::string_view why = {});
  // The version a chunk event at `offset` of `partition` writes its chunk document with.
  uint64_t ChunkVersion(int32_t partition, int64_t offset) const;
  // A chunk event skipped because its chunk's stored version is at or above its own: counted,
  // and told at info level once per chunk id and consumer.
  void ChunkSkipped(const std::string& chunkID, uint64_t own);
  static constexpr size_t kSkipToldLimit = 4096;
  // Hands a chunk event to its chunk's queue with the message's hold; the message is done once
  // its steps have run.
  void PostChunk(events::ChunkEvent c, int64_t offset, InFlightMessage& msg);
  // Fences the trackers (see ReleasePartitions): their pairs leave both batchers, and what is
  // still in flight for them is waited for until `deadline`, then cut.
  void FenceTrackers(const std::vector<std::shared_ptr<offsets::Tracker>>& trackers,
                     clk::MonoTime deadline);
  // The once-a-second commit, a sleep of the store's loop due at `due`, re-armed by each tick.
  void CommitTick(clk::MonoTime due);

  std::mutex consumerMu_;
  std::shared_ptr<OffsetCommitter> MQConsumer;  // guarded by consumerMu_
  std::shared_ptr<DeadLetters> deadLetters_;    // guarded by consumerMu_
  // One tracker per partition of the current consumer; guarded by consumerMu_.
  std::map<int32_t, std::shared_ptr<offsets::Tracker>> trackers_;
  // Partitions being released, with the deadline of their fencing; guarded by consumerMu_.
  std::map<int32_t, clk::MonoTime> releasing_;
  std::stop_source commitTicks_;  // ends the commit ticks at Stop
  bool commitTicking_ = false;    // touched by Start and Stop only
  mutable std::mutex generationMu_;
  uint64_t defaultGeneration_ = 1;           // guarded by generationMu_
  std::map<int32_t, uint64_t> generations_;  // guarded by generationMu_
  std::set<std::string> skipTold_;           // chunk ids whose skip was told; generationMu_
  // Directories whose own path is still being looked up, by id: the newest event of each.
  std::mutex pathsMu_;
  std::map<std::string, std::shared_ptr<PathWait>, std::less<>> resolving_;  // guarded by pathsMu_
  clk::Gate lookUps_;     // parent path look-ups under way
  clk::Gate tierChecks_;  // tier corrections being decided again
};

// NewEventHandler builds the handler, starts the flush tasks of both batchers and creates the
// aggregation cache.
std::shared_ptr<EventHandler> NewEventHandler();

}  // namespace varnix::data
