// The response processors of both batchers and the tier updates.
#include <gtest/gtest.h>

#include "reporting/varnix/data/processor.h"
#include "reporting/varnix/data/testing/handler_fixture.h"

namespace varnix::data {
namespace {

using logging::Sprintf;

constexpr const char* kConflict =
    R"j({"type":"version_conflict_engine_exception","reason":"[c]: version conflict, document )j"
    R"j(already exists (current version [1])","index":"reporting_cache","shard":"0",)j"
    R"j("index_uuid":"u"})j";
constexpr const char* kConflictText =
    "ES Bulk Send Failed  : {RootCause:[] Type:version_conflict_engine_exception Reason:[c]: "
    "version conflict, document already exists (current version [1])} ";

std::string UpdateItem(const std::string& index, const std::string& id, const std::string& result,
                       const std::string& get) {
  std::string item = R"({"update":{"_index":")" + index + R"(","_id":")" + id +
                     R"(","_version":2,"result":")" + result +
                     R"(","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":1,)"
                     R"("_primary_term":1)";
  if (!get.empty()) item += R"(,"get":)" + get;
  return item + R"(,"status":200}})";
}
std::string Found(const std::string& source) {
  return R"({"_seq_no":1,"_primary_term":1,"found":true,"_source":)" + source + "}";
}

// A tier update as queued: the document it names, the condition it is written on ("S/T") and
// its document line.
using TierUpdate = std::tuple<std::string, std::string, std::string>;

class ResponseTest : public HandlerTest {
 protected:
  std::vector<std::string> Process(bool tierUpdate, const std::string& answer) {
    analytics::OSBulkResponse resp;
    EXPECT_EQ(analytics::DecodeOSBulkResponse(answer, resp), nullptr) << answer;
    const analytics::Outcome out = h->ProcessBlukResponse(tierUpdate)(resp, {});
    // Nothing failed: done; else refused, naming one failure per line.
    if (out.ok()) return {};
    EXPECT_TRUE(out.refused());
    EXPECT_FALSE(out.text().empty()) << "a refusal always names a failure";
    std::vector<std::string> texts;
    for (size_t at = 0; at <= out.text().size();) {
      const size_t end = std::min(out.text().find('\n', at), out.text().size());
      texts.push_back(out.text().substr(at, end - at));
      at = end + 1;
    }
    return texts;
  }
  // The queued tier updates; the queue is emptied.
  std::vector<TierUpdate> TakeTierUpdates() {
    std::vector<TierUpdate> out;
    const std::string body = h->TierBulkHandler.Body();
    size_t at = 0;
    while (at < body.size()) {
      const size_t actionEnd = body.find('\n', at);
      const size_t docEnd = body.find('\n', actionEnd + 1);
      auto action = Fields(Fields(body.substr(at, actionEnd - at))["update"]);
      const std::string id = action.at("_id");
      out.emplace_back(id.substr(1, id.size() - 2),
                       action["if_seq_no"] + "/" + action["if_primary_term"],
                       body.substr(actionEnd + 1, docEnd - actionEnd - 1));
      EXPECT_EQ(action.at("_index"), "\"reporting_fileinfo\"");
      EXPECT_EQ(action.size(), 4u) << "no retries: " << body.substr(at, actionEnd - at);
      at = docEnd + 1;
    }
    return out;
  }
  static std::string TierDocLine(const std::string& doc) {
    return "{\"doc\" : " + doc +
           ", \"_source\" : {\"includes\" : " + std::string(events::FileInfoSourceIncludes) + "}}";
  }
  // Stores a per-file document as it is (any earlier one replaced) and tells where it stands.
  analytics::SeqNoTerm Store(const std::string& id, const std::string& source) {
    const std::string target = "/reporting_fileinfo/_doc/" + id;
    const standin::Reply reply =
        os.Store().Handle(standin::Call{"PUT", target, "application/json", source});
    EXPECT_LT(reply.status, 300) << reply.body;
    auto fields = Fields(reply.body);
    return analytics::SeqNoTerm{std::stoll(fields["_seq_no"]), std::stoll(fields["_primary_term"])};
  }
  // Merges `doc` into a stored per-file document, as an upsert of the file batcher would.
  analytics::SeqNoTerm Merge(const std::string& id, const std::string& doc) {
    const std::string target = "/reporting_fileinfo/_update/" + id;
    const standin::Reply reply = os.Store().Handle(
        standin::Call{"POST", target, "application/json", R"({"doc":)" + doc + "}"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto fields = Fields(reply.body);
    return analytics::SeqNoTerm{std::stoll(fields["_seq_no"]), std::stoll(fields["_primary_term"])};
  }
  // The reads of one per-file document the stand-in was asked for.
  size_t Reads(const std::string& id) {
    size_t n = 0;
    for (const auto& r : os.RequestLog()) {
      n += r.method == "GET" && r.path == "/reporting_fileinfo/_doc/" + id;
    }
    return n;
  }
};

TEST_F(ResponseTest, CollectedProblems) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> want;
    // The tier batcher's own updates are written on a condition: a conflict there means the
    // document changed since, and the update is decided again (see below).
    bool fileOnly = false;
  };
  const Case cases[] = {
      {"errors false: an item's error is not reported, the item is read as a success",
       R"({"took":1,"errors":false,"items":[{"update":{"_index":"reporting_fileinfo","_id":"f1",)"
       R"("status":409,"error":)" +
           std::string(kConflict) + "}}]}",
       {" ES File f1 not found"}},
      {"errors true: a create error and a noop update",
       R"({"took":1,"errors":true,"items":[{"create":{"_index":"reporting_cache","_id":"c",)"
       R"("status":409,"error":)" +
           std::string(kConflict) + "}}," +
           UpdateItem("reporting_fileinfo", "f2", "noop", Found(R"({"fileid":"f2"})")) + "]}",
       {kConflictText}},
      {"errors true: an update error",
       R"({"errors":true,"items":[{"update":{"_index":"reporting_fileinfo","_id":"f1",)"
       R"("status":409,"error":)" +
           std::string(kConflict) + "}}]}",
       {kConflictText},
       true},
      {"errors true: a create without error is passed over",
       R"({"errors":true,"items":[{"create":{"_index":"reporting_cache","_id":"c","result":"created","status":201}}]})",
       {}},
      {"missing get",
       R"({"errors":false,"items":[)" + UpdateItem("reporting_fileinfo", "f3", "updated", "") +
           "]}",
       {" ES File f3 not found"}},
      {"get not found",
       R"({"errors":false,"items":[)" +
           UpdateItem("reporting_fileinfo", "f4", "updated", R"({"found":false})") + "]}",
       {" ES File f4 not found"}},
      {"other indices are passed over",
       R"({"errors":false,"items":[)" + UpdateItem("reporting_jobinfo", "42", "updated", "") + "," +
           UpdateItem("reporting_cache", "d1", "created", "") + "]}",
       {}},
      {"an update part with neither error nor index",
       R"({"errors":true,"items":[{"update":{}}]})",
       {}},
      {"neither part, and a missing get: two problems",
       R"({"errors":false,"items":[{"index":{"_index":"x","_id":"1"}},)" +
           UpdateItem("reporting_fileinfo", "f5", "created", "") + "]}",
       {"Unkown nil Response from Bulk request", " ES File f5 not found"}},
  };
  for (const bool tierUpdate : {true, false}) {
    for (const auto& c : cases) {
      if (c.fileOnly && !tierUpdate) continue;
      SCOPED_TRACE(c.name);
      logs.Clear();
      EXPECT_EQ(Process(tierUpdate, c.answer), c.want);
      for (const auto& text : c.want) {
        if (text == kConflictText || text.rfind("Unkown", 0) == 0) {
          EXPECT_TRUE(logs.Has("error", "***Varnix***: " + text));
        } else {
          EXPECT_TRUE(logs.Has("error", "***Varnix***:" + text));
        }
      }
      EXPECT_EQ(h->TierBulkHandler.Len(), 0u);
      if (c.answer.find("noop") != std::string::npos) {
        EXPECT_TRUE(logs.Has("info", "***Varnix***: ES FileInfo f2 already processed"));
      }
    }
  }

  analytics::OSBulkResponse two;
  ASSERT_EQ(analytics::DecodeOSBulkResponse(
                std::string(R"({"errors":false,"items":[{},)") +
                    UpdateItem("reporting_fileinfo", "f5", "created", "") + "]}",
                two),
            nullptr);
  EXPECT_EQ(h->ProcessBlukResponse(true)(two, {}).text(),
            "Unkown nil Response from Bulk request\n ES File f5 not found");
}

TEST_F(ResponseTest, TierUpdatesFromReturnedDocuments) {
  const std::string answer =
      R"({"errors":false,"items":[)" +
      // Rule 1: uploaded, recalled, no path yet.
      UpdateItem(
          "reporting_fileinfo", "r1", "updated",
          Found(R"({"fileid":"r1","uptimestamp":1,"size":2,"tierid":3,"downtimestamp":4})")) +
      "," +
      // Rule 2: complete and still marked partial.
      UpdateItem("reporting_fileinfo", "r2", "updated",
                 Found(R"({"fileid":"r2","uptimestamp":1,"size":2,"tierid":3,"fullpath":"p",)"
                       R"("up_progress":true})")) +
      "," +
      // Rule 3: complete, deleted by job 7, uploaded by job 5.
      UpdateItem("reporting_fileinfo", "r3", "created",
                 Found(R"({"fileid":"r3","uptimestamp":1,"size":2,"tierid":3,"fullpath":"p",)"
                       R"("isdelete":true,"job_id":5,"down_job_id":7})")) +
      "," +
      // Rule 3's negative: the same job deleted it.
      UpdateItem("reporting_fileinfo", "n3", "updated",
                 Found(R"({"fileid":"n3","uptimestamp":1,"size":2,"tierid":3,"fullpath":"p",)"
                       R"("isdelete":true,"job_id":7,"down_job_id":7})")) +
      "," +
      // Rule 1 on a document without "fileid": addressed by the item's "_id".
      UpdateItem("reporting_fileinfo", "nofileid", "updated",
                 Found(R"({"fullpath":"a/b","isdelete":true,"downtimestamp":9})")) +
      "," +
      // A replayed upsert answers noop: the correction its document calls for may never have
      // been delivered, so it is queued again (rule 2 here).
      UpdateItem("reporting_fileinfo", "replayed", "noop",
                 Found(R"({"fileid":"replayed","uptimestamp":1,"size":2,"tierid":3,)"
                       R"("fullpath":"p","up_progress":true})")) +
      "," +
      // A noop whose document needs nothing more: no correction.
      UpdateItem("reporting_fileinfo", "settled", "noop",
                 Found(R"({"fileid":"settled","uptimestamp":1,"size":2,"tierid":3,)"
                       R"("fullpath":"p"})")) +
      "," +
      // A value that does not decode: reported, and the rest of the document still used.
      UpdateItem("reporting_fileinfo", "bad", "updated",
                 Found(R"({"fileid":"bad","size":"big","fullpath":"p","isdelete":true})")) +
      "]}";

  // The tier batcher's own processor never makes tier updates.
  EXPECT_TRUE(Process(false, answer).empty());
  EXPECT_EQ(h->TierBulkHandler.Len(), 0u);
  EXPECT_EQ(logs.CountContaining("error", ""), 0);

  const auto texts = Process(true, answer);
  ASSERT_EQ(texts.size(), 1u);
  events::OsFileObj probe;
  EXPECT_EQ(texts[0],
            errors::Text(events::DecodeOsFileObj(
                R"({"fileid":"bad","size":"big","fullpath":"p","isdelete":true})", probe)));
  EXPECT_TRUE(logs.Has("error",
                       "***Varnix***: Unable to Unmarshal source from Response: "
                       R"({"fileid":"bad","size":"big","fullpath":"p","isdelete":true})"));
  // Each is written on the condition of the document the answer showed.
  const std::vector<TierUpdate> want = {
      {"r1", "1/1", TierDocLine(R"({"up_progress":true})")},
      {"r2", "1/1", TierDocLine(R"({"up_progress":false})")},
      {"r3", "1/1", TierDocLine(R"({"isdelete":false})")},
      {"nofileid", "1/1", TierDocLine(R"({"up_progress":true})")},
      {"replayed", "1/1", TierDocLine(R"({"up_progress":false})")},
      {"bad", "1/1", TierDocLine(R"({"up_progress":true})")},
  };
  EXPECT_EQ(TakeTierUpdates(), want);
  EXPECT_TRUE(logs.Has("info", "***Varnix***: ES FileInfo replayed already processed"));
}

TEST_F(ResponseTest, UpdateTierInfoAddressing) {
  events::OsFileObj doc;
  doc.FileID = "own";
  doc.FullPath = "p";
  doc.DownTimestamp = 3;
  const analytics::SeqNoTerm at{7, 2};
  ASSERT_EQ(h->updateTierInfo(doc, "item", at), nullptr);
  doc.FileID.clear();
  ASSERT_EQ(h->updateTierInfo(doc, "item", at), nullptr);
  EXPECT_NE(h->updateTierInfo(doc, "", at), nullptr) << "no id at all: nothing can be addressed";
  events::OsFileObj nothing;
  EXPECT_EQ(h->updateTierInfo(nothing, "", at), nullptr) << "no rule applies: nothing to address";
  const std::vector<TierUpdate> want = {
      {"own", "7/2", TierDocLine(R"({"up_progress":true})")},
      {"item", "7/2", TierDocLine(R"({"up_progress":true})")},
  };
  EXPECT_EQ(TakeTierUpdates(), want);
}

TEST_F(ResponseTest, TierBatcherFlushesAtSize) {
  struct Case {
    const char* name;
    events::OsFileObj doc;
    const char* flushError;
  };
  events::OsFileObj rule1;
  rule1.FullPath = "p";
  rule1.IsDelete = true;
  events::OsFileObj rule2 = rule1;
  rule2.IsDelete = false;
  rule2.UpTimestamp = 1;
  rule2.Size = 2;
  rule2.TierID = 3;
  rule2.PartialUpload = true;
  events::OsFileObj rule3 = rule2;
  rule3.PartialUpload = false;
  rule3.IsDelete = true;
  rule3.JobID = 1;
  rule3.DownloadJobID = 2;
  const Case cases[] = {
      {"rule 1", rule1, "***Varnix***: Error sending bulk request to opensearch : %s "},
      {"rule 2", rule2, "***Varnix***: Error sending bulk request to opensearch : %s "},
      {"rule 3", rule3, "***Varnix***: Error sending bulk request to open search : %s "},
  };
  for (const bool fail : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fail ? " failing" : ""));
      logs.Clear();
      os.ClearRequestLog();
      for (int i = 0; i < 29; ++i) {
        const std::string id = "t" + std::to_string(i);
        ASSERT_EQ(h->updateTierInfo(rule1, id, Store(id, "{}")), nullptr);
      }
      EXPECT_EQ(BulkRequests(), 0u);
      // Refused with 400 every time: split down to single updates, each refused for good
      // (30 + 29 requests).
      if (fail) os.FailNextRequests(1000, 400, R"({"error":"bad","status":400})", "/_bulk");
      // The thirtieth update hands the batch to the tier batcher's sender.
      ASSERT_EQ(h->updateTierInfo(c.doc, "last", Store("last", "{}")), nullptr);
      Settle();
      os.ClearFaults();
      EXPECT_EQ(BulkRequests(), fail ? 59u : 1u);
      EXPECT_EQ(h->TierBulkHandler.Len(), 0u);
      if (!fail) {
        EXPECT_EQ(os.GetDocument("reporting_fileinfo", "last"),
                  TierUpdateDoc(ChooseTierRule(c.doc)));
        continue;
      }
      // Refused for good: logged with the line of the update that filled the batch.
      const std::string format = c.flushError;
      EXPECT_EQ(logs.CountContaining("error", format.substr(0, format.find("%s"))), 1);
    }
  }
  EXPECT_TRUE(committer->Offsets().empty()) << "tier updates belong to no message";
}

TEST_F(ResponseTest, FailedTierBatchIsLoggedBesideTheFileAnswer) {
  events::OsFileObj rule1;
  rule1.FullPath = "p";
  rule1.IsDelete = true;
  for (int i = 0; i < 29; ++i) {
    ASSERT_EQ(h->updateTierInfo(rule1, "t" + std::to_string(i), analytics::SeqNoTerm{0, 1}),
              nullptr);
  }
  os.FailNextRequests(1000, 400, R"({"error":"bad","status":400})", "/_bulk");
  // The file answer's correction fills the tier batch, which goes out from the tier batcher's
  // own task: the file answer itself is checked without waiting for it.
  const auto texts =
      Process(true, R"({"errors":false,"items":[)" +
                        UpdateItem("reporting_fileinfo", "f9", "updated",
                                   Found(R"({"fileid":"f9","fullpath":"p","downtimestamp":4})")) +
                        "]}");
  EXPECT_TRUE(texts.empty());
  Settle();
  EXPECT_EQ(
      logs.CountContaining("error", "***Varnix***: Error sending bulk request to opensearch : "),
      1);
  EXPECT_EQ(h->TierBulkHandler.Len(), 0u) << "refused for good, not sent again";
}

// A tier update is written on the condition of the document it was decided from. When a later
// write landed first, the store refuses it (409) and the document as it then stands decides
// again: the update is dropped, sent again on the new condition, or replaced by the one the new
// state calls for. Its message stays pending until the update is delivered or dropped.
TEST_F(ResponseTest, OutdatedTierUpdatesAreDecidedAgain) {
  const std::string uploaded = R"("uptimestamp":1,"size":2,"tierid":3)";
  struct Case {
    const char* name;
    std::string decidedFrom;           // the stored document, beside its "fileid"
    std::string laterWrite;            // merged into it before the update arrives
    std::string sentAgain;             // the update decided again; empty: none
    std::string isdelete, upProgress;  // in the end; empty: absent
  };
  const Case cases[] = {
      {"the later write ends the call",
       uploaded + R"(,"fullpath":"p","isdelete":true,"job_id":5,"down_job_id":7)",
       R"({"job_id":7})", "", "true", ""},
      {"the later write keeps the call",
       uploaded + R"(,"fullpath":"p","isdelete":true,"job_id":5,"down_job_id":7)", R"({"size":9})",
       R"({"isdelete":false})", "false", ""},
      {"the later write calls for another update",
       R"("fullpath":"p","isdelete":true,"down_job_id":7)", "{" + uploaded + R"(,"job_id":5})",
       R"({"isdelete":false})", "false", ""},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(n);
    offsets::Tracker tracker;
    int refused = 0;
    tracker.SetRefusalHook([&refused](int64_t) { ++refused; });

    const std::string source = R"({"fileid":")" + id + "\"," + c.decidedFrom + "}";
    events::OsFileObj doc;
    ASSERT_EQ(events::DecodeOsFileObj(source, doc), nullptr);
    ASSERT_EQ(h->updateTierInfo(doc, id, Store(id, source), tracker.Begin(1)), nullptr);
    const analytics::SeqNoTerm later = Merge(id, c.laterWrite);

    logs.Clear();
    os.ClearRequestLog();
    ASSERT_TRUE(analytics::FlushOnce(h->TierBulkHandler).ok());
    Settle();
    EXPECT_TRUE(logs.Has("info", "***Varnix***: ES FileInfo " + id +
                                     " changed before its tier update, deciding again"));
    EXPECT_EQ(Reads(id), 1u);
    if (!c.sentAgain.empty()) {
      ASSERT_EQ(h->TierBulkHandler.Len(), 1u);
      EXPECT_EQ(tracker.Position(), std::nullopt) << "its message waits for the update";
      os.ClearRequestLog();
      ASSERT_TRUE(analytics::FlushOnce(h->TierBulkHandler).ok());
      ASSERT_EQ(BulkRequests(), 1u);
      EXPECT_EQ(os.RequestLog()[0].body,
                R"({"update":{"_index":"reporting_fileinfo","_id":")" + id + R"(","if_seq_no":)" +
                    std::to_string(later.SeqNo) + R"(,"if_primary_term":1}})" + "\n" +
                    TierDocLine(c.sentAgain) + "\n");
    }
    EXPECT_EQ(h->TierBulkHandler.Len(), 0u);
    EXPECT_EQ(tracker.Position(), 1) << "delivered or found no longer called for";
    EXPECT_EQ(refused, 0);
    auto stored = Doc("reporting_fileinfo", id);
    EXPECT_EQ(stored["isdelete"], c.isdelete);
    EXPECT_EQ(stored["up_progress"], c.upProgress);
  }
}

// File documents are never deleted: a tier update of a document that is not there is refused for
// good, whether the store answers the conditional update or the read made first.
TEST_F(ResponseTest, TierUpdatesOfMissingDocumentsAreRefusedForGood) {
  events::OsFileObj rule1;
  rule1.FullPath = "p";
  rule1.IsDelete = true;
  struct Case {
    const char* name;
    analytics::SeqNoTerm at;
    std::string flushError;  // empty: the flush succeeds
    std::string line;        // the error line
  };
  const Case cases[] = {
      {"written on the answer's condition",
       {4, 1},
       "ES Bulk Send Failed  : {RootCause:[] Type:document_missing_exception Reason:[gone]: "
       "document missing} ",
       "***Varnix***: ES Bulk Send Failed  : {RootCause:[] Type:document_missing_exception "
       "Reason:[gone]: document missing} "},
      {"read first: the answer told no condition", {}, "", "***Varnix***: ES File gone not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    offsets::Tracker tracker;
    std::vector<int64_t> refused;
    tracker.SetRefusalHook([&refused](int64_t offset) { refused.push_back(offset); });
    ASSERT_EQ(h->updateTierInfo(rule1, "gone", c.at, tracker.Begin(3)), nullptr);
    const analytics::Outcome r = analytics::FlushOnce(h->TierBulkHandler);
    Settle();
    EXPECT_EQ(r.text(), c.flushError);
    EXPECT_TRUE(logs.Has("error", c.line));
    EXPECT_EQ(tracker.Position(), 3);
    EXPECT_EQ(refused, std::vector<int64_t>{3});
    EXPECT_EQ(h->TierBulkHandler.Len(), 0u);
  }
  EXPECT_FALSE(os.GetDocument("reporting_fileinfo", "gone")) << "never created";
}

// The read of a tier update's document is tried again, after pauses of the store's loop, until it
// gets an answer or the flush that asked for it gives up (its message is then read again).
TEST_F(ResponseTest, ATierUpdateReadWithoutAnAnswerIsTriedAgain) {
  events::OsFileObj rule1;
  rule1.FullPath = "p";
  rule1.IsDelete = true;
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the flush gives up" : "the store answers");
    logs.Clear();
    const std::string id = stopped ? "s" : "a";
    Store(id, R"({"fullpath":"p","isdelete":true})");
    offsets::Tracker tracker;
    std::stop_source stop;
    analytics::FlushControl control;
    control.stop = stop.get_token();
    os.FailNextRequests(1, 503, "{}", "/reporting_fileinfo/_doc/");
    ASSERT_EQ(h->updateTierInfo(rule1, id, {}, tracker.Begin(1), control), nullptr);
    ASSERT_TRUE(WaitForStorePause());
    EXPECT_TRUE(
        logs.Has("error",
                 "***Varnix***: Tier update look-up failed, trying again in 1s : Request to "
                 "open search failed with status: Service Unavailable and code: 503 "));
    EXPECT_EQ(h->TierChecks(), 1u);
    if (stopped) {
      stop.request_stop();
    } else {
      clock.Advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(h->WaitTierChecks());
    EXPECT_EQ(tracker.Position(), std::nullopt);
    if (stopped) {
      EXPECT_EQ(tracker.Lost(), 1u);
      EXPECT_EQ(h->TierBulkHandler.Len(), 0u);
      continue;
    }
    ASSERT_EQ(h->TierBulkHandler.Len(), 1u);
    ASSERT_TRUE(analytics::FlushOnce(h->TierBulkHandler).ok());
    EXPECT_EQ(tracker.Position(), 1);
    EXPECT_EQ(Doc("reporting_fileinfo", id)["up_progress"], "true");
  }
}

}  // namespace
}  // namespace varnix::data
