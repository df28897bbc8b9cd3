// Test fixture for the event handler: an OpenSearch stand-in over HTTP as the search store, a
// manual clock, captured log lines and a consumer that records the offsets it is asked to commit.
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "reporting/varnix/data/processor.h"
#include "shared/logging/format.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix::data {

class RecordingCommitter : public OffsetCommitter {
 public:
  bool CommitOffset(int64_t offset) override {
    std::lock_guard lock(mu_);
    offsets_.push_back(offset);
    return true;
  }
  std::vector<int64_t> Offsets() {
    std::lock_guard lock(mu_);
    return offsets_;
  }
  // Commits of other partitions than 0, as (partition, offset).
  bool CommitPartitionOffset(int32_t partition, int64_t offset) override {
    if (partition == 0) return CommitOffset(offset);
    std::lock_guard lock(mu_);
    others_.emplace_back(partition, offset);
    return true;
  }
  std::vector<std::pair<int32_t, int64_t>> OtherPartitions() {
    std::lock_guard lock(mu_);
    return others_;
  }
  std::stop_token Closing() const override { return closing.get_token(); }

  // Requested to play a consumer that begins to close.
  std::stop_source closing;

 private:
  std::mutex mu_;
  std::vector<int64_t> offsets_;
  std::vector<std::pair<int32_t, int64_t>> others_;
};

// The members of a stored document: key → the value's compact JSON text.
inline std::map<std::string, std::string> Fields(const std::string& json) {
  std::map<std::string, std::string> out;
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(simdjson::padded_string(json)).get_object().get(obj)) {
    ADD_FAILURE() << "not a JSON object: " << json;
    return out;
  }
  for (auto field : obj) out[std::string(field.key)] = simdjson::minify(field.value);
  return out;
}

// Message values of the four event kinds.
struct Ev {
  static std::string Upload(const std::string& id, uint64_t job = 5,
                            const std::string& time = "2024-03-05 17:08:09") {
    return logging::Sprintf(
        R"({"file_id":"%s","chunkids":[{"chunkid":"k1","offset":0},{"chunkid":"k2","offset":4096},)"
        R"({"chunkid":"k3","offset":8192}],"tier_id":2,"target_id":3,"agentname":"agent-1",)"
        R"("vol_name":"vol1","target_name":"t3","bucket_name":"b3","file_size":12288,)"
        R"("file_job_id":%d,"jobstarttime":"s","jobendtime":"e","is_upload":true,)"
        R"("is_delete":false,"time_stamp":"%s"})",
        id, job, time);
  }
  static std::string Delete(const std::string& id, uint64_t job,
                            const std::string& time = "2024-03-06 10:00:00") {
    return logging::Sprintf(
        R"({"file_id":"%s","file_job_id":%d,"is_upload":false,"is_delete":true,"time_stamp":"%s"})",
        id, job, time);
  }
  static std::string Recall(const std::string& id, uint64_t job,
                            const std::string& time = "2024-03-07 10:00:00") {
    return logging::Sprintf(
        R"({"file_id":"%s","file_job_id":%d,"is_upload":false,"is_delete":false,"time_stamp":"%s"})",
        id, job, time);
  }
  static std::string Meta(const std::string& id, const std::string& parent, const std::string& name,
                          bool isFile) {
    return logging::Sprintf(
        R"({"fileid":"%s","parentid":"%s","name":"%s","meta_job_id":9,"isfile":%v})", id, parent,
        name, isFile);
  }
  static std::string Chunk(const std::string& id, bool up, const std::string& object = "o1") {
    return logging::Sprintf(
        R"({"chunkid":"%s","objectid":"%s","targetid":3,"targetname":"t3","bucketname":"b3",)"
        R"("size":4096,"usecount":1,"isupload":%v,"timestamp":"2024-03-05 17:08:09"})",
        id, object, up);
  }
  static std::string Job(uint64_t id, const std::string& status, uint64_t files) {
    return logging::Sprintf(
        R"({"ID":%d,"Instance":1,"ClTierID":2,"StartTime":"2024-03-05T17:08:09Z",)"
        R"("Status":"%s","FilesMigrated":%d,"PolicyID":4})",
        id, status, files);
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(os.Start(), nullptr);
    ASSERT_EQ(analytics::testing::UsePlainStore(os.HostPort()), nullptr);
    h = NewEventHandler();
    h->SetMQConsumer(committer);
  }
  void TearDown() override {
    h.reset();
    analytics::OSConn.ResetForTest();
  }

  // The sleeps the store's loop always holds once the handler started: the commit tick, both
  // batchers' flush timers and the cache's three sweeps. No task of the handler sleeps on the
  // clock itself.
  static constexpr size_t kLoopSleeps = 6;
  static constexpr size_t kClockSleepers = 0;

  // Waits until every standing task rests, and besides them `loopPauses` more sleeps on the
  // store's loop (a batch, a chunk step or a parent look-up waiting to be tried again) and
  // `clockPauses` more tasks on the clock.
  [[nodiscard]] bool WaitForRest(size_t loopPauses = 0, size_t clockPauses = 0) {
    return clock.WaitForSleepers(static_cast<int>(kClockSleepers + clockPauses)) &&
           h->StoreLoop().WaitForSleeping(kLoopSleeps + loopPauses);
  }
  // Waits until a chunk step or a batch pauses on the store's loop before trying again.
  [[nodiscard]] bool WaitForStorePause() { return h->StoreLoop().WaitForSleeping(kLoopSleeps + 1); }

  // Handles one message and waits until its steps on the store's loop (a chunk event's cache
  // steps, a metadata event's parent path look-up) have run.
  [[nodiscard]] errors::Error Handle(const std::string& value, int64_t offset) {
    errors::Error err = h->HandleEvent(value, offset);
    h->WaitChunks();
    h->WaitParentLookUps();
    return err;
  }
  // Waits until the batches handed to the batchers' flushes on the loop have been delivered
  // (or given up), and the tier updates their answers sent to be decided again have been
  // decided (which may hand the tier batcher another batch).
  void Settle() {
    h->WaitChunks();
    h->WaitParentLookUps();
    ASSERT_TRUE(h->FileBulkHandler.WaitHanded());
    for (;;) {
      ASSERT_TRUE(h->TierBulkHandler.WaitHanded());
      if (h->TierChecks() == 0) break;
      ASSERT_TRUE(h->WaitTierChecks());
    }
  }
  // Flushes the file batcher, then the tier updates its answer queued.
  void FlushBoth() {
    Settle();
    ASSERT_TRUE(analytics::FlushOnce(h->FileBulkHandler).ok());
    ASSERT_TRUE(analytics::FlushOnce(h->TierBulkHandler).ok());
  }
  std::map<std::string, std::string> Doc(std::string_view index, std::string_view id) {
    auto doc = os.GetDocument(index, id);
    if (!doc) return {};
    return Fields(*doc);
  }
  size_t BulkRequests() {
    size_t n = 0;
    for (const auto& r : os.RequestLog()) n += r.path == "/_bulk";
    return n;
  }

  clk::ManualClock clock;
  clk::ScopedClock scoped{clock};
  analytics::testing::LogCapture logs;
  standin::OpenSearchStandin os;
  std::shared_ptr<RecordingCommitter> committer = std::make_shared<RecordingCommitter>();
  std::shared_ptr<EventHandler> h;
};

}  // namespace varnix::data
