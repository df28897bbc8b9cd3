// The event handler end to end: messages in, documents in the stand-in out.
#include "reporting/varnix/data/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "reporting/varnix/data/testing/handler_fixture.h"
#include "shared/mq/init.h"
#include "shared/mq/testing/mq_testing.h"

namespace varnix::data {
namespace {

using namespace std::chrono_literals;
using logging::Sprintf;
using FieldMap = std::map<std::string, std::string>;

// The fields an upload of Ev::Upload writes.
FieldMap UploadFields(const std::string& id) {
  return {{"fileid", "\"" + id + "\""}, {"targetid", "3"}, {"targetname", "\"t3\""},
          {"bucketname", "\"b3\""},     {"tierid", "2"},   {"agentname", "\"agent-1\""},
          {"vol_name", "\"vol1\""},     {"job_id", "5"},   {"jobstarttime", "\"s\""},
          {"jobendtime", "\"e\""},      {"size", "12288"}, {"uptimestamp", "1709658489"}};
}
FieldMap With(FieldMap m, const FieldMap& more) {
  for (const auto& [k, v] : more) m[k] = v;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

TEST_F(HandlerTest, UndecodableMessagesAreLoggedAndReturned) {
  for (const std::string value : {"", "not json", "[1]", R"({"targetid":-1})"}) {
    logs.Clear();
    auto err = Handle(value, 4);
    ASSERT_NE(err, nullptr) << value;
    EXPECT_TRUE(logs.Has("error",
                         "Lumeric-Aggregator:Error while unmarshalling the post data of "
                         "request " +
                             err->Error() + " :"))
        << value;
  }
  EXPECT_EQ(h->FileBulkHandler.Len(), 0u);
  EXPECT_TRUE(os.RequestLog().empty());
}

TEST_F(HandlerTest, MessageWithoutRecord) {
  for (const std::string value : {"{}", "null", R"({"unrelated":1})"}) {
    logs.Clear();
    auto err = Handle(value, 4);
    EXPECT_TRUE(errors::IsConst(err, "UnknownEventType")) << value;
    EXPECT_EQ(errors::Text(err), "UnknownEventType");
    EXPECT_TRUE(logs.Has("error", "EVENT DATA IS NIL")) << value;
  }
}

TEST_F(HandlerTest, ChunkWinsOverFile) {
  ASSERT_EQ(Handle(R"({"chunkid":"c1","isupload":true,"file_id":"f1","is_upload":true})", 3),
            nullptr);
  EXPECT_TRUE(os.GetDocument("reporting_cache", "c1"));
  EXPECT_EQ(h->FileBulkHandler.Len(), 0u) << "the file record was ignored";
}

TEST_F(HandlerTest, EmptyDocumentIdsAreRefused) {
  struct Case {
    const char* value;
    const char* wantInError;
  };
  const Case cases[] = {
      {R"({"file_id":"","is_upload":true,"time_stamp":"2024-03-05 17:08:09"})", "FileEvent"},
      {R"({"file_id":"","is_delete":true})", "FileEvent"},
      {R"({"fileid":"","parentid":"root","name":"a","isfile":false})", "MetadataEvent"},
      {R"({"fileid":"","parentid":"root","name":"a","isfile":true})", "MetadataEvent"},
      {R"({"chunkid":"","isupload":true})", "ChunkEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    logs.Clear();
    events::Event ev;
    ASSERT_EQ(events::DecodeEvent(c.value, ev), nullptr);
    auto err = Handle(c.value, 7);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Error().find(c.wantInError), std::string::npos) << err->Error();
    if (ev.Chunk) {
      EXPECT_TRUE(logs.Has("error", Sprintf("Failed to process chunk event with offset %v : %v\n%v",
                                            7, *ev.Chunk, err)));
    } else if (ev.File) {
      // The file handler's failure is logged at debug level only.
      EXPECT_TRUE(logs.Has("debug", Sprintf("Failed to process File event with offset %v : %v\n%v",
                                            7, *ev.File, err)));
      EXPECT_EQ(logs.CountContaining("error", ""), 0);
    } else {
      EXPECT_TRUE(logs.Has("error", Sprintf("Failed to process Metadata event with Offset %v: %v",
                                            7, *ev.Metadata)));
    }
  }
  EXPECT_EQ(h->FileBulkHandler.Len(), 0u) << "nothing queued";
  EXPECT_TRUE(os.RequestLog().empty()) << "nothing sent";
}

TEST_F(HandlerTest, SameMessageTwiceMergesIntoOneDocument) {
  // The second upsert changes nothing: the answer reports a noop, which makes no tier update.
  // Key and topic play no part: only the value and the offset are used.
  ASSERT_EQ(h->HandleEvent(mq::Message{"k1", Ev::Upload("f1"), "ReportingEvents", 1}), nullptr);
  ASSERT_EQ(h->HandleEvent(mq::Message{"", Ev::Upload("f1"), "other", 1}), nullptr);
  EXPECT_EQ(h->FileBulkHandler.Len(), 2u);
  FlushBoth();
  EXPECT_EQ(Doc("reporting_fileinfo", "f1"), UploadFields("f1"));
  EXPECT_TRUE(logs.Has("info", "***Varnix***: ES FileInfo f1 already processed"));
}

// ---------------------------------------------------------------------------------------------
// One file's life, in different orders

TEST_F(HandlerTest, FileLifeUploadFirst) {
  ASSERT_EQ(Handle(Ev::Meta("D1", "root", "a", false), 1), nullptr);
  ASSERT_EQ(Handle(Ev::Upload("F1"), 2), nullptr);
  EXPECT_TRUE(logs.Has(
      "info", "[reporting-pipeline] omitting chunkids from FileEvent payload: fileid=F1 chunks=3"));
  FlushBoth();
  EXPECT_EQ(Doc("reporting_cache", "D1"),
            (FieldMap{{"FullPath", "\"a\""}, {"Type", "\"parent\""}}));
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"), UploadFields("F1"));

  ASSERT_EQ(Handle(Ev::Meta("F1", "D1", "b.txt", true), 3), nullptr);
  FlushBoth();
  const FieldMap complete = With(UploadFields("F1"), {{"fullpath", "\"a/b.txt\""}});
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"), complete);

  // Deleted by job 7, uploaded by job 5: the tier update clears the delete flag again.
  ASSERT_EQ(Handle(Ev::Delete("F1", 7), 4), nullptr);
  ASSERT_TRUE(analytics::FlushOnce(h->FileBulkHandler).ok());
  EXPECT_EQ(h->TierBulkHandler.Len(), 1u);
  EXPECT_EQ(Doc("reporting_fileinfo", "F1")["isdelete"], "true");
  ASSERT_TRUE(analytics::FlushOnce(h->TierBulkHandler).ok());
  const FieldMap deleted = With(
      complete, {{"down_job_id", "7"}, {"isdelete", "false"}, {"downtimestamp", "1709719200"}});
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"), deleted);

  ASSERT_EQ(Handle(Ev::Recall("F1", 8), 5), nullptr);
  FlushBoth();
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"),
            With(deleted, {{"down_job_id", "8"}, {"downtimestamp", "1709805600"}}));
  EXPECT_TRUE(committer->Offsets().empty()) << "flushes made here by hand commit nothing";
}

TEST_F(HandlerTest, FileLifeDeleteFirst) {
  // Delete and recall documents carry no "fileid": the file is named by the document id.
  ASSERT_EQ(Handle(Ev::Delete("F1", 7), 1), nullptr);
  FlushBoth();
  const FieldMap deleted = {
      {"down_job_id", "7"}, {"isdelete", "true"}, {"downtimestamp", "1709719200"}};
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"), deleted);

  // The path arrives before the upload (its directory is unknown: the name alone). The stored
  // document is half known and deleted, so it is marked as a partial upload, addressed by the
  // answer item's id because the document has no "fileid" yet.
  ASSERT_EQ(Handle(Ev::Meta("F1", "D9", "b.txt", true), 2), nullptr);
  ASSERT_TRUE(analytics::FlushOnce(h->FileBulkHandler).ok());
  EXPECT_EQ(h->TierBulkHandler.Len(), 1u);
  os.ClearRequestLog();
  ASSERT_TRUE(analytics::FlushOnce(h->TierBulkHandler).ok());
  ASSERT_EQ(os.RequestLog().size(), 1u);
  const std::string tierBody = os.RequestLog()[0].body;
  EXPECT_NE(tierBody.find("\"_id\":\"F1\""), std::string::npos) << tierBody;
  EXPECT_NE(tierBody.find("\n{\"doc\" : {\"up_progress\":true},"), std::string::npos) << tierBody;
  const FieldMap partial = With(deleted, {{"fullpath", "\"b.txt\""}, {"up_progress", "true"}});
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"), partial);

  ASSERT_EQ(Handle(Ev::Upload("F1"), 3), nullptr);
  FlushBoth();
  const FieldMap all = With(partial, UploadFields("F1"));
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"), all);

  ASSERT_EQ(Handle(Ev::Recall("F1", 8), 4), nullptr);
  FlushBoth();
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"),
            With(all, {{"down_job_id", "8"}, {"downtimestamp", "1709805600"}}));
}

TEST_F(HandlerTest, FileEventDocuments) {
  struct Case {
    const char* name;
    std::string value;
    FieldMap want;
  };
  const Case cases[] = {
      {"upload and delete both set: an upload",
       R"({"file_id":"a","is_upload":true,"is_delete":true,"file_job_id":3,"tier_id":1,)"
       R"("time_stamp":"2024-03-05 17:08:09.750"})",
       {{"fileid", "\"a\""}, {"tierid", "1"}, {"job_id", "3"}, {"uptimestamp", "1709658489"}}},
      {"upload with an empty time",
       R"({"file_id":"b","is_upload":true,"time_stamp":""})",
       {{"fileid", "\"b\""}}},
      {"delete with zero job and a bad time",
       R"({"file_id":"c","is_delete":true,"time_stamp":"2024-03-05T17:08:09"})",
       {{"isdelete", "true"}}},
      {"recall", Ev::Recall("d", 4), {{"down_job_id", "4"}, {"downtimestamp", "1709805600"}}},
  };
  for (const auto& c : cases) ASSERT_EQ(Handle(c.value, 1), nullptr) << c.name;
  FlushBoth();
  for (const auto& c : cases) {
    const std::string id = Fields(c.value)["file_id"];
    EXPECT_EQ(Doc("reporting_fileinfo", id.substr(1, id.size() - 2)), c.want) << c.name;
  }
  EXPECT_EQ(logs.Count("error", "File Timestamp parsing error: " +
                                    events::timeStringToEpoch("").second->Error()),
            1);
}

// ---------------------------------------------------------------------------------------------
// Flush at size and commits

TEST_F(HandlerTest, FlushAtSizeCommitsThatOffset) {
  for (int i = 0; i < 29; ++i) ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(i)), i), nullptr);
  EXPECT_EQ(BulkRequests(), 0u);
  ASSERT_EQ(Handle(Ev::Upload("f29"), 29), nullptr);
  Settle();
  EXPECT_EQ(BulkRequests(), 1u);
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{29});
  EXPECT_TRUE(logs.Has("info", "Offset : 29 committed succesfully"));
  EXPECT_EQ(os.DocumentCount("reporting_fileinfo"), 30u);
  EXPECT_EQ(h->FileBulkHandler.Len(), 0u);
  EXPECT_TRUE(logs.Has(
      "info", "Succesfully added FileEvent : " + *os.GetDocument("reporting_fileinfo", "f29") +
                  " to bulk response"));
}

TEST_F(HandlerTest, TwentyEightPlusOneDoesNotFlush) {
  for (int i = 0; i < 29; ++i) ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(i)), i), nullptr);
  EXPECT_EQ(BulkRequests(), 0u);
  EXPECT_TRUE(committer->Offsets().empty());
  EXPECT_EQ(h->FileBulkHandler.Len(), 29u);
  EXPECT_EQ(logs.CountContaining("info", "Succesfully added FileEvent"), 0)
      << "nothing has reached the store yet";
}

TEST_F(HandlerTest, AfterATimedFlushTheNextBatchIsWhole) {
  ASSERT_TRUE(WaitForRest());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(i)), i), nullptr);
  clock.Advance(30s);
  ASSERT_TRUE(os.WaitForRequests(1, 20s));
  ASSERT_TRUE(h->FileBulkHandler.WaitIdle());
  EXPECT_EQ(h->FileBulkHandler.Len(), 0u);
  // The timed flush took the ten: 29 new updates are not yet a batch, the 30th is.
  for (int i = 10; i < 39; ++i) ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(i)), i), nullptr);
  Settle();
  EXPECT_EQ(BulkRequests(), 1u);
  ASSERT_EQ(Handle(Ev::Upload("f39"), 39), nullptr);
  Settle();
  EXPECT_EQ(BulkRequests(), 2u);
  EXPECT_EQ(h->FileBulkHandler.Len(), 0u);
}

TEST_F(HandlerTest, ChunkEventsNeverFlushOrCommit) {
  for (int i = 0; i < 29; ++i) ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(i)), i), nullptr);
  ASSERT_EQ(Handle(Ev::Chunk("c", true), 29), nullptr);
  EXPECT_EQ(BulkRequests(), 0u);
  EXPECT_TRUE(committer->Offsets().empty());
  ASSERT_EQ(Handle(Ev::Job(1, "Done", 1), 30), nullptr);
  Settle();
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{30});
}

TEST_F(HandlerTest, FlushAtSizeByEveryKind) {
  struct Case {
    const char* name;
    std::string value;
    const char* flushError;  // the line of a batch refused for good, by the kind that filled it
  };
  const Case cases[] = {
      {"file", Ev::Upload("last"), "***Varnix***: Error sending bulk request to open search : %s "},
      {"metadata", Ev::Meta("last", "root", "x", true),
       "***Varnix***: Error sending bulk request to opensearch : %s "},
      {"directory", Ev::Meta("last", "root", "x", false),
       "***Varnix***: Error sending bulk request to opensearch : %s "},
      {"job run", Ev::Job(5, "Done", 1),
       "***Varnix***: Error sending bulk request to opensearch : %s "},
  };
  for (const bool fail : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fail ? " failing" : ""));
      // Each case reads the same offsets again, as a new consumer would.
      h->SetMQConsumer(committer);
      logs.Clear();
      const auto before = committer->Offsets();
      for (int i = 0; i < 29; ++i) {
        ASSERT_EQ(Handle(Ev::Upload("q" + std::to_string(i)), 70 + i), nullptr);
      }
      logs.Clear();
      if (fail) {
        // Every request refused with 400: split down to single pairs, each refused for good.
        os.FailNextRequests(1000, 400,
                            R"({"error":{"root_cause":[{"type":"illegal_argument_exception",)"
                            R"("reason":"bad"}],"type":"illegal_argument_exception",)"
                            R"("reason":"bad"},"status":400})",
                            "/_bulk");
      }
      // The batch goes out behind the message: handling it succeeds either way.
      ASSERT_EQ(Handle(c.value, 99), nullptr);
      Settle();
      os.ClearFaults();
      if (!fail) {
        EXPECT_EQ(committer->Offsets().back(), 99);
        EXPECT_TRUE(logs.Has("info", "Offset : 99 committed succesfully"));
        continue;
      }
      // Refused for good: logged with the line of the kind that filled the batch, each message
      // reported as not handled, and passed by the commit.
      const std::string format = c.flushError;
      EXPECT_EQ(logs.CountContaining("error", format.substr(0, format.find("%s"))), 1);
      EXPECT_EQ(logs.CountContaining("error", "error in topic ReportingEvents handler\n"), 30);
      EXPECT_EQ(committer->Offsets().back(), 99);
      EXPECT_EQ(h->FileBulkHandler.Len(), 0u) << "a refused request is not sent again";
    }
  }
}

// Waits in real time until the consumer was asked to commit n offsets.
bool WaitForCommits(RecordingCommitter& c, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (c.Offsets().size() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits in real time until the consumer's last commit is `offset`.
bool WaitForLastCommit(RecordingCommitter& c, int64_t offset) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const auto offsets = c.Offsets();
    if (!offsets.empty() && offsets.back() == offset) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(HandlerTest, TimedFlushAndTickerCommitTheTrackedPosition) {
  // The commit tick, both batchers' timers and the three cache sweeps are sleeps of the store's
  // loop.
  ASSERT_TRUE(WaitForRest());
  ASSERT_EQ(Handle(Ev::Upload("f1"), 10), nullptr);
  ASSERT_EQ(Handle(Ev::Meta("f1", "root", "f1.txt", true), 11), nullptr);
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 12), nullptr);
  clock.Advance(30s);
  // The chunk event's own write is done too: everything up to 12 is delivered.
  ASSERT_TRUE(WaitForLastCommit(*committer, 12));
  EXPECT_TRUE(logs.Has("info", "Offset : 12 committed succesfully"));
  EXPECT_EQ(Doc("reporting_fileinfo", "f1")["fullpath"], "\"f1.txt\"");

  // A timed flush that is turned away (503) waits a second and sends again; the commit follows
  // only the delivery.
  ASSERT_EQ(Handle(Ev::Upload("f2"), 20), nullptr);
  ASSERT_TRUE(WaitForRest());
  os.ClearRequestLog();
  os.FailNextRequests(1, 503, R"({"error":"unavailable","status":503})", "/_bulk");
  clock.Advance(30s);
  ASSERT_TRUE(os.WaitForRequests(1, 20s));
  ASSERT_TRUE(WaitForRest(1));  // the flush pauses before sending again
  // The ticker has committed up to the message still waiting (no offsets lie in between).
  EXPECT_TRUE(WaitForLastCommit(*committer, 19));
  EXPECT_FALSE(os.GetDocument("reporting_fileinfo", "f2"));
  const size_t commits = committer->Offsets().size();
  clock.Advance(1s);
  ASSERT_TRUE(WaitForCommits(*committer, commits + 1));
  EXPECT_EQ(committer->Offsets().back(), 20);
  EXPECT_TRUE(os.GetDocument("reporting_fileinfo", "f2"));
  EXPECT_EQ(logs.CountContaining("error", "sending them again in 1s"), 1);
}

TEST_F(HandlerTest, TimedFlushWithoutConsumerCommitsNothing) {
  h->SetMQConsumer(nullptr);
  ASSERT_TRUE(WaitForRest());
  ASSERT_EQ(Handle(Ev::Upload("f1"), 10), nullptr);
  clock.Advance(30s);
  ASSERT_TRUE(os.WaitForRequests(1, 20s));
  ASSERT_TRUE(h->FileBulkHandler.WaitIdle());
  EXPECT_TRUE(os.GetDocument("reporting_fileinfo", "f1"));
  EXPECT_TRUE(committer->Offsets().empty());
}

TEST_F(HandlerTest, MessagesWithoutUpsertsAreCommittedEverySecond) {
  ASSERT_TRUE(WaitForRest());
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Handle(Ev::Chunk("k" + std::to_string(i % 7), i % 2 == 0), 100 + i), nullptr);
  }
  ASSERT_NE(Handle("not json", 140), nullptr);  // refused messages are done at once too
  EXPECT_TRUE(committer->Offsets().empty());
  clock.Advance(1s);
  ASSERT_TRUE(WaitForCommits(*committer, 1));
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{140});
  // Nothing moved: the next tick commits nothing.
  ASSERT_TRUE(WaitForRest());
  clock.Advance(1s);
  ASSERT_TRUE(WaitForRest());
  EXPECT_EQ(committer->Offsets().size(), 1u);
}

// The handler committing through a real consumer against the broker (librdkafka's mock
// cluster): the commit tick is the only thing that commits, and nothing else moves the clock.
class CommitTickTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    auto [c, err] =
        mq::NewConsumer(std::string(kEventsTopic), {mq::ManageOffset("varnix"), mq::Manual});
    ASSERT_FALSE(err) << errors::Text(err);
    consumer = c;
    h->SetMQConsumer(consumer);
  }
  void TearDown() override {
    if (consumer) {
      EXPECT_FALSE(consumer->Close());
    }
    HandlerTest::TearDown();
  }

  mq::testutil::MockKafka kafka;
  mq::testutil::StoreValues store{{{"kafkauri", kafka.Bootstrap()}, {"kafkasecuremode", "no"}}};
  std::shared_ptr<mq::Consumer> consumer;
};

TEST_F(CommitTickTest, ADeliveredMessageIsCommittedWithinOneTick) {
  const struct {
    int64_t offset;
    std::string value;
  } messages[] = {
      {7, Ev::Chunk("k1", true)},
      // The answer to the commit before is still to be settled when the next tick comes.
      {8, Ev::Chunk("k2", false)},
      {9, "not json"},  // refused for good: done at once, like a delivered message
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.offset);
    (void)Handle(m.value, m.offset);
    ASSERT_TRUE(WaitForRest());
    EXPECT_LT(kafka.Committed().first, m.offset + 1) << "nothing is committed before the tick";
    clock.Advance(kCommitInterval);
    EXPECT_TRUE(mq::testutil::Eventually([&] { return kafka.Committed().first == m.offset + 1; }))
        << kafka.Committed().first;
    EXPECT_EQ(kafka.Committed().second, mq::kOffsetMetadata);
    EXPECT_TRUE(logs.Has("info", Sprintf("Offset : %d committed succesfully", m.offset)));
  }
}

TEST_F(HandlerTest, RejectedBatchIsSentAgainWhileTheNextOnesQueueForTheRequestAfterIt) {
  ASSERT_TRUE(WaitForRest());
  for (int i = 0; i < 29; ++i) ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(i)), i), nullptr);
  // Every item of the next two bulk requests is turned away under load.
  os.FailNextBulkItems(60, 429, "es_rejected_execution_exception");
  ASSERT_EQ(Handle(Ev::Upload("f29"), 29), nullptr);
  // The next batches fill while the first waits to be sent again; the message task is not held
  // while the queue stays short.
  for (int i = 30; i < 90; ++i) ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(i)), i), nullptr);
  // Moves the clock on, a second at a time while the sender pauses, until the store has seen n
  // bulk requests.
  auto advanceUntilBulks = [&](size_t n) {
    for (int i = 0; i < 4000 && BulkRequests() < n; ++i) {
      if (h->StoreLoop().Sleeping() >= kLoopSleeps + 1) clock.Advance(1s);
      std::this_thread::sleep_for(5ms);
    }
    return BulkRequests() >= n;
  };
  ASSERT_TRUE(os.WaitForRequests(1, 20s));
  ASSERT_TRUE(advanceUntilBulks(2));
  EXPECT_TRUE(committer->Offsets().empty());
  ASSERT_TRUE(advanceUntilBulks(4));
  Settle();
  EXPECT_EQ(os.DocumentCount("reporting_fileinfo"), 90u);
  EXPECT_EQ(committer->Offsets(), (std::vector<int64_t>{29, 89}));
  EXPECT_EQ(h->FileBulkHandler.Len(), 0u);
  // Three tries of the first batch, then the two batches queued meanwhile in one request.
  std::vector<size_t> sizes;
  for (const auto& r : os.RequestLog()) {
    if (r.path != "/_bulk") continue;
    sizes.push_back(static_cast<size_t>(std::count(r.body.begin(), r.body.end(), '\n') / 2));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 60}));
}

TEST_F(HandlerTest, TierCorrectionHoldsTheCommitOfItsMessage) {
  // A path known and a delete reported before any upload: the delete's answer calls for a
  // correction ({"up_progress":true}) in the tier batcher.
  ASSERT_EQ(Handle(Ev::Meta("x", "root", "x.txt", true), 1), nullptr);
  ASSERT_EQ(Handle(Ev::Delete("x", 7), 2), nullptr);
  for (int i = 3; i < 31; ++i) ASSERT_EQ(Handle(Ev::Job(i, "Done", 1), i), nullptr);
  Settle();
  ASSERT_EQ(h->TierBulkHandler.Len(), 1u);
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{1}) << "message 2 waits for its correction";
  ASSERT_TRUE(analytics::FlushOnce(h->TierBulkHandler).ok());
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets(), (std::vector<int64_t>{1, 30}));
  EXPECT_EQ(Doc("reporting_fileinfo", "x")["up_progress"], "true");
}

TEST_F(HandlerTest, ThirtyTierCorrectionsGoOutAsOneBatchAndReleaseTheirMessages) {
  // Paths known, then deletes reported before any upload: each delete's answer calls for a
  // correction, and the thirtieth correction hands the tier batch to its sender.
  int64_t offset = 0;
  for (int i = 0; i < 30; ++i) {
    const std::string id = "x" + std::to_string(i);
    ASSERT_EQ(Handle(Ev::Meta(id, "root", id + ".txt", true), ++offset), nullptr);
    ASSERT_EQ(Handle(Ev::Delete(id, 7), ++offset), nullptr);
  }
  Settle();
  EXPECT_EQ(h->TierBulkHandler.Len(), 0u);
  size_t tierBulks = 0;
  for (const auto& r : os.RequestLog()) {
    if (r.path != "/_bulk" || r.body.find(R"("up_progress":true)") == std::string::npos) continue;
    ++tierBulks;
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 60) << "30 pairs";
  }
  EXPECT_EQ(tierBulks, 1u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Doc("reporting_fileinfo", "x" + std::to_string(i))["up_progress"], "true") << i;
  }
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets().back(), 60);
}

TEST_F(HandlerTest, ACorrectionNeverLandsOverALaterStateThatNoLongerCallsForIt) {
  // Uploaded by job 5 without a path yet, then deleted by job 7: the delete's answer calls for
  // {"up_progress":true}. The path and an upload by job 7 then go out in one request: the path's
  // answer (deleted by another job than the upload's) calls for {"isdelete":false}, the upload's
  // for nothing, since job 7 both uploaded and deleted the file. Both corrections reach the store
  // after that request.
  ASSERT_EQ(Handle(Ev::Upload("F1", 5), 1), nullptr);
  FlushBoth();
  ASSERT_EQ(Handle(Ev::Delete("F1", 7), 2), nullptr);
  ASSERT_TRUE(analytics::FlushOnce(h->FileBulkHandler).ok());
  ASSERT_EQ(h->TierBulkHandler.Len(), 1u);
  ASSERT_EQ(Handle(Ev::Meta("F1", "root", "b.txt", true), 3), nullptr);
  ASSERT_EQ(Handle(Ev::Upload("F1", 7, "2024-03-06 11:00:00"), 4), nullptr);
  ASSERT_TRUE(analytics::FlushOnce(h->FileBulkHandler).ok());
  ASSERT_EQ(h->TierBulkHandler.Len(), 2u);
  ASSERT_TRUE(analytics::FlushOnce(h->TierBulkHandler).ok());
  Settle();

  // The file stays deleted, as its events say; neither correction is called for any more.
  FieldMap want = With(UploadFields("F1"), {{"job_id", "7"},
                                            {"uptimestamp", "1709722800"},
                                            {"fullpath", "\"b.txt\""},
                                            {"isdelete", "true"},
                                            {"down_job_id", "7"},
                                            {"downtimestamp", "1709719200"}});
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"), want);
  EXPECT_EQ(
      logs.Count("info",
                 "***Varnix***: ES FileInfo F1 changed before its tier update, deciding again"),
      2);
  EXPECT_EQ(h->TierBulkHandler.Len(), 0u);
  EXPECT_EQ(logs.CountContaining("error", ""), 0);
  // Every message is done: its corrections were decided again and found unnecessary.
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{4});
}

TEST_F(HandlerTest, DrainDeliversWhatIsQueuedAndCommitsIt) {
  ASSERT_EQ(Handle(Ev::Meta("x", "root", "x.txt", true), 1), nullptr);
  ASSERT_EQ(Handle(Ev::Delete("x", 7), 2), nullptr);
  ASSERT_EQ(Handle(Ev::Upload("y"), 3), nullptr);
  h->Drain(30s);
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{3});
  EXPECT_EQ(Doc("reporting_fileinfo", "x")["up_progress"], "true") << "the tier batcher too";
  EXPECT_TRUE(os.GetDocument("reporting_fileinfo", "y"));

  // A store that does not answer: each flush is tried once, nothing is committed.
  ASSERT_EQ(Handle(Ev::Upload("z"), 4), nullptr);
  os.FailNextRequests(5, 503, "{}", "/_bulk");
  h->Drain(30s);
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{3});
  EXPECT_EQ(h->FileBulkHandler.Len(), 1u);
}

// Runs the handler's drain on `task`; the future is ready once it returned.
std::future<void> DrainInTask(EventHandler& h, clk::Duration limit, std::jthread& task) {
  auto drained = std::make_shared<std::promise<void>>();
  auto fut = drained->get_future();
  task = std::jthread([&h, limit, drained] {
    h.Drain(limit);
    drained->set_value();
  });
  return fut;
}

TEST_F(HandlerTest, DrainEndsABatchThatKeepsBeingSentAgain) {
  ASSERT_TRUE(WaitForRest());
  os.FailNextRequests(100000, 503, "{}", "/_bulk");
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(i)), i), nullptr);
  // The handed batch is turned away and waits to be sent again; the consumer stays open.
  ASSERT_TRUE(WaitForRest(1));
  std::jthread shutdown;
  auto fut = DrainInTask(*h, 30s, shutdown);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready) << "the batch's pauses end at shutdown";
  EXPECT_EQ(h->FileBulkHandler.Len(), 30u);
  EXPECT_TRUE(committer->Offsets().empty());
}

TEST_F(HandlerTest, DrainIsBoundedAgainstAStoreThatHoldsItsAnswers) {
  ASSERT_TRUE(WaitForRest());
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(i)), i), nullptr);
  Settle();
  // From now on every answer comes after a minute: a batch in flight, a chunk look-up on the
  // store's loop and a queued update all wait on the store when the stop comes.
  os.SetDelay(60s);
  for (int i = 30; i < 60; ++i)
    ASSERT_EQ(h->HandleEvent(Ev::Upload("g" + std::to_string(i)), i), nullptr);
  ASSERT_EQ(h->HandleEvent(Ev::Chunk("c1", true), 60), nullptr);
  ASSERT_EQ(h->HandleEvent(Ev::Upload("h61"), 61), nullptr);
  ASSERT_TRUE(os.WaitForRequests(2, 20s));
  committer->closing.request_stop();
  std::jthread shutdown;
  auto fut = DrainInTask(*h, 100ms, shutdown);
  // Exchanges in flight are cut at the deadline instead of waiting for their answers.
  EXPECT_EQ(fut.wait_for(20s), std::future_status::ready) << "the drain outlived its deadline";
  fut.wait();
  os.SetDelay(0ms);
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets().back(), 29) << "nothing cut short is committed past";
  EXPECT_EQ(h->FileBulkHandler.Len(), 31u) << "what was cut stays queued";
}

TEST_F(HandlerTest, ClosingConsumerEndsTheWaitAndCommitsNothingPastTheMessage) {
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 1), nullptr);
  os.FailNextRequests(1000, 503, "{}", "/reporting_cache");
  std::promise<errors::Error> done;
  std::jthread message([&] { done.set_value(Handle(Ev::Chunk("c2", true), 2)); });
  ASSERT_TRUE(WaitForStorePause());
  committer->closing.request_stop();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), nullptr);
  EXPECT_EQ(logs.CountContaining("error", "Failed to process chunk event with offset 2 : "), 1);
  os.ClearFaults();
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 3), nullptr);
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{1}) << "2 was given up: never passed";
}

// ---------------------------------------------------------------------------------------------
// Chunks

TEST_F(HandlerTest, ChunkCounts) {
  auto stored = [&](const char* id) { return Fields(*os.GetDocument("reporting_cache", id)); };
  auto gets = [&](const char* id) {
    size_t n = 0;
    for (const auto& r : os.RequestLog()) {
      n += r.method == "GET" && r.path == std::string("/reporting_cache/_doc/") + id;
    }
    return n;
  };
  ASSERT_EQ(Handle(Ev::Chunk("c1", true, "first"), 1), nullptr);
  EXPECT_EQ(stored("c1")["AccessCount"], "1");
  EXPECT_EQ(stored("c1")["Type"], "\"chunkUp\"");
  EXPECT_EQ(Fields(stored("c1")["ChunkInfo"])["objectid"], "\"first\"");

  clock.Advance(5min);
  ASSERT_EQ(Handle(Ev::Chunk("c1", true, "second"), 2), nullptr);
  EXPECT_EQ(stored("c1")["AccessCount"], "2");
  EXPECT_EQ(Fields(stored("c1")["ChunkInfo"])["objectid"], "\"first\"") << "first details kept";
  EXPECT_EQ(gets("c1"), 1u) << "the second event was answered from memory";

  // A download of the same chunk is its own kind, written under the same document id: its
  // count goes on from that document, and the upload's memory of it is read again.
  ASSERT_EQ(Handle(Ev::Chunk("c1", false), 3), nullptr);
  EXPECT_EQ(stored("c1")["Type"], "\"chunkDown\"");
  EXPECT_EQ(stored("c1")["AccessCount"], "3");
  EXPECT_EQ(gets("c1"), 2u);
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 4), nullptr);
  EXPECT_EQ(stored("c1")["AccessCount"], "4") << "every event adds one to the one document";
  EXPECT_EQ(stored("c1")["Type"], "\"chunkUp\"");
  EXPECT_EQ(gets("c1"), 3u);

  // 11 minutes without an upload of c1: the memory entry expired and the store is asked.
  clock.Advance(11min);
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 5), nullptr);
  EXPECT_EQ(gets("c1"), 4u);
  EXPECT_EQ(stored("c1")["AccessCount"], "5");
}

TEST_F(HandlerTest, APartitionTakenAwayIsDeliveredAndCommittedBeforeItGoes) {
  using Commits = std::vector<std::pair<int32_t, int64_t>>;
  ASSERT_EQ(h->HandleEvent(Ev::Upload("a"), 10, 1), nullptr);
  ASSERT_EQ(h->HandleEvent(Ev::Upload("b"), 20, 2), nullptr);
  ASSERT_EQ(h->FileBulkHandler.Len(), 2u) << "far from a full batch, long before the timer";

  // Taken away: its upsert goes out now, and its position is committed before it goes.
  h->ReleasePartitions({1}, false);
  EXPECT_TRUE(os.GetDocument("reporting_fileinfo", "a"));
  EXPECT_EQ(committer->OtherPartitions(), (Commits{{1, 10}}));
  // Given back later, it starts anew from the position committed for it.
  ASSERT_EQ(h->HandleEvent(Ev::Upload("a2"), 11, 1), nullptr);
  EXPECT_EQ(h->Tracker(1)->Pending(), 1u);

  // Lost (the membership ended): nothing is waited for and nothing committed.
  ASSERT_EQ(h->HandleEvent(Ev::Upload("c"), 30, 2), nullptr);
  h->ReleasePartitions({2}, true);
  EXPECT_EQ(committer->OtherPartitions(), (Commits{{1, 10}}));
  EXPECT_FALSE(os.GetDocument("reporting_fileinfo", "c"));
  EXPECT_EQ(h->Tracker(2)->Pending(), 0u) << "the partition's tracker was forgotten";

  // The partitions still read commit as before, each its own position; what the lost
  // partition had queued is never sent by this instance.
  FlushBoth();
  h->CommitTracked();
  EXPECT_EQ(committer->OtherPartitions(), (Commits{{1, 10}, {1, 11}}));
  EXPECT_FALSE(os.GetDocument("reporting_fileinfo", "c"));
}

// A store that keeps refusing bulk requests while its probe still answers, and a file batcher at
// its bound of held pairs: the release's hand-off waits for room, and must give up at the
// release's deadline like everything else it waits for.
TEST_F(HandlerTest, AReleaseHeldAtTheBatchersBoundEndsAtItsDeadline) {
  ASSERT_TRUE(WaitForRest());
  os.FailBulkRequests(1000000, 429, "{}");
  auto tracker = h->Tracker(1);
  for (int64_t i = 0; i < static_cast<int64_t>(analytics::kMaxWaitingPairs); ++i) {
    analytics::OSUpsertRequest req;
    req.Index = std::string(kFileInfoIndex);
    req.ID = "f" + std::to_string(i);
    req.Doc = "{}";
    (void)h->FileBulkHandler.Add(req, tracker->Begin(i));
  }
  h->FileBulkHandler.Flush();
  ASSERT_TRUE(WaitForRest(1)) << "the batch waits to be sent again";
  // One more upsert waits for a batch of its own: the release hands it off.
  ASSERT_EQ(h->HandleEvent(Ev::Upload("late"), 5000, 1), nullptr);
  ASSERT_FALSE(h->FileBulkHandler.HasRoom());

  std::atomic<bool> released{false};
  std::jthread rebalance([&] {
    h->ReleasePartitions({1}, false);
    released = true;
  });
  // The clock moves on while the store keeps refusing; far past the deadline the release must
  // have ended (it must not wait for room that never comes).
  for (int i = 0; i < 300 && !released; ++i) {
    clock.Advance(1s);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(released) << "the release outlived its deadline by minutes";
  if (!released) committer->closing.request_stop();  // lets the release end
  rebalance.join();
  EXPECT_EQ(h->FileBulkHandler.Len(), 0u) << "the released partition's pairs left the batcher";
  EXPECT_TRUE(committer->OtherPartitions().empty());
}

// Two instances, one store: a partition moves from the first handler (its store failing through
// the hand-over, so its upsert waits to be sent again) to the second, which reads it again from
// the committed position and stores a newer state. Whatever the first still held of that
// partition must never land after it: it is fenced when the partition is released, at the
// deadline or, with the membership lost, at once.
TEST_F(HandlerTest, APartitionReleasedSendsNothingMoreAndTheNewOwnersStateStandsLast) {
  struct Case {
    const char* name;
    bool lost;
  };
  for (const Case& c : {Case{"released past the deadline", false}, Case{"lost", true}}) {
    SCOPED_TRACE(c.name);
    os.ResetStore();
    h = NewEventHandler();
    auto first = std::make_shared<RecordingCommitter>();
    h->SetMQConsumer(first);
    ASSERT_TRUE(WaitForRest());
    os.FailBulkRequests(100000, 503, "{}");
    ASSERT_EQ(h->HandleEvent(Ev::Upload("F", 5), 10, 1), nullptr);
    ASSERT_EQ(h->HandleEvent(Ev::Upload("G", 5), 11, 2), nullptr);
    h->FileBulkHandler.Flush();
    ASSERT_TRUE(WaitForRest(1)) << "the batch waits to be sent again";

    std::atomic<bool> released{false};
    std::jthread rebalance([&] {
      h->ReleasePartitions({1}, c.lost);
      released = true;
    });
    // The store keeps failing: the release gives up at its deadline.
    while (!released) {
      clock.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    rebalance.join();
    EXPECT_TRUE(first->OtherPartitions().empty()) << "nothing of partition 1 was delivered";

    // The new owner reads from the committed position and stores a newer state.
    os.ClearFaults();
    auto next = NewEventHandler();
    next->SetMQConsumer(std::make_shared<RecordingCommitter>());
    ASSERT_EQ(next->HandleEvent(Ev::Upload("F", 5), 10, 1), nullptr);
    ASSERT_EQ(next->HandleEvent(Ev::Upload("F", 6), 11, 1), nullptr);
    ASSERT_TRUE(analytics::FlushOnce(next->FileBulkHandler).ok());
    ASSERT_EQ(Doc("reporting_fileinfo", "F")["job_id"], "6");

    // The first instance's store answers again: its pauses end, its timer fires, and what it
    // still holds of partition 2 lands.
    for (int i = 0; i < 600 && !os.GetDocument("reporting_fileinfo", "G"); ++i) {
      clock.Advance(1s);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(os.GetDocument("reporting_fileinfo", "G"));
    // Idle once the clock ends whatever pause between attempts is still pending.
    bool idle = false;
    for (int i = 0; i < 600 && !idle; ++i) {
      std::stop_source looked;
      std::jthread soon([&] {
        std::this_thread::sleep_for(5ms);
        looked.request_stop();
      });
      idle = h->FileBulkHandler.WaitIdle(looked.get_token());
      if (!idle) clock.Advance(1s);
    }
    ASSERT_TRUE(idle);
    ASSERT_TRUE(analytics::FlushOnce(h->FileBulkHandler).ok());
    ASSERT_TRUE(analytics::FlushOnce(h->TierBulkHandler).ok());
    EXPECT_EQ(Doc("reporting_fileinfo", "F")["job_id"], "6") << "an older state landed last";
    EXPECT_EQ(Doc("reporting_fileinfo", "G")["job_id"], "5") << "partition 2 is still served";
    h->CommitTracked();
    for (const auto& [partition, offset] : first->OtherPartitions()) EXPECT_EQ(partition, 2);
    next.reset();
  }
}

// One chunk id moved up and down: the store holds one document for it, and every event adds one
// to it, whatever memory held when the event came (nothing dropped, an eviction or a hand-over
// between the events, the 10-minute expiry).
TEST_F(HandlerTest, AChunksCountDoesNotDependOnWhatMemoryHeld) {
  struct Case {
    const char* name;
    std::function<void(EventHandler&, clk::ManualClock&)> between;
  };
  const Case cases[] = {
      {"memory kept", [](EventHandler&, clk::ManualClock&) {}},
      {"memory forgotten", [](EventHandler& h, clk::ManualClock&) { h.PartitionAssigned(0); }},
      {"memory expired", [](EventHandler&, clk::ManualClock& c) { c.Advance(11min); }},
  };
  int64_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("c-") + c.name;
    for (const bool up : {true, true, false, true}) {
      ASSERT_EQ(Handle(Ev::Chunk(id, up), ++offset), nullptr);
      c.between(*h, clock);
    }
    EXPECT_EQ(Fields(*os.GetDocument("reporting_cache", id))["AccessCount"], "4");
  }
}

TEST_F(HandlerTest, APartitionHandedOverReadsChunkRecordsFromTheStoreAgain) {
  auto gets = [&] {
    size_t n = 0;
    for (const auto& r : os.RequestLog()) n += r.method == "GET";
    return n;
  };
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 1), nullptr);
  const size_t first = gets();
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 2), nullptr);
  EXPECT_EQ(gets(), first) << "answered from memory";
  // Another instance may have counted c1 meanwhile: memory no longer holds it.
  h->PartitionAssigned(3);
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 3), nullptr);
  EXPECT_EQ(gets(), first + 1);
  EXPECT_EQ(Fields(*os.GetDocument("reporting_cache", "c1"))["AccessCount"], "3");
}

TEST_F(HandlerTest, AChunkWaitingForTheStoreHoldsNeitherOtherChunksNorItsCommit) {
  ASSERT_TRUE(WaitForRest());
  const std::string other = "fast";
  os.FailNextRequests(1000, 503, "{}", "/reporting_cache/_doc/slow");
  ASSERT_EQ(h->HandleEvent(Ev::Chunk("slow", true), 1), nullptr);
  ASSERT_TRUE(WaitForStorePause());  // its look-up waits to be tried again
  // The message task has read on, and another chunk is stored meanwhile.
  ASSERT_EQ(h->HandleEvent(Ev::Chunk(other, true), 2), nullptr);
  for (int i = 0; i < 4000 && !os.GetDocument("reporting_cache", other); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(os.GetDocument("reporting_cache", other));
  h->CommitTracked();
  EXPECT_TRUE(committer->Offsets().empty()) << "message 1 is not done";

  os.ClearFaults();
  clock.Advance(1s);
  h->WaitChunks();
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets().back(), 2);
  EXPECT_EQ(Fields(*os.GetDocument("reporting_cache", "slow"))["AccessCount"], "1");
}

TEST_F(HandlerTest, RefusedChunkInsertLeavesMemoryWithTheStore) {
  ASSERT_EQ(Handle(Ev::Chunk("c2", true), 4), nullptr);
  // The store refuses the document itself: the event is refused for good, and memory does not
  // run ahead of what the store holds.
  os.FailNextRequests(1, 400, R"({"error":"bad","status":400})", "/reporting_cache/_doc/c2");
  ASSERT_EQ(Handle(Ev::Chunk("c2", true), 5), nullptr);
  EXPECT_EQ(logs.CountContaining("error", "***Reporting*** : Chunk cache Insert Error : "), 1);
  EXPECT_EQ(logs.CountContaining("error",
                                 "Failed to process chunk event with offset 5 : {c2 o1 3 t3 b3 "
                                 "4096 1 true 2024-03-05 17:08:09}\n"),
            1);
  EXPECT_EQ(Fields(*os.GetDocument("reporting_cache", "c2"))["AccessCount"], "1");
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets().back(), 5) << "refused for good: passed";
  EXPECT_EQ(logs.CountContaining("error", "error in topic ReportingEvents handler\n"), 1);

  ASSERT_EQ(Handle(Ev::Chunk("c2", true), 6), nullptr);
  EXPECT_EQ(Fields(*os.GetDocument("reporting_cache", "c2"))["AccessCount"], "2");
}

TEST_F(HandlerTest, ChunkEventsReadAgainAreCountedOnce) {
  auto count = [&] { return Fields(*os.GetDocument("reporting_cache", "c1"))["AccessCount"]; };
  auto requests = [&] { return os.RequestLog().size(); };
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 10), nullptr);
  ASSERT_EQ(count(), "1");

  // Read again by the same consumer: memory knows the version, nothing is sent.
  os.ClearRequestLog();
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 10), nullptr);
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(requests(), 0u);

  // A new consumer reads 10 and 11 again once memory has expired: the stored version tells.
  auto next = std::make_shared<RecordingCommitter>();
  h->SetMQConsumer(next);
  clock.Advance(11min);
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 10), nullptr);
  EXPECT_EQ(count(), "1");
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 11), nullptr);
  EXPECT_EQ(count(), "2");

  // Another writer stored a later version meanwhile: memory is behind, the write answers 409,
  // nothing is counted, and the next event reads the stored record.
  const uint64_t later = (uint64_t{1} << kVersionOffsetBits) | 51;
  const std::string seeded = R"({"ChunkInfo":{"chunkid":"c1"},"AccessCount":7,"Type":"chunkUp"})";
  ASSERT_EQ(os.Store()
                .Handle(standin::Call{"PUT",
                                      "/reporting_cache/_doc/c1?version=" + std::to_string(later) +
                                          "&version_type=external",
                                      std::string_view("application/json"), seeded})
                .status,
            200);
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 12), nullptr);
  EXPECT_EQ(count(), "7");
  EXPECT_EQ(logs.CountContaining("error", "Chunk cache Insert Error"), 0);
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 51), nullptr);
  EXPECT_EQ(count(), "8");

  // The topic was made again and offsets start low: a raised generation writes above it all.
  next = std::make_shared<RecordingCommitter>();
  h->SetMQConsumer(next);
  h->SetVersionGeneration(2);
  ASSERT_EQ(Handle(Ev::Chunk("c1", true), 0), nullptr);
  EXPECT_EQ(count(), "9");
  bool versioned = false;
  for (const auto& r : os.RequestLog()) {
    versioned = versioned || r.target == "/reporting_cache/_doc/c1?version=" +
                                             std::to_string((uint64_t{2} << 40) | 1) +
                                             "&version_type=external";
  }
  EXPECT_TRUE(versioned);
  h->CommitTracked();
  EXPECT_EQ(next->Offsets().back(), 0);
}

TEST_F(HandlerTest, AChunkWriteGivenUpAtASwitchIsNotCountedTwice) {
  auto count = [&] { return Fields(*os.GetDocument("reporting_cache", "c3"))["AccessCount"]; };
  ASSERT_EQ(Handle(Ev::Chunk("c3", true), 1), nullptr);
  ASSERT_TRUE(WaitForRest());
  os.FailNextRequests(1000, 503, "{}", "/reporting_cache/_doc/c3");
  ASSERT_EQ(h->HandleEvent(Ev::Chunk("c3", true), 2), nullptr);
  ASSERT_TRUE(WaitForStorePause());   // the write waits to be tried again
  committer->closing.request_stop();  // the consumer switches
  h->WaitChunks();
  os.ClearFaults();
  EXPECT_EQ(count(), "1");
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{1}) << "2 was given up: never passed";

  // The next consumer reads message 2 again: it is counted once.
  h->SetMQConsumer(std::make_shared<RecordingCommitter>());
  ASSERT_EQ(Handle(Ev::Chunk("c3", true), 2), nullptr);
  EXPECT_EQ(count(), "2");
}

TEST_F(HandlerTest, ACommitNotTakenIsNotReportedAsDone) {
  class Closed : public RecordingCommitter {
   public:
    bool CommitOffset(int64_t) override { return false; }
  };
  h->SetMQConsumer(std::make_shared<Closed>());
  ASSERT_EQ(Handle(Ev::Chunk("c4", true), 3), nullptr);
  h->CommitTracked();
  EXPECT_EQ(logs.CountContaining("info", "committed succesfully"), 0);
  h->SetMQConsumer(committer);
  ASSERT_EQ(Handle(Ev::Chunk("c4", true), 4), nullptr);
  h->CommitTracked();
  EXPECT_TRUE(logs.Has("info", "Offset : 4 committed succesfully"));
}

TEST_F(HandlerTest, ChunkStepsWithoutAnAnswerWaitAndCountOnce) {
  auto stored = [&](const char* id) {
    return Fields(os.GetDocument("reporting_cache", id).value_or("{}"))["AccessCount"];
  };
  // A chunk whose record lies in the store with a count of 5, out of memory.
  ASSERT_EQ(Handle(Ev::Chunk("c9", true), 1), nullptr);
  const std::string seeded = R"({"ChunkInfo":{"chunkid":"c9"},"AccessCount":5,"Type":"chunkUp"})";
  ASSERT_EQ(os.Store()
                    .Handle(standin::Call{"PUT",
                                          "/reporting_cache/_doc/c9?version_type=external_gte&"
                                          "version=" +
                                              std::to_string((uint64_t{1} << 40) | 2),
                                          std::string_view("application/json"), seeded})
                    .status /
                100,
            2);
  clock.Advance(11min);
  struct Case {
    const char* name;
    int status;
    const char* want;
  } cases[] = {{"lookup answered 503", 503, "6"},
               {"lookup answered 429", 429, "7"},
               {"lookup answered 403 by a proxy", 403, "8"},
               {"lookup answered 401", 401, "9"}};
  int64_t offset = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(11min);  // out of memory again
    os.FailNextRequests(1, c.status, "{}", "/reporting_cache/_doc/c9");
    std::promise<errors::Error> done;
    std::jthread message([&] { done.set_value(Handle(Ev::Chunk("c9", true), ++offset)); });
    ASSERT_TRUE(os.WaitForRequests(1, 20s));
    ASSERT_TRUE(WaitForStorePause());
    clock.Advance(1s);
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fut.get(), nullptr);
    EXPECT_EQ(stored("c9"), c.want) << "the stored count continues";
    os.ClearRequestLog();
  }
  // The write of a chunk known in memory is turned away once: written on the next attempt.
  os.FailNextRequests(1, 503, "{}", "/reporting_cache/_doc/c9");
  std::promise<errors::Error> done;
  std::jthread message([&] { done.set_value(Handle(Ev::Chunk("c9", true), ++offset)); });
  ASSERT_TRUE(WaitForStorePause());
  clock.Advance(1s);
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), nullptr);
  EXPECT_EQ(stored("c9"), "10");
  EXPECT_EQ(
      logs.CountContaining("error", "***Varnix***: Chunk cache look-up failed, trying again in 1s"),
      4);
  // The failed write is logged with the insert error line, then the retry notice.
  EXPECT_EQ(logs.CountContaining("error", "***Reporting*** : Chunk cache Insert Error : "), 1);
  EXPECT_EQ(
      logs.CountContaining("error", "***Varnix***: Chunk cache write failed, trying again in 1s"),
      1);
}

// ---------------------------------------------------------------------------------------------
// Parent paths

TEST_F(HandlerTest, FullPaths) {
  struct Step {
    std::string id, parent, name;
    bool isFile;
    const char* want;  // the file's stored "fullpath", or nullptr for no key
  };
  const Step steps[] = {
      {"F1", "root", "b.txt", true, "b.txt"},
      {"F2", "root", "/x//y.txt", true, "/x/y.txt"},
      {"D1", "root", "a", false, nullptr},
      {"F3", "D1", "b.txt", true, "a/b.txt"},
      {"F4", "D1", "x/../y", true, "a/y"},
      {"D2", "D1", "sub/", false, nullptr},
      {"F5", "D2", "c", true, "a/sub/c"},
      {"F6", "root", "", true, nullptr},
      {"F7", "unknown", "", true, nullptr},
      {"F8", "unknown", "z", true, "z"},
      // No parent id at all: a parent that cannot be found, not an error.
      {"F9", "", "n//m.txt", true, "n/m.txt"},
      {"D3", "", "top", false, nullptr},
  };
  int64_t offset = 0;
  for (const auto& s : steps)
    ASSERT_EQ(Handle(Ev::Meta(s.id, s.parent, s.name, s.isFile), ++offset), nullptr);
  FlushBoth();
  for (const auto& s : steps) {
    if (!s.isFile) continue;
    auto doc = Doc("reporting_fileinfo", s.id);
    ASSERT_TRUE(os.GetDocument("reporting_fileinfo", s.id)) << s.id;
    if (s.want == nullptr) {
      EXPECT_TRUE(doc.empty()) << s.id << " stored " << *os.GetDocument("reporting_fileinfo", s.id);
    } else {
      EXPECT_EQ(doc, (FieldMap{{"fullpath", "\"" + std::string(s.want) + "\""}})) << s.id;
    }
  }
  EXPECT_EQ(Doc("reporting_cache", "D2"),
            (FieldMap{{"FullPath", "\"a/sub\""}, {"Type", "\"parent\""}}));
  EXPECT_EQ(Doc("reporting_cache", "D3"),
            (FieldMap{{"FullPath", "\"top\""}, {"Type", "\"parent\""}}));
  EXPECT_TRUE(logs.Has("error", "couldn't find parent's fullpath with fileid : "));
  EXPECT_TRUE(logs.Has("error", "Error Performing ES Query : " +
                                    analytics::UnsuccessfulStatusCodeError(404).Error() +
                                    "\nunknown's parentid not found"));

  // The directory upserts ask for no returned keys.
  bool seen = false;
  for (const auto& r : os.RequestLog()) {
    if (r.path != "/_bulk") continue;
    seen = seen || r.body.find(
                       "\n{\"doc\" : {\"FullPath\":\"a\",\"Type\":\"parent\"},"
                       "\"doc_as_upsert\" : true}\n") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

TEST_F(HandlerTest, AParentLookUpWithoutAnAnswerIsTriedAgainNotTakenAsUnknown) {
  ASSERT_EQ(Handle(Ev::Meta("D1", "root", "a", false), 1), nullptr);
  FlushBoth();
  clock.Advance(31min);  // the directory's path is only in the store now
  for (const int status : {403, 503}) {
    SCOPED_TRACE(status);
    clock.Advance(31min);
    os.FailNextRequests(1, status, "{}", "/reporting_cache/_doc/D1");
    std::promise<errors::Error> done;
    std::jthread message([&] {
      done.set_value(Handle(Ev::Meta("F" + std::to_string(status), "D1", "b", true), 2));
    });
    ASSERT_TRUE(os.WaitForRequests(1, 20s));
    ASSERT_TRUE(WaitForRest(1));  // the look-up waits on the store's loop to be tried again
    clock.Advance(1s);
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fut.get(), nullptr);
    FlushBoth();
    EXPECT_EQ(Doc("reporting_fileinfo", "F" + std::to_string(status))["fullpath"], "\"a/b\"");
    os.ClearRequestLog();
  }
}

// A parent path the store answers late travels on the store's loop: the message task reads on,
// the entries below a directory waiting for its own path get that path, later updates of the
// same documents land after it, and nothing is committed past the message until its upsert is.
TEST_F(HandlerTest, AParentLookUpTravelsOnTheLoopAndKeepsItsPlace) {
  ASSERT_EQ(Handle(Ev::Meta("D1", "root", "a", false), 1), nullptr);
  FlushBoth();
  h->CommitTracked();
  clock.Advance(31min);  // the directory's path is only in the store now
  ASSERT_TRUE(WaitForRest());
  os.FailNextRequests(1, 503, "{}", "/reporting_cache/_doc/D1");
  // None of these waits: the first look-up pauses on the loop before its next attempt.
  ASSERT_EQ(h->HandleEvent(Ev::Meta("D2", "D1", "sub", false), 2), nullptr);
  ASSERT_EQ(h->HandleEvent(Ev::Meta("F1", "D2", "c", true), 3), nullptr);
  ASSERT_EQ(h->HandleEvent(Ev::Meta("F1", "root", "renamed", true), 4), nullptr);
  ASSERT_EQ(h->HandleEvent(Ev::Meta("D2", "root", "moved", false), 5), nullptr);
  ASSERT_EQ(h->HandleEvent(Ev::Meta("F3", "D2", "d", true), 6), nullptr);
  ASSERT_TRUE(WaitForStorePause());
  EXPECT_EQ(h->ParentLookUps(), 2u) << "D2's own, and F1's waiting for it";
  bool labelled = false;
  for (const auto& m : h->Pending().messages) {
    for (const auto& holder : m.holders)
      labelled |= m.offset == 2 && holder.holder == "parent look-up";
  }
  EXPECT_TRUE(labelled);

  // What waits behind the directory's slot is not sent ahead of it.
  ASSERT_TRUE(analytics::FlushOnce(h->FileBulkHandler).ok());
  EXPECT_FALSE(os.GetDocument("reporting_fileinfo", "F1"));
  EXPECT_FALSE(os.GetDocument("reporting_fileinfo", "F3"));
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{1});

  clock.Advance(1s);
  FlushBoth();
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"), (FieldMap{{"fullpath", "\"renamed\""}}));
  EXPECT_EQ(Doc("reporting_fileinfo", "F3"), (FieldMap{{"fullpath", "\"moved/d\""}}));
  EXPECT_EQ(Doc("reporting_cache", "D2"),
            (FieldMap{{"FullPath", "\"moved\""}, {"Type", "\"parent\""}}));
  // The earlier states went out first, in their messages' order.
  std::string sent;
  for (const auto& r : os.RequestLog()) {
    if (r.path == "/_bulk") sent += r.body;
  }
  const auto at = [&](const std::string& text) { return sent.find(text); };
  ASSERT_NE(at(R"({"fullpath":"a/sub/c"})"), std::string::npos);
  EXPECT_LT(at(R"({"FullPath":"a/sub","Type":"parent"})"), at(R"({"fullpath":"a/sub/c"})"));
  EXPECT_LT(at(R"({"fullpath":"a/sub/c"})"), at(R"({"fullpath":"renamed"})"));
  EXPECT_LT(at(R"({"fullpath":"renamed"})"), at(R"({"FullPath":"moved","Type":"parent"})"));
  h->CommitTracked();
  EXPECT_EQ(committer->Offsets().back(), 6);
}

// A directory's path fetched from the store for an earlier message does not replace the newer
// path a later event of that directory recorded in memory while the fetch travelled.
TEST_F(HandlerTest, AFetchedParentPathDoesNotReplaceANewerOne) {
  ASSERT_EQ(Handle(Ev::Meta("D1", "root", "old", false), 1), nullptr);
  FlushBoth();
  clock.Advance(31min);  // the directory's path is only in the store now
  ASSERT_TRUE(WaitForRest());
  os.FailNextRequests(1, 503, "{}", "/reporting_cache/_doc/D1");
  ASSERT_EQ(h->HandleEvent(Ev::Meta("F1", "D1", "x", true), 2), nullptr);
  ASSERT_TRUE(WaitForStorePause());
  ASSERT_EQ(h->HandleEvent(Ev::Meta("D1", "root", "new", false), 3), nullptr);
  clock.Advance(1s);
  ASSERT_TRUE(h->WaitParentLookUps());
  ASSERT_EQ(Handle(Ev::Meta("F2", "D1", "y", true), 4), nullptr);
  FlushBoth();
  EXPECT_EQ(Doc("reporting_fileinfo", "F1"), (FieldMap{{"fullpath", "\"old/x\""}}));
  EXPECT_EQ(Doc("reporting_fileinfo", "F2"), (FieldMap{{"fullpath", "\"new/y\""}}));
}

TEST_F(HandlerTest, AParentLookUpGivenUpAtCloseLeavesItsMessageUncommitted) {
  ASSERT_TRUE(WaitForRest());
  os.FailNextRequests(1000, 503, "{}", "/reporting_cache");
  ASSERT_EQ(h->HandleEvent(Ev::Meta("F1", "D9", "x", true), 1), nullptr);
  ASSERT_TRUE(WaitForStorePause());
  ASSERT_EQ(h->HandleEvent(Ev::Job(42, "Running", 1), 2), nullptr);
  committer->closing.request_stop();
  ASSERT_TRUE(h->WaitParentLookUps());
  EXPECT_EQ(logs.CountContaining("error", "Failed to process Metadata event with Offset 1: "), 1);
  EXPECT_EQ(logs.CountContaining("error", "error in topic ReportingEvents handler\n"), 1);
  os.ClearFaults();
  ASSERT_TRUE(analytics::FlushOnce(h->FileBulkHandler).ok());
  EXPECT_FALSE(os.GetDocument("reporting_fileinfo", "F1"));
  EXPECT_TRUE(os.GetDocument("reporting_jobinfo", "42"));
  h->CommitTracked();
  EXPECT_TRUE(committer->Offsets().empty()) << "1 was given up: never passed";
}

// ---------------------------------------------------------------------------------------------
// Job runs

TEST_F(HandlerTest, JobRuns) {
  ASSERT_EQ(Handle(Ev::Job(42, "Running", 1), 1), nullptr);
  ASSERT_EQ(Handle(Ev::Job(42, "Completed", 9), 2), nullptr);
  ASSERT_EQ(Handle(R"({"ID":0,"Status":"x"})", 3), nullptr);
  FlushBoth();
  EXPECT_EQ(os.GetDocument("reporting_jobinfo", "42"),
            "{\"ID\":42,\"Instance\":1,\"ClTierID\":2,\"StartTime\":\"2024-03-05T17:08:09Z\","
            "\"EndTime\":\"0001-01-01T00:00:00Z\",\"Status\":\"Completed\",\"ErrorDetails\":\"\","
            "\"TriggerSource\":\"\",\"StopSource\":\"\",\"FilesMigrated\":9,\"DataSize\":0,"
            "\"FilesDeleted\":0,\"DataSizeDeleted\":0,\"LastUpdateTime\":\"0001-01-01T00:00:00Z\","
            "\"EstimatedSpace\":0,\"EstimateForRecall\":0,\"PolicyID\":4}");
  ASSERT_TRUE(os.GetDocument("reporting_jobinfo", "0"));
  EXPECT_EQ(Doc("reporting_jobinfo", "0")["Status"], "\"x\"");
  EXPECT_EQ(os.DocumentCount("reporting_jobinfo"), 2u);
}

}  // namespace
}  // namespace varnix::data
