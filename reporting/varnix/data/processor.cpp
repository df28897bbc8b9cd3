#include "reporting/varnix/data/processor.h"

#include <simdjson.h>

#include <algorithm>
#include <future>

#include "microservices/common/analytics/exec.h"
#include "reporting/varnix/common/service_metrics.h"
#include "reporting/varnix/data/handling.h"
#include "shared/logging/logging.h"
#include "shared/trace/trace.h"

namespace varnix::data {

using handling::kFileFlushError;
using handling::kFlushError;
using handling::MissingID;

namespace {
using logging::Sprintf;
const logging::LogFields log;

// The message task holds a message from its reading until a step takes its work over.
const offsets::NamedHolder kMessageTask("message task");

// The class of a decoding failure: text that is not well-formed JSON, or JSON whose values do
// not fit the event's fields.
std::string DecodeClass(std::string_view value) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  return parser.parse(simdjson::padded_string(value)).get(root) ? "syntax_error" : "type_error";
}
}  // namespace

errors::Error handling::MissingID(std::string_view kind, std::string_view key, InFlightMessage& msg,
                                  std::string_view index) {
  metrics::MessageRefused(metrics::Refusal::kMissingID);
  errors::Error err = errors::New(
      Sprintf("%s without %s: the event cannot be stored, its document id is empty", kind, key));
  msg.refusal = offsets::Refusal{std::string(reason::kMissingID), "", errors::Text(err),
                                 std::string(index), ""};
  return err;
}

EventHandler::EventHandler()
    : FileBulkHandler(ProcessBlukResponse(true), kBulkFlushInterval, kBulkMaxSize,
                      analytics::kMaxQueuedRequests, analytics::kMaxWaitingPairs, &storeLoop_),
      TierBulkHandler(ProcessBlukResponse(false), kBulkFlushInterval, kBulkMaxSize,
                      analytics::kMaxQueuedRequests, analytics::kMaxWaitingPairs, &storeLoop_),
      eventCache(cache::New(analytics::OSConn, storeLoop_)) {
  FileBulkHandler.SetCounters(metrics::BatcherCounters("file"));
  TierBulkHandler.SetCounters(metrics::BatcherCounters("tier"));
  FileBulkHandler.SetName("file");
  TierBulkHandler.SetName("tier");
  // File answers queue tier corrections on the loop, where nothing may wait: while the tier
  // batcher holds its bound, the file batcher's next request waits instead, and with it (once
  // its own bound is reached) the message task.
  FileBulkHandler.SetGate([this] { return TierBulkHandler.HasRoom(); });
  TierBulkHandler.SetOnRoom([this] { FileBulkHandler.Reopen(); });
  // A flight of a full batch commits what it delivered.
  const auto commitDelivered = [this](const analytics::Outcome& outcome) {
    if (outcome.ok()) CommitTracked();
  };
  FileBulkHandler.SetOnBatch(commitDelivered);
  TierBulkHandler.SetOnBatch(commitDelivered);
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
  FileBulkHandler.Start([this](const analytics::Outcome&) { CommitTracked(); });
  TierBulkHandler.Start([this](const analytics::Outcome&) { CommitTracked(); });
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
  analytics::FlushControl control{{}, deadline, {}};
  control.retry = false;
  // Chunk events still queued run (their consumer is closing), until the deadline, and parent
  // paths on their way are waited for: their upserts go out with the last flush.
  chunkQueues_.Drain(deadline);
  (void)lookUps_.Wait(deadline);
  // The batchers' own tasks stop first: a flush they keep trying again would otherwise hold the
  // batcher past the limit. Stopping cuts an exchange in flight; what they leave queued goes
  // out once below, within what is left of the limit.
  FileBulkHandler.Stop();
  TierBulkHandler.Stop();
  // The file batcher first: its answers may queue tier corrections.
  if (auto r = analytics::FlushAndWait(FileBulkHandler, control); !r.text().empty()) {
    log.Errorf("***Varnix***: Error sending bulk request to open search : %s ", r.text());
  }
  if (auto r = analytics::FlushAndWait(TierBulkHandler, control); !r.text().empty()) {
    log.Errorf("***Varnix***: Error sending bulk request to opensearch : %s ", r.text());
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
  (void)FileBulkHandler.Add(req, std::move(msg.hold), std::move(deliveredLine),
                            BatchControl(msg, flushErrorFormat));
  msg.hold.Reset();
  return nullptr;
}

analytics::FlushControl EventHandler::BatchControl(const InFlightMessage& msg,
                                                   std::string_view flushErrorFormat) {
  // A full batch goes out from the store's loop while the next one fills; the message task
  // waits only once the batcher holds its bound while a batch is on its way. Every failed
  // attempt is logged with the caller's text by the flight itself.
  analytics::FlushControl control{msg.consumerStop, {}, {}};
  control.failureFormat = flushErrorFormat;
  return control;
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
