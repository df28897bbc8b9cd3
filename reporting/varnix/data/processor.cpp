#include "reporting/varnix/data/processor.h"

#include "microservices/common/analytics/exec.h"
#include "reporting/varnix/data/fullpath.h"
#include "shared/logging/logging.h"
#include "shared/metrics/metrics.h"
#include "shared/trace/trace.h"

namespace varnix::data {

namespace {
using logging::Sprintf;
const logging::LogFields log;

constexpr std::string_view kFileFlushError =
    "***Varnix***: Error sending bulk request to open search : %s ";
constexpr std::string_view kFlushError =
    "***Varnix***: Error sending bulk request to opensearch : %s ";

// A document id must not be empty: an update action without one makes the search store refuse
// the whole bulk request, and an insert without one is stored under an invented id.
[[nodiscard]] errors::Error MissingID(std::string_view kind, std::string_view key) {
  metrics::MessageRefused(metrics::Refusal::kMissingID);
  return errors::New(
      Sprintf("%s without %s: the event cannot be stored, its document id is empty", kind, key));
}
}  // namespace

EventHandler::EventHandler()
    : FileBulkHandler(ProcessBlukResponse(true), kBulkFlushInterval, kBulkMaxSize),
      TierBulkHandler(ProcessBlukResponse(false), kBulkFlushInterval, kBulkMaxSize),
      eventCache(cache::New()),
      tracker_(std::make_shared<offsets::Tracker>()) {
  metrics::NameBatcher(&FileBulkHandler, "file");
  metrics::NameBatcher(&TierBulkHandler, "tier");
}

EventHandler::~EventHandler() {
  Stop();
}

void EventHandler::Start() {
  FileBulkHandler.Start([this](const analytics::FlushResult&) { CommitTracked(); });
  TierBulkHandler.Start([this](const analytics::FlushResult&) { CommitTracked(); });
  if (!committer_.joinable()) {
    committer_ = std::jthread([this](std::stop_token stop) { CommitLoop(stop); });
  }
}

void EventHandler::Stop() {
  chunkLanes_.Stop();
  // The file batcher's processor queues in the tier batcher and its timer commits through the
  // consumer: stop it first, while everything it uses is still there.
  FileBulkHandler.Stop();
  TierBulkHandler.Stop();
  if (committer_.joinable()) {
    committer_.request_stop();
    committer_.join();
  }
}

void EventHandler::CommitLoop(std::stop_token stop) {
  auto ticker = clk::Current().NewTicker(kCommitInterval);
  while (ticker->Wait(stop)) CommitTracked();
}

void EventHandler::Drain(clk::Duration limit) {
  const analytics::FlushControl control{{}, clk::Current().MonoNow() + limit, {}};
  // Chunk events still in their lanes are tried once each (their consumer is closing).
  WaitChunks();
  // The batchers' own tasks stop first: a flush they keep trying again would otherwise hold the
  // batcher past the limit. What they leave queued goes out once below.
  FileBulkHandler.Stop();
  TierBulkHandler.Stop();
  if (auto r = FileBulkHandler.FlushToES(control); r.Err) {
    log.Errorf("***Varnix***: Error sending bulk request to open search : %s ", r.Err);
  }
  if (auto r = TierBulkHandler.FlushToES(control); r.Err) {
    log.Errorf("***Varnix***: Error sending bulk request to opensearch : %s ", r.Err);
  }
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
  tracker_ = std::make_shared<offsets::Tracker>();
}

void EventHandler::SetVersionGeneration(uint64_t generation) {
  generation_.store(generation);
}

std::shared_ptr<OffsetCommitter> EventHandler::GetMQConsumer() {
  std::lock_guard lock(consumerMu_);
  return MQConsumer;
}

std::shared_ptr<offsets::Tracker> EventHandler::Tracker() {
  std::lock_guard lock(consumerMu_);
  return tracker_;
}

void EventHandler::CommitTracked() {
  // The lock is held for the commit itself, so the commit reaches the consumer whose tracker
  // gave the position, and never one that is being replaced.
  std::lock_guard lock(consumerMu_);
  if (!MQConsumer) return;
  const auto position = tracker_->TakeMoved();
  if (!position) return;
  MQConsumer->CommitOffset(*position);
  log.Infof("Offset : %d committed succesfully", *position);
}

void EventHandler::WaitChunks() {
  chunkLanes_.WaitIdle();
}

errors::Error EventHandler::UntilSettled(std::string_view what,
                                         const std::function<errors::Error()>& step,
                                         const std::stop_token& stop, bool& cancelled) {
  clk::Backoff backoff;
  for (;;) {
    errors::Error err = step();
    if (!err || !analytics::IsTransient(err)) return err;
    const clk::Duration pause = backoff.Next();
    log.Errorf("***Varnix***: %s failed, trying again in %s : %s", what, clk::DurationString(pause),
               err);
    if (!clk::Current().SleepFor(pause, stop)) {
      cancelled = true;
      return err;
    }
  }
}

errors::Error EventHandler::HandleEvent(const mq::Message& message) {
  return HandleEvent(message.Value, message.Offset);
}

errors::Error EventHandler::HandleEvent(std::string_view value, int64_t offset) {
  trace::Span span("HandleEvent", "data");
  {
    std::lock_guard lock(consumerMu_);
    current_.hold = tracker_->Begin(offset);
    current_.stop = MQConsumer ? MQConsumer->Closing() : std::stop_token{};
    current_.cancelled = false;
  }
  errors::Error err = Dispatch(value, offset);
  // A step given up because the consumer closed leaves the message undone: nothing at or past
  // it may be committed.
  if (current_.cancelled) current_.hold.Lose();
  current_.hold.Reset();
  return err;
}

errors::Error EventHandler::Dispatch(std::string_view value, int64_t offset) {
  events::Event ev;
  if (auto err = events::DecodeEvent(value, ev)) {
    metrics::MessageRefused(metrics::Refusal::kDecode);
    log.Errorf("Lumeric-Aggregator:Error while unmarshalling the post data of request %s :", err);
    return err;
  }
  if (ev.Chunk) {
    metrics::MessageConsumed(metrics::MessageKind::kChunk);
    auto& c = *ev.Chunk;
    log.Debugf("***Varnix*** : ChunkEvent : %+v ", c);
    if (c.ChunkID.empty()) {
      errors::Error err = MissingID("ChunkEvent", "\"chunkid\"");
      log.Errorf("Failed to process chunk event with offset %v : %v\n%v", offset, c, err);
      return err;
    }
    PostChunk(std::move(c), offset);
  } else if (ev.File) {
    metrics::MessageConsumed(metrics::MessageKind::kFile);
    log.Debugf("***Varnix*** : FileEvent : %+v ", *ev.File);
    if (auto err = handlingTransferFileReq(offset, *ev.File)) {
      log.Debugf("Failed to process File event with offset %v : %v\n%v", offset, *ev.File, err);
      return err;
    }
  } else if (ev.Metadata) {
    metrics::MessageConsumed(metrics::MessageKind::kMetadata);
    const auto& m = *ev.Metadata;
    log.Debugf("***Varnix*** : MetadataEvent : %+v ", m);
    if (auto err =
            handlingTransferMetadataReq(m.FileID, m.ParentID, m.Name, m.JobID, m.Isfile, offset)) {
      log.Errorf("Failed to process Metadata event with Offset %v: %v", offset, m);
      return err;
    }
  } else if (ev.JobRun) {
    metrics::MessageConsumed(metrics::MessageKind::kJob);
    log.Debugf("***Varnix*** : JobEvent : %+v ", *ev.JobRun);
    if (auto err = handlingJobEventReq(offset, *ev.JobRun)) {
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

errors::Error EventHandler::QueueFlushCommit(analytics::OSUpsertRequest req, int64_t offset,
                                             std::string_view flushErrorFormat) {
  (void)offset;  // the message's hold stands for its offset
  // From here on the queued pair carries the message: it is done once the pair is delivered.
  FileBulkHandler.Add(req, std::move(current_.hold));
  current_.hold.Reset();
  if (FileBulkHandler.Unhanded() < static_cast<size_t>(kBulkMaxSize)) return nullptr;
  // The batch goes out from the batcher's sender task while the next one fills; this waits
  // only while the batch before is still on its way.
  FileBulkHandler.FlushInBackground(analytics::FlushControl{current_.stop, {}, {}},
                                    [this, flushErrorFormat](const analytics::FlushResult& result) {
                                      if (result.Err) {
                                        log.Errorf(flushErrorFormat, result.Err);
                                      } else if (!result.Cancelled) {
                                        CommitTracked();
                                      }
                                    });
  return nullptr;
}

errors::Error EventHandler::handlingTransferFileReq(int64_t offset, events::FileEvent event) {
  if (event.FileID.empty()) return MissingID("FileEvent", "\"file_id\"");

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
  const std::string text = req.Doc;
  if (auto err = QueueFlushCommit(std::move(req), offset, kFileFlushError)) return err;
  log.Infof("Succesfully added FileEvent : %s to bulk response", text);
  return nullptr;
}

void EventHandler::PostChunk(events::ChunkEvent c, int64_t offset) {
  std::string key = c.ChunkID;
  auto work = [this, c = std::move(c), offset](std::stop_token stop) {
    bool cancelled = false;
    if (auto err = ChunkSteps(c, stop, cancelled)) {
      log.Errorf("Failed to process chunk event with offset %v : %v\n%v", offset, c, err);
    }
    return !cancelled;
  };
  // From here on the lane carries the message: it is done once its steps have run.
  chunkLanes_.Post(key, std::move(work), std::move(current_.hold), current_.stop);
  current_.hold.Reset();
}

errors::Error EventHandler::handlingTransferChunkReq(std::string ChunkID, std::string ObjectID,
                                                     uint32_t TargetId, std::string TargetName,
                                                     std::string BucketName, uint64_t Size,
                                                     int64_t Usecount, bool IsUpload,
                                                     std::string Timestamp) {
  const events::ChunkEvent c{std::move(ChunkID),
                             std::move(ObjectID),
                             TargetId,
                             std::move(TargetName),
                             std::move(BucketName),
                             Size,
                             Usecount,
                             IsUpload,
                             std::move(Timestamp)};
  return ChunkSteps(c, current_.stop, current_.cancelled);
}

errors::Error EventHandler::ChunkSteps(const events::ChunkEvent& c, const std::stop_token& stop,
                                       bool& cancelled) {
  if (c.ChunkID.empty()) return MissingID("ChunkEvent", "\"chunkid\"");

  const std::string_view kind = c.IsUpload ? cache::kChunkUp : cache::kChunkDown;
  cache::ChunkCacheObj record;
  errors::Error err = UntilSettled(
      "Chunk cache look-up",
      [&] {
        auto got = eventCache->GetItem(kind, c.ChunkID);
        record = std::move(got.first);
        return got.second;
      },
      stop, cancelled);
  // The chunk's count must continue from what is stored: a look-up that never got an answer
  // does not make it a new chunk.
  if (err && analytics::IsTransient(err)) return err;
  if (err) {
    record = cache::ChunkCacheObj{};
    record.ChunkInfo = c;
    record.AccessCount = 1;
  } else {
    record.AccessCount += 1;
  }
  record.Type = std::string(kind);
  if (auto aerr = UntilSettled(
          "Chunk cache write", [&] { return eventCache->AddItem(kind, c.ChunkID, record); }, stop,
          cancelled)) {
    log.Errorf("***Reporting*** : Chunk cache Insert Error : %s", aerr);
    return aerr;
  }
  return nullptr;
}

errors::Error EventHandler::handlingTransferMetadataReq(const std::string& FileID,
                                                        const std::string& ParentID,
                                                        const std::string& Name, uint64_t /*JobID*/,
                                                        bool Isfile, int64_t offset) {
  if (FileID.empty()) return MissingID("MetadataEvent", "\"fileid\"");

  std::string parentPath;
  if (auto err = UntilSettled(
          "Parent path look-up",
          [&] {
            auto got = eventCache->LookUpParentPath(ParentID);
            parentPath = std::move(got.first);
            return got.second;
          },
          current_.stop, current_.cancelled)) {
    // Without an answer the path would be written wrong for good.
    if (analytics::IsTransient(err)) return err;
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
  return QueueFlushCommit(std::move(req), offset, kFlushError);
}

errors::Error EventHandler::handlingJobEventReq(int64_t offset, events::DbRunHistory record) {
  analytics::OSUpsertRequest req;
  req.Index = std::string(kJobInfoIndex);
  req.ID = std::to_string(record.ID);
  req.Doc = events::EncodeDbRunHistory(record);
  return QueueFlushCommit(std::move(req), offset, kFlushError);
}

}  // namespace varnix::data
