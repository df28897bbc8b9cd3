// The event handler: turns queue messages into search-store work.
//
// HandleEvent decodes one message into an event and hands the first record it holds (chunk,
// file, metadata, job run) to the handler of its kind. Chunk events update the aggregation
// cache; file, metadata and job-run events queue one upsert each in the file batcher, which is
// flushed when it holds 30 requests (the handler then commits the message's offset) or by its
// 30-second timer (then the highest offset it delivered is committed). The file batcher's
// response processor checks every item of the bulk answer and queues correcting tier updates in
// the tier batcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "microservices/common/analytics/bulkRequests.h"
#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/events/events.h"
#include "reporting/varnix/common/types.h"
#include "reporting/varnix/data/tier.h"
#include "shared/errors/errors.h"
#include "shared/mq/type.h"

namespace varnix::data {

// The error of a message that holds none of the event records.
inline const errors::Error UnknownEventType =
    std::make_shared<const errors::constError>("UnknownEventType");

// What the handler needs of the running consumer: committing a handled message's offset.
using OffsetCommitter = mq::OffsetCommitter;

// Batcher settings of this service.
inline constexpr int kBulkMaxSize = 30;
inline constexpr clk::Duration kBulkFlushInterval = std::chrono::seconds(30);

inline constexpr std::string_view kFileInfoIndex = "reporting_fileinfo";
inline constexpr std::string_view kJobInfoIndex = "reporting_jobinfo";

class EventHandler {
 public:
  EventHandler();
  ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // Starts the flush tasks of both batchers (NewEventHandler does).
  void Start();

  // Decodes one message and handles the record it holds. Only its value and offset matter.
  errors::Error HandleEvent(const mq::Message& message);
  errors::Error HandleEvent(std::string_view value, int64_t offset);

  // The consumer that commits offsets; absent until the watchdog sets it.
  void SetMQConsumer(std::shared_ptr<OffsetCommitter> consumer);
  std::shared_ptr<OffsetCommitter> GetMQConsumer();

  // The per-kind handlers.
  errors::Error handlingTransferChunkReq(std::string ChunkID, std::string ObjectID,
                                         uint32_t TargetId, std::string TargetName,
                                         std::string BucketName, uint64_t Size, int64_t Usecount,
                                         bool IsUpload, std::string Timestamp);
  errors::Error handlingTransferFileReq(int64_t offset, events::FileEvent event);
  errors::Error handlingTransferMetadataReq(const std::string& FileID, const std::string& ParentID,
                                            const std::string& Name, uint64_t JobID, bool Isfile,
                                            int64_t offset);
  errors::Error handlingJobEventReq(int64_t offset, events::DbRunHistory record);

  // Makes a response processor bound to this handler; with tierUpdate on it queues tier updates.
  analytics::ResponseProcessorFn ProcessBlukResponse(bool tierUpdate);

  // Queues the correcting update that doc calls for, if any, in the tier batcher. The update
  // is addressed by the document's "fileid", or by fallbackID (the answer item's "_id") when the
  // stored document has none yet.
  errors::Error updateTierInfo(events::OsFileObj doc, const std::string& fallbackID);

  analytics::OSBulkRequest FileBulkHandler;
  analytics::OSBulkRequest TierBulkHandler;
  std::unique_ptr<cache::Cache> eventCache;

 private:
  // Queues req in the file batcher; flushes it at size and then commits offset.
  errors::Error queueFlushCommit(analytics::OSUpsertRequest req, int64_t offset,
                                 std::string_view flushErrorFormat);
  void commit(int64_t offset);
  void onTimedFlush(const analytics::FlushResult& result);
  errors::Error processResponse(bool tierUpdate, const analytics::OSBulkResponse& resp);

  std::mutex consumerMu_;
  std::shared_ptr<OffsetCommitter> MQConsumer;
};

// NewEventHandler builds the handler, starts the flush tasks of both batchers and creates the
// aggregation cache.
std::shared_ptr<EventHandler> NewEventHandler();

}  // namespace varnix::data
