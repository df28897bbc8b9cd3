#include "reporting/varnix/data/processor.h"

#include <simdjson.h>

#include <algorithm>
#include <future>

#include "microservices/common/analytics/exec.h"
#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/data/fullpath.h"
#include "reporting/varnix/data/settling.h"
#include "shared/logging/logging.h"
#include "shared/trace/trace.h"

namespace varnix::data {

namespace {
using logging::Sprintf;
const logging::LogFields log;

constexpr std::string_view kFileFlushError =
    "***Varnix***: Error sending bulk request to open search : %s ";
constexpr std::string_view kFlushError =
    "***Varnix***: Error sending bulk request to opensearch : %s ";

// A chunk write is final when taken, when the store holds its version already, or when the
// store refuses the document itself (400); every other failure may pass.
bool WriteRetried(const errors::Error& err) {
  if (err == cache::AlreadyApplied || analytics::IsStatus(err, 400)) return false;
  return ExchangeFailed(err);
}

// The message task holds a message from its reading until a step takes its work over (or while
// it waits for a step of its own, such as a parent path look-up).
const offsets::NamedHolder kMessageTask("message task");

constexpr std::string_view kInsertError = "***Reporting*** : Chunk cache Insert Error : %s";

// A document id must not be empty: an update action without one makes the search store refuse
// the whole bulk request, and an insert without one is stored under an invented id.
[[nodiscard]] errors::Error MissingID(std::string_view kind, std::string_view key,
                                      InFlightMessage& msg, std::string_view index = {}) {
  metrics::MessageRefused(metrics::Refusal::kMissingID);
  errors::Error err = errors::New(
      Sprintf("%s without %s: the event cannot be stored, its document id is empty", kind, key));
  msg.refusal = offsets::Refusal{std::string(reason::kMissingID), "", errors::Text(err),
                                 std::string(index), ""};
  return err;
}

// The class of a decoding failure: text that is not well-formed JSON, or JSON whose values do
// not fit the event's fields.
std::string DecodeClass(std::string_view value) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  return parser.parse(simdjson::padded_string(value)).get(root) ? "syntax_error" : "type_error";
}
}  // namespace

EventHandler::EventHandler()
    : FileBulkHandler(ProcessBlukResponse(true), kBulkFlushInterval, kBulkMaxSize,
                      analytics::kMaxQueuedRequests, analytics::kMaxWaitingPairs, &storeLoop_),
      TierBulkHandler(ProcessBlukResponse(false), kBulkFlushInterval, kBulkMaxSize,
                      analytics::kMaxQueuedRequests, analytics::kMaxWaitingPairs, &storeLoop_),
      eventCache(cache::New()) {
  FileBulkHandler.SetCounters(metrics::BatcherCounters("file"));
  TierBulkHandler.SetCounters(metrics::BatcherCounters("tier"));
  FileBulkHandler.SetName("file");
  TierBulkHandler.SetName("tier");
  // File answers queue tier corrections on the loop, where nothing may wait: while the tier
  // batcher holds its bound, the file batcher's next request waits instead, and with it (once
  // its own bound is reached) the message task.
  FileBulkHandler.SetGate([this] { return TierBulkHandler.HasRoom(); });
  TierBulkHandler.SetOnRoom([this] { FileBulkHandler.Reopen(); });
  storeLoop_.Start();
}

EventHandler::~EventHandler() {
  Stop();
  // Letters waiting for their next attempt give up (their pauses are sleeps of the loop).
  if (auto letters = GetDeadLetters()) letters->Stop();
  // Nothing runs on the loop any more once the members it uses go.
  storeLoop_.Stop();
}

void EventHandler::Start() {
  FileBulkHandler.Start([this](const analytics::FlushResult&) { CommitTracked(); });
  TierBulkHandler.Start([this](const analytics::FlushResult&) { CommitTracked(); });
  if (!commitTicking_) {
    commitTicking_ = true;
    CommitTick(clk::Current().MonoNow() + kCommitInterval);
  }
}

void EventHandler::Stop() {
  chunkQueues_.Stop();
  // The file batcher's processor queues in the tier batcher and its timer commits through the
  // consumer: stop it first, while everything it uses is still there.
  FileBulkHandler.Stop();
  TierBulkHandler.Stop();
  if (commitTicking_) {
    commitTicking_ = false;
    commitTicks_.request_stop();
    // A tick the loop is running ends before this returns: one turn of the loop.
    std::promise<void> turned;
    storeLoop_.Post([&turned] { turned.set_value(); });
    turned.get_future().wait();
  }
}

void EventHandler::CommitTick(clk::MonoTime due) {
  storeLoop_.SleepUntil(due, commitTicks_.get_token(), [this, due](bool reached) {
    if (!reached) return;
    CommitTracked();
    // A tick missed while the loop was busy is served at once, once; ticks never pile up.
    const clk::MonoTime now = clk::Current().MonoNow();
    CommitTick(std::max(due + kCommitInterval, now));
  });
}

void EventHandler::Drain(clk::Duration limit) {
  const clk::MonoTime deadline = clk::Current().MonoNow() + limit;
  const analytics::FlushControl control{{}, deadline, {}};
  // Chunk events still queued run (their consumer is closing), until the deadline.
  chunkQueues_.Drain(deadline);
  // The batchers' own tasks stop first: a flush they keep trying again would otherwise hold the
  // batcher past the limit. Stopping cuts an exchange in flight; what they leave queued goes
  // out once below, within what is left of the limit.
  FileBulkHandler.Stop();
  TierBulkHandler.Stop();
  if (auto r = FileBulkHandler.FlushToES(control); r.Err) {
    log.Errorf("***Varnix***: Error sending bulk request to open search : %s ", r.Err);
  }
  if (auto r = TierBulkHandler.FlushToES(control); r.Err) {
    log.Errorf("***Varnix***: Error sending bulk request to opensearch : %s ", r.Err);
  }
  // Dead letters on their way are waited for within the limit; their messages are committed
  // past once they were acknowledged.
  if (auto letters = GetDeadLetters()) (void)letters->WaitIdle(deadline);
  CommitTracked();
}

std::shared_ptr<EventHandler> NewEventHandler() {
  auto h = std::make_shared<EventHandler>();
  h->Start();
  return h;
}

void EventHandler::SetMQConsumer(std::shared_ptr<OffsetCommitter> consumer) {
  std::lock_guard lock(consumerMu_);
  MQConsumer = std::move(consumer);
  // Positions of one consumer mean nothing to the next, which starts at the committed position
  // and reads again whatever was still pending.
  trackers_.clear();
  std::lock_guard glock(generationMu_);
  skipTold_.clear();
}

offsets::Tracker& EventHandler::TrackerLocked(int32_t partition) {
  auto& t = trackers_[partition];
  if (!t) t = NewTracker(partition);
  return *t;
}

std::shared_ptr<offsets::Tracker> EventHandler::NewTracker(int32_t partition) {
  auto t = std::make_shared<offsets::Tracker>();
  // A message whose effects the store refused for good is passed by the commit like any
  // message that is done; the line tells the operator it was not handled.
  t->SetRefusalHook([](int64_t) { log.Errorf("error in topic %v handler\n", kEventsTopic); });
  // With a dead-letter topic, it is passed only once its record was acknowledged. Its letter
  // gives up when the partition is taken away or the consumer closes.
  if (deadLetters_) {
    std::stop_token stop = MQConsumer ? MQConsumer->PartitionClosing(partition) : std::stop_token{};
    t->SetRefusalSink(deadLetters_->SinkFor(std::string(kEventsTopic), std::move(stop)));
  }
  return t;
}

void EventHandler::SetDeadLetters(std::shared_ptr<DeadLetters> letters) {
  std::shared_ptr<DeadLetters> old;
  {
    std::lock_guard lock(consumerMu_);
    old = std::move(deadLetters_);
    deadLetters_ = std::move(letters);
  }
  if (old) old->Stop();
}

std::shared_ptr<DeadLetters> EventHandler::GetDeadLetters() {
  std::lock_guard lock(consumerMu_);
  return deadLetters_;
}

void EventHandler::SetVersionGeneration(int32_t partition, uint64_t generation) {
  std::lock_guard lock(generationMu_);
  generations_[partition] = generation;
}

void EventHandler::SetVersionGeneration(uint64_t defaultGeneration) {
  std::lock_guard lock(generationMu_);
  defaultGeneration_ = defaultGeneration;
}

uint64_t EventHandler::VersionGeneration(int32_t partition) const {
  std::lock_guard lock(generationMu_);
  auto it = generations_.find(partition);
  return it != generations_.end() ? it->second : defaultGeneration_;
}

std::optional<uint64_t> EventHandler::KnownGeneration(int32_t partition) const {
  std::lock_guard lock(generationMu_);
  auto it = generations_.find(partition);
  if (it == generations_.end()) return std::nullopt;
  return it->second;
}

void EventHandler::ChunkSkipped(const std::string& chunkID, uint64_t own) {
  metrics::ChunkEventSkipped();
  {
    std::lock_guard lock(generationMu_);
    // Bounded: a stream of skips over many chunks (a generation that was not raised) is told
    // for the first ones and counted for all.
    if (skipTold_.size() >= kSkipToldLimit || !skipTold_.insert(chunkID).second) return;
  }
  log.Infof(
      "Chunk event of chunk %s at version %d skipped: the chunk's stored version is at or above "
      "it (counted before)",
      chunkID, own);
}

std::shared_ptr<OffsetCommitter> EventHandler::GetMQConsumer() {
  std::lock_guard lock(consumerMu_);
  return MQConsumer;
}

std::shared_ptr<offsets::Tracker> EventHandler::Tracker(int32_t partition) {
  std::lock_guard lock(consumerMu_);
  TrackerLocked(partition);
  return trackers_[partition];
}

void EventHandler::CommitTracked() {
  // The lock is held for the commit itself, so the commit reaches the consumer whose trackers
  // gave the positions, and never one that is being replaced.
  std::lock_guard lock(consumerMu_);
  if (!MQConsumer) return;
  for (auto& [partition, tracker] : trackers_) CommitPartitionLocked(partition, *tracker);
}

void EventHandler::CommitPartitionLocked(int32_t partition, offsets::Tracker& tracker) {
  const auto position = tracker.TakeMoved();
  if (!position) return;
  // A consumer that has closed (or let go of the partition) marks nothing: nothing was
  // committed.
  if (partition == 0) {
    if (MQConsumer->CommitOffset(*position))
      log.Infof("Offset : %d committed succesfully", *position);
  } else if (MQConsumer->CommitPartitionOffset(partition, *position)) {
    log.Infof("Offset : %d of partition %d committed succesfully", *position, partition);
  }
}

void EventHandler::ReleasePartitions(const std::vector<int32_t>& partitions, bool lost) {
  std::vector<std::shared_ptr<offsets::Tracker>> released;
  std::stop_token closing;
  {
    std::lock_guard lock(consumerMu_);
    if (!MQConsumer) return;
    closing = MQConsumer->Closing();
    for (int32_t partition : partitions) {
      auto it = trackers_.find(partition);
      if (it != trackers_.end()) released.push_back(it->second);
    }
  }
  const clk::MonoTime deadline = clk::Current().MonoNow() + kDrainLimit;
  {
    std::lock_guard lock(consumerMu_);
    for (int32_t partition : partitions) releasing_[partition] = deadline;
  }
  // Lost messages stay pending for good: only the others can still be delivered.
  auto undelivered = [&] {
    if (closing.stop_requested()) return false;
    for (const auto& tracker : released) {
      if (tracker->Pending() > tracker->Lost()) return true;
    }
    return false;
  };
  while (!lost && undelivered() && clk::Current().MonoNow() < deadline) {
    // What waits for a full batch or the timer goes out now; a hand-off while one travels
    // only asks for the next flight. A hand-off that must wait for room gives up at the
    // deadline or once the consumer closes.
    const analytics::FlushControl control{closing, deadline, {}};
    if (FileBulkHandler.Unhanded() > 0) (void)FileBulkHandler.FlushInBackground(control);
    if (TierBulkHandler.Unhanded() > 0) (void)TierBulkHandler.FlushInBackground(control);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exchanges already on their way are waited for even when the membership was lost: cutting
  // one does not take back what the store may still apply.
  FenceTrackers(released, deadline);
  std::lock_guard lock(consumerMu_);
  for (int32_t partition : partitions) {
    releasing_.erase(partition);
    auto it = trackers_.find(partition);
    if (it == trackers_.end()) continue;
    if (!lost && MQConsumer) CommitPartitionLocked(partition, *it->second);
    trackers_.erase(it);
  }
}

PendingReport EventHandler::Pending(size_t limit) {
  std::vector<std::pair<int32_t, std::shared_ptr<offsets::Tracker>>> trackers;
  std::map<int32_t, clk::MonoTime> releasing;
  {
    std::lock_guard lock(consumerMu_);
    trackers.assign(trackers_.begin(), trackers_.end());
    releasing = releasing_;
  }
  const clk::MonoTime now = clk::Current().MonoNow();
  PendingReport report;
  struct Candidate {
    int32_t partition;
    uint64_t source;
    offsets::PendingMessage message;
  };
  std::vector<Candidate> oldest;
  for (const auto& [partition, tracker] : trackers) {
    // The lowest message tells the partition's age even when no message is to be described.
    offsets::TrackerLook look = tracker->Look(std::max<size_t>(limit, 1));
    PendingPartition p;
    p.partition = partition;
    p.committed = look.committed;
    p.sinceCommit = now - look.committedAt;
    p.pending = look.pending;
    p.lost = look.lost;
    p.fenced = look.fenced;
    if (!look.lowest.empty()) {
      p.lowest = look.lowest.front().offset;
      p.oldestAge = now - look.lowest.front().begun;
    }
    if (auto it = releasing.find(partition); it != releasing.end()) {
      p.releaseLeft = std::max(it->second - now, clk::Duration::zero());
    }
    report.pending += look.pending;
    report.partitions.push_back(p);
    for (auto& m : look.lowest) oldest.push_back({partition, tracker->ID(), std::move(m)});
  }
  // The oldest of all partitions; within one partition the lowest offsets began first.
  std::stable_sort(oldest.begin(), oldest.end(), [](const Candidate& a, const Candidate& b) {
    return a.message.begun < b.message.begun;
  });
  if (oldest.size() > limit) oldest.resize(limit);
  // The holders read their own state now, outside every tracker's lock; they are members of
  // this handler, or fixed labels.
  for (const auto& c : oldest) {
    PendingEntry e{c.partition, c.message.offset, now - c.message.begun, c.message.lost, {}};
    std::vector<const offsets::Holder*> told;
    for (const offsets::Holder* h : c.message.holders) {
      if (std::find(told.begin(), told.end(), h) != told.end()) continue;
      told.push_back(h);
      h->Describe(c.source, c.message.offset, e.holders.emplace_back());
    }
    report.messages.push_back(std::move(e));
  }
  return report;
}

void EventHandler::ReleaseAll() {
  std::vector<std::shared_ptr<offsets::Tracker>> all;
  {
    std::lock_guard lock(consumerMu_);
    for (const auto& [partition, tracker] : trackers_) all.push_back(tracker);
  }
  FenceTrackers(all, clk::Current().MonoNow() + kDrainLimit);
}

void EventHandler::FenceTrackers(const std::vector<std::shared_ptr<offsets::Tracker>>& trackers,
                                 clk::MonoTime deadline) {
  if (trackers.empty()) return;
  // From here on nothing of these messages is queued or sent again; the next owner reads them
  // from the committed position, and what this instance would send later could land after it.
  for (const auto& tracker : trackers) tracker->Fence();
  (void)FileBulkHandler.DropFenced();
  (void)TierBulkHandler.DropFenced();
  chunkQueues_.CutFenced();
  if (auto letters = GetDeadLetters()) letters->CutFenced();
  // What is left pending and not lost travels: an exchange in flight, or a chunk job ending.
  auto travelling = [&] {
    for (const auto& tracker : trackers) {
      if (tracker->Pending() > tracker->Lost()) return true;
    }
    return false;
  };
  while (travelling() && clk::Current().MonoNow() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (travelling()) {
    FileBulkHandler.CutFlights();
    TierBulkHandler.CutFlights();
  }
}

void EventHandler::PartitionAssigned(int32_t) {
  eventCache->ForgetChunks();
}

void EventHandler::WaitChunks() {
  chunkQueues_.WaitIdle();
}

errors::Error EventHandler::UntilSettled(std::string_view what,
                                         const std::function<errors::Error()>& step,
                                         const cache::StoreCut& cut, bool& cancelled, RetryIf retry,
                                         std::string_view failureFormat) {
  Settling s{what, cut, retry, failureFormat};
  for (;;) {
    if (s.CutNow()) {
      cancelled = true;
      return s.GivenUp();
    }
    clk::Duration pause{};
    switch (s.After(step(), pause)) {
      case Settling::Next::kEnd:
        return s.last;
      case Settling::Next::kCancel:
        cancelled = true;
        return s.last;
      case Settling::Next::kPause:
        break;
    }
    if (!clk::Current().SleepFor(pause, cut.stop)) {
      cancelled = true;
      return s.last;
    }
  }
}

uint64_t EventHandler::ChunkVersion(int32_t partition, int64_t offset) const {
  return (VersionGeneration(partition) << kVersionOffsetBits) | static_cast<uint64_t>(offset + 1);
}

errors::Error EventHandler::HandleEvent(const mq::Message& message) {
  return Handle(message.Value, message.HasKey ? &message.Key : nullptr, message.Offset,
                message.Partition);
}

errors::Error EventHandler::HandleEvent(std::string_view value, int64_t offset, int32_t partition) {
  return Handle(value, nullptr, offset, partition);
}

errors::Error EventHandler::Handle(std::string_view value, const std::string* key, int64_t offset,
                                   int32_t partition) {
  trace::Span span("HandleEvent", "data");
  InFlightMessage msg;
  {
    std::lock_guard lock(consumerMu_);
    // The bytes stay with the message while it is pending, for its dead letter.
    std::shared_ptr<offsets::MessageBytes> bytes;
    if (deadLetters_) {
      bytes = std::make_shared<offsets::MessageBytes>();
      bytes->value = std::string(value);
      if (key != nullptr) bytes->key = *key;
      bytes->topic = std::string(kEventsTopic);
      bytes->partition = partition;
    }
    msg.hold = TrackerLocked(partition).Begin(offset, &kMessageTask, std::move(bytes));
    msg.stop = MQConsumer ? MQConsumer->PartitionClosing(partition) : std::stop_token{};
    msg.consumerStop = MQConsumer ? MQConsumer->Closing() : std::stop_token{};
  }
  msg.partition = partition;
  errors::Error err = Dispatch(value, offset, msg);
  // A step given up because the consumer closed leaves the message undone: nothing at or past
  // it may be committed. A hold no work took over is done with the message.
  if (msg.cancelled) {
    msg.hold.Lose();
  } else if (err) {
    // Refused: the consumer reports the handler's error itself.
    msg.hold.Refuse(msg.refusal.value_or(offsets::Refusal{std::string(reason::kUnknownEvent), "",
                                                          errors::Text(err), "", ""}),
                    /*report=*/false);
  }
  msg.hold.Reset();
  return err;
}

errors::Error EventHandler::Dispatch(std::string_view value, int64_t offset, InFlightMessage& msg) {
  events::Event ev;
  if (auto err = events::DecodeEvent(value, ev)) {
    metrics::MessageRefused(metrics::Refusal::kDecode);
    msg.refusal = offsets::Refusal{std::string(reason::kDecode), DecodeClass(value),
                                   errors::Text(err), "", ""};
    log.Errorf("Lumeric-Aggregator:Error while unmarshalling the post data of request %s :", err);
    return err;
  }
  if (ev.Chunk) {
    metrics::MessageConsumed(metrics::MessageKind::kChunk);
    auto& c = *ev.Chunk;
    log.Debugf("***Varnix*** : ChunkEvent : %+v ", c);
    if (c.ChunkID.empty()) {
      errors::Error err = MissingID("ChunkEvent", "\"chunkid\"", msg, cache::kCacheIndex);
      log.Errorf("Failed to process chunk event with offset %v : %v\n%v", offset, c, err);
      return err;
    }
    PostChunk(std::move(c), offset, msg);
  } else if (ev.File) {
    metrics::MessageConsumed(metrics::MessageKind::kFile);
    log.Debugf("***Varnix*** : FileEvent : %+v ", *ev.File);
    if (auto err = handlingTransferFileReq(offset, *ev.File, msg)) {
      log.Debugf("Failed to process File event with offset %v : %v\n%v", offset, *ev.File, err);
      return err;
    }
  } else if (ev.Metadata) {
    metrics::MessageConsumed(metrics::MessageKind::kMetadata);
    const auto& m = *ev.Metadata;
    log.Debugf("***Varnix*** : MetadataEvent : %+v ", m);
    if (auto err = handlingTransferMetadataReq(m.FileID, m.ParentID, m.Name, m.JobID, m.Isfile,
                                               offset, msg)) {
      log.Errorf("Failed to process Metadata event with Offset %v: %v", offset, m);
      return err;
    }
  } else if (ev.JobRun) {
    metrics::MessageConsumed(metrics::MessageKind::kJob);
    log.Debugf("***Varnix*** : JobEvent : %+v ", *ev.JobRun);
    if (auto err = handlingJobEventReq(offset, *ev.JobRun, msg)) {
      log.Errorf("Failed to process Job eventwith offset %v: %v", offset, *ev.JobRun);
      return err;
    }
  } else {
    metrics::MessageConsumed(metrics::MessageKind::kUnknown);
    log.Errorf("EVENT DATA IS NIL");
    return UnknownEventType;
  }
  return nullptr;
}

errors::Error EventHandler::QueueFlushCommit(analytics::OSUpsertRequest req, InFlightMessage& msg,
                                             std::string_view flushErrorFormat,
                                             std::string deliveredLine) {
  // From here on the queued pair carries the message: it is done once the pair is delivered.
  // Add's queue length also counts pairs waiting to be sent again; a batch is whole when 30 pairs
  // wait that no flush has taken yet (a timed flush takes them as well).
  (void)FileBulkHandler.Add(req, std::move(msg.hold), std::move(deliveredLine));
  msg.hold.Reset();
  if (FileBulkHandler.Unhanded() < static_cast<size_t>(kBulkMaxSize)) return nullptr;
  // The batch goes out from the store's loop while the next one fills; this waits only once
  // the batcher holds its bound while a batch is on its way. Every failed attempt is logged with
  // the caller's text by the flush itself.
  analytics::FlushControl control{msg.consumerStop, {}, {}};
  control.failureFormat = flushErrorFormat;
  FileBulkHandler.FlushInBackground(control, [this](const analytics::FlushResult& result) {
    if (!result.Err && !result.Cancelled) CommitTracked();
  });
  return nullptr;
}

errors::Error EventHandler::handlingTransferFileReq(int64_t offset, events::FileEvent event,
                                                    InFlightMessage& msg) {
  (void)offset;  // the message's hold stands for its offset
  if (event.FileID.empty()) return MissingID("FileEvent", "\"file_id\"", msg, kFileInfoIndex);

  events::OsFileObj doc;
  int64_t* stamp = nullptr;
  if (event.IsUpload) {
    doc.FileID = event.FileID;
    doc.JobID = event.JobID;
    doc.JobStartTime = event.JobStartTime;
    doc.JobEndTime = event.JobEndTime;
    doc.TierID = event.TierID;
    doc.AgentName = event.AgentName;
    doc.VolName = event.VolName;
    doc.TargetName = event.TargetName;
    doc.BucketName = event.BucketName;
    doc.Size = event.Size;
    doc.TargetID = event.TargetId;
    stamp = &doc.UpTimestamp;
    if (!event.ChunkIDs.empty()) {
      log.Infof(
          "[reporting-pipeline] omitting chunkids from FileEvent payload: fileid=%s chunks=%d",
          event.FileID, event.ChunkIDs.size());
    }
  } else {
    doc.IsDelete = event.IsDelete;
    doc.DownloadJobID = event.JobID;
    stamp = &doc.DownTimestamp;
  }
  auto [seconds, terr] = events::timeStringToEpoch(event.Time);
  if (terr) {
    log.Errorf("File Timestamp parsing error: %s", terr);
  } else {
    *stamp = seconds;
  }

  analytics::OSUpsertRequest req;
  req.Index = std::string(kFileInfoIndex);
  req.ID = event.FileID;
  req.Doc = events::EncodeOsFileObj(doc);
  req.Source = std::string(events::FileInfoSourceIncludes);
  // The line says the upsert reached the store: it is written once its batch was taken.
  std::string delivered = Sprintf("Succesfully added FileEvent : %s to bulk response", req.Doc);
  return QueueFlushCommit(std::move(req), msg, kFileFlushError, std::move(delivered));
}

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

errors::Error EventHandler::handlingTransferMetadataReq(const std::string& FileID,
                                                        const std::string& ParentID,
                                                        const std::string& Name, uint64_t /*JobID*/,
                                                        bool Isfile, int64_t offset,
                                                        InFlightMessage& msg) {
  (void)offset;  // the message's hold stands for its offset
  if (FileID.empty()) return MissingID("MetadataEvent", "\"fileid\"", msg);

  std::string parentPath;
  if (auto err = UntilSettled(
          "Parent path look-up",
          [&] {
            auto got = eventCache->LookUpParentPath(ParentID, cache::StoreCut{msg.stop, {}});
            parentPath = std::move(got.first);
            return got.second;
          },
          cache::StoreCut{msg.stop, {}}, msg.cancelled, LookUpRetried)) {
    // Without an answer the path would be written wrong for good.
    msg.refusal = offsets::Refusal{std::string(reason::kLookupRefused), "", errors::Text(err),
                                   std::string(cache::kCacheIndex), ParentID};
    return err;
  }
  const std::string fullPath = JoinPath(parentPath, Name);
  analytics::OSUpsertRequest req;
  req.ID = FileID;
  if (Isfile) {
    events::OsFileObj doc;
    doc.FullPath = fullPath;
    req.Index = std::string(kFileInfoIndex);
    req.Doc = events::EncodeOsFileObj(doc);
    req.Source = std::string(events::FileInfoSourceIncludes);
  } else {
    const cache::ParenT parent = eventCache->AddParent(FileID, fullPath);
    req.Index = std::string(cache::kCacheIndex);
    req.Doc = cache::EncodeParenT(parent);
  }
  return QueueFlushCommit(std::move(req), msg, kFlushError);
}

errors::Error EventHandler::handlingJobEventReq(int64_t offset, events::DbRunHistory record,
                                                InFlightMessage& msg) {
  (void)offset;  // the message's hold stands for its offset
  analytics::OSUpsertRequest req;
  req.Index = std::string(kJobInfoIndex);
  req.ID = std::to_string(record.ID);
  req.Doc = events::EncodeDbRunHistory(record);
  return QueueFlushCommit(std::move(req), msg, kFlushError);
}

}  // namespace varnix::data
