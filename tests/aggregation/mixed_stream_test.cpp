// A realistic mixed stream of a few thousand events through HandleEvent into the OpenSearch
// stand-in, checked document by document against a small model of what the stream must leave
// behind. The model is written from the documents' rules alone: partial documents merged by
// upsert (a change-free merge is a noop), full paths from the parents seen so far, chunk counts
// per direction, the three tier corrections (each applied only to the version of the document it
// was decided from, else decided again), bulk requests of 30 and the offsets committed.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "reporting/varnix/data/processor.h"
#include "shared/logging/logging.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix {
namespace {

using Doc = std::map<std::string, std::string>;  // key → compact JSON value

std::string Q(const std::string& s) {
  return "\"" + s + "\"";
}

Doc Parse(const std::string& json) {
  Doc out;
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(simdjson::padded_string(json)).get_object().get(obj)) {
    ADD_FAILURE() << "not an object: " << json;
    return out;
  }
  for (auto f : obj) out[std::string(f.key)] = simdjson::minify(f.value);
  return out;
}

std::string EventTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class Committer : public data::OffsetCommitter {
 public:
  bool CommitOffset(int64_t offset) override {
    std::lock_guard lock(mu);
    offsets.push_back(offset);
    return true;
  }
  std::mutex mu;
  std::vector<int64_t> offsets;
};

// ---------------------------------------------------------------------------------------------
// The model

struct Model {
  struct Upsert {
    std::string index, id;
    Doc doc;
    uint64_t at = 0;  // a tier update: the version of the document it was decided from
  };
  struct Chunk {
    std::string objectId;
    bool isUpload = false;
    uint64_t count = 0;
    std::string type;
  };

  std::map<std::string, Doc> fileinfo, jobinfo, cacheDirs;
  std::map<std::string, uint64_t> fileVersions;  // raised by every write that changes one
  std::map<std::string, Chunk> cacheChunks;      // "reporting_cache" chunk documents
  std::map<std::string, Chunk> memUp, memDown;   // the two chunk kinds in memory
  std::map<std::string, std::string> parents;    // directory id → full path
  std::vector<Upsert> fileQueue, tierQueue;
  std::vector<int64_t> commits;

  // Merges doc into the stored document; true when anything changed.
  static bool Merge(Doc& stored, const Doc& doc) {
    bool changed = false;
    for (const auto& [k, v] : doc) {
      auto it = stored.find(k);
      if (it == stored.end() || it->second != v) changed = true;
      stored[k] = v;
    }
    return changed;
  }
  static bool Set(const Doc& d, const char* k) {
    auto it = d.find(k);
    return it != d.end() && it->second != "0" && it->second != "false" && it->second != "\"\"";
  }
  // The correcting update a returned per-file document calls for, or nothing.
  static std::optional<Doc> Correction(const Doc& d) {
    const bool upload = Set(d, "uptimestamp") && Set(d, "size") && Set(d, "tierid");
    const bool path = Set(d, "fullpath");
    const bool down = Set(d, "downtimestamp"), del = Set(d, "isdelete");
    const bool partial = Set(d, "up_progress");
    auto get = [&](const char* k) { return d.count(k) ? d.at(k) : "0"; };
    if (upload != path && (down || del) && !partial) return Doc{{"up_progress", "true"}};
    if (upload && path && !down && !del && partial) return Doc{{"up_progress", "false"}};
    if (upload && path && !partial && del && get("job_id") != get("down_job_id")) {
      return Doc{{"isdelete", "false"}};
    }
    return std::nullopt;
  }

  // A tier update queued, handed on at 30.
  void QueueTier(Upsert u) {
    tierQueue.push_back(std::move(u));
    if (tierQueue.size() >= 30) FlushTier();
  }
  // Each tier update applies only while its document is at the version it was decided from;
  // one that a later write overtook is decided again from the document as it stands once the
  // request has been answered, and what that calls for is queued then.
  void FlushTier() {
    std::vector<Upsert> sent;
    sent.swap(tierQueue);
    std::vector<std::string> overtaken;
    for (auto& u : sent) {
      uint64_t& version = fileVersions[u.id];
      if (version != u.at) {
        overtaken.push_back(u.id);
      } else if (Merge(fileinfo[u.id], u.doc)) {
        ++version;
      }
    }
    for (const auto& id : overtaken) {
      if (auto fix = Correction(fileinfo[id])) {
        QueueTier({"reporting_fileinfo", id, *fix, fileVersions[id]});
      }
    }
  }
  void FlushFile() {
    // Each answer shows the document as that upsert left it, noops included.
    std::vector<Upsert> returned;
    for (auto& u : fileQueue) {
      auto& store = u.index == "reporting_fileinfo"  ? fileinfo
                    : u.index == "reporting_jobinfo" ? jobinfo
                                                     : cacheDirs;
      const bool existed = store.count(u.id) > 0;
      const bool changed = Merge(store[u.id], u.doc) || !existed;
      if (u.index == "reporting_fileinfo") {
        uint64_t& version = fileVersions[u.id];
        if (changed) ++version;
        returned.push_back({u.index, u.id, fileinfo[u.id], version});
      }
    }
    fileQueue.clear();
    for (const auto& r : returned) {
      if (auto fix = Correction(r.doc)) QueueTier({"reporting_fileinfo", r.id, *fix, r.at});
    }
  }
  void Queue(Upsert u, int64_t offset) {
    fileQueue.push_back(std::move(u));
    if (fileQueue.size() >= 30) {
      FlushFile();
      commits.push_back(offset);
    }
  }
  void ChunkEvent(const std::string& id, bool up, const std::string& objectId) {
    auto& mem = up ? memUp : memDown;
    Chunk rec;
    if (mem.count(id)) {
      rec = mem[id];
      rec.count++;
    } else if (cacheChunks.count(id)) {
      rec = cacheChunks[id];  // whatever document holds the id
      rec.count++;
    } else {
      rec = Chunk{objectId, up, 1, ""};
    }
    rec.type = up ? "chunkUp" : "chunkDown";
    mem[id] = rec;
    // One document per chunk id: the other direction's memory of it is read again.
    (up ? memDown : memUp).erase(id);
    cacheChunks[id] = rec;
  }
};

// ---------------------------------------------------------------------------------------------
// The stream

struct Message {
  std::string value;
  bool valid;  // false for messages that must be refused
};

class Stream {
 public:
  explicit Stream(uint32_t seed) : rng_(seed) {}

  std::vector<Message> Make() {
    // Directories: a tree of up to three levels; each has a plain name, and its path is what the
    // model expects its children to get.
    struct Dir {
      std::string id, parent, name, path;
    };
    std::vector<Dir> dirs;
    for (int i = 0; i < 40; ++i) {
      Dir d;
      d.id = "dir-" + std::to_string(i);
      d.name = "d" + std::to_string(i);
      if (i < 8 || Pick(3) == 0) {
        d.parent = "root";
        d.path = d.name;
      } else {
        const Dir& p = dirs[Pick(static_cast<int>(dirs.size()))];
        d.parent = p.id;
        d.path = p.path + "/" + d.name;
      }
      dirs.push_back(d);
    }
    // Files with their events, interleaved later.
    std::vector<std::vector<std::string>> streams;
    // Directory events first (a few are held back to arrive after their children).
    std::vector<std::string> dirEvents;
    for (const auto& d : dirs) {
      dirEvents.push_back(Meta(d.id, d.parent, d.name, false));
    }
    streams.push_back(dirEvents);

    for (int f = 0; f < 500; ++f) {
      const std::string id = "file-" + std::to_string(f);
      const bool inRoot = Pick(5) == 0;
      const Dir* dir = inRoot ? nullptr : &dirs[Pick(static_cast<int>(dirs.size()))];
      const std::string base = "f" + std::to_string(f) + ".dat";
      // Some names need cleaning; the model knows what they clean to.
      std::string name = base;
      if (Pick(10) == 0) name = "./" + base;
      if (Pick(10) == 0) name = "tmp/../" + base;
      const uint64_t upJob = 100 + Pick(5);
      std::vector<std::string> ev;
      ev.push_back(Upload(id, upJob, Pick(8) == 0 ? 0 : 1000 + Pick(9000)));
      ev.push_back(Meta(id, inRoot ? "root" : dir->id, name, true));
      baseName_[id] = base;
      if (Pick(3) == 0) ev.push_back(Delete(id, Pick(4) == 0 ? upJob : 200 + Pick(5)));
      if (Pick(4) == 0) ev.push_back(Recall(id, 300 + Pick(5)));
      if (Pick(6) == 0) std::swap(ev[0], ev[1 + Pick(static_cast<int>(ev.size()) - 1)]);
      if (Pick(8) == 0) ev.push_back(Upload(id, upJob, 5000));  // the upload reported again
      streams.push_back(ev);
    }
    // Chunks moved up and down.
    std::vector<std::string> chunkEvents;
    for (int i = 0; i < 1200; ++i) {
      const std::string id = "chunk-" + std::to_string(Pick(400));
      chunkEvents.push_back(ChunkMsg(id, Pick(3) != 0, "obj-" + std::to_string(i)));
    }
    for (auto& e : chunkEvents) streams.push_back({e});
    // Job runs reported several times.
    for (int r = 0; r < 25; ++r) {
      std::vector<std::string> ev;
      for (int k = 0; k < 4; ++k) ev.push_back(Job(r, k));
      streams.push_back(ev);
    }
    // Messages that must be refused.
    for (const char* bad :
         {"", "{", "[]", "{}", "null", R"({"file_id":"","is_upload":true})", R"({"chunkid":""})",
          R"({"fileid":"","isfile":true})", R"({"targetid":-1})", R"({"is_upload":"yes"})"}) {
      streams.push_back({std::string("!") + bad});
    }

    // Interleave: repeatedly take the next event of a random stream, keeping each stream's order.
    std::vector<size_t> next(streams.size(), 0);
    std::vector<size_t> open;
    for (size_t i = 0; i < streams.size(); ++i) open.push_back(i);
    std::vector<Message> out;
    // The directory stream goes first for most directories, so children usually find them.
    for (size_t k = 0; k < streams[0].size(); ++k) {
      if (k % 7 == 3) continue;  // held back
      out.push_back({streams[0][k], true});
    }
    std::vector<std::string> heldBack;
    for (size_t k = 3; k < streams[0].size(); k += 7) heldBack.push_back(streams[0][k]);
    open.erase(open.begin());
    size_t heldAt = 0;
    while (!open.empty()) {
      const size_t pick = Pick(static_cast<int>(open.size()));
      const size_t s = open[pick];
      const std::string& e = streams[s][next[s]++];
      if (e[0] == '!') {
        out.push_back({e.substr(1), false});
      } else {
        out.push_back({e, true});
      }
      if (next[s] == streams[s].size()) open.erase(open.begin() + static_cast<long>(pick));
      if (out.size() % 400 == 0 && heldAt < heldBack.size())
        out.push_back({heldBack[heldAt++], true});
    }
    while (heldAt < heldBack.size()) out.push_back({heldBack[heldAt++], true});
    return out;
  }

  // Feeds the model one message as the handler must see it.
  void Apply(Model& m, const std::string& value, int64_t offset) {
    Doc d = Parse(value);
    auto str = [&](const char* k) {
      std::string v = d.at(k);
      return v.substr(1, v.size() - 2);
    };
    if (d.count("chunkid")) {
      m.ChunkEvent(str("chunkid"), d.at("isupload") == "true", str("objectid"));
    } else if (d.count("file_id")) {
      const std::string id = str("file_id");
      Doc doc;
      const int64_t t = times_.at(value);
      if (d.at("is_upload") == "true") {
        doc = {{"fileid", Q(id)},
               {"targetid", d.at("target_id")},
               {"targetname", d.at("target_name")},
               {"bucketname", d.at("bucket_name")},
               {"tierid", d.at("tier_id")},
               {"agentname", d.at("agentname")},
               {"vol_name", d.at("vol_name")},
               {"job_id", d.at("file_job_id")},
               {"jobstarttime", d.at("jobstarttime")},
               {"jobendtime", d.at("jobendtime")},
               {"size", d.at("file_size")},
               {"uptimestamp", std::to_string(t)}};
        if (doc["size"] == "0") doc.erase("size");
      } else {
        doc = {{"down_job_id", d.at("file_job_id")}, {"downtimestamp", std::to_string(t)}};
        if (d.at("is_delete") == "true") doc["isdelete"] = "true";
      }
      m.Queue({"reporting_fileinfo", id, doc}, offset);
    } else if (d.count("fileid")) {
      const std::string id = str("fileid");
      const std::string parent = str("parentid");
      if (d.at("isfile") == "true") {
        // The name as it cleans to, under the parent's path when that is known by now.
        const std::string& name = baseName_.at(id);
        const std::string path =
            parent == "root" || !m.parents.count(parent) ? name : m.parents.at(parent) + "/" + name;
        m.Queue({"reporting_fileinfo", id, {{"fullpath", Q(path)}}}, offset);
      } else {
        const std::string name = str("name");
        const std::string path =
            parent == "root" || !m.parents.count(parent) ? name : m.parents.at(parent) + "/" + name;
        m.parents[id] = path;
        m.Queue({"reporting_cache", id, {{"FullPath", Q(path)}, {"Type", Q("parent")}}}, offset);
      }
    } else if (d.count("ID")) {
      m.Queue({"reporting_jobinfo", d.at("ID"), d}, offset);
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Time() {
    clock_ += 1 + Pick(120);
    return EventTime(clock_);
  }
  std::string Remember(std::string value) {
    times_[value] = clock_;
    return value;
  }
  std::string Upload(const std::string& id, uint64_t job, uint64_t size) {
    const std::string t = Time();
    return Remember(
        R"({"file_id":")" + id + R"(","chunkids":[{"chunkid":"c","offset":0}],"tier_id":)" +
        std::to_string(1 + Pick(3)) + R"(,"target_id":)" + std::to_string(1 + Pick(4)) +
        R"(,"agentname":"agent-)" + std::to_string(Pick(3)) + R"(","vol_name":"vol)" +
        std::to_string(Pick(2)) + R"(","target_name":"tgt","bucket_name":"bkt","file_size":)" +
        std::to_string(size) + R"(,"file_job_id":)" + std::to_string(job) +
        R"(,"jobstarttime":"js","jobendtime":"je","is_upload":true,"is_delete":false,)"
        R"("time_stamp":")" +
        t + R"("})");
  }
  std::string Delete(const std::string& id, uint64_t job) {
    const std::string t = Time();
    return Remember(R"({"file_id":")" + id + R"(","file_job_id":)" + std::to_string(job) +
                    R"(,"is_upload":false,"is_delete":true,"time_stamp":")" + t + R"("})");
  }
  std::string Recall(const std::string& id, uint64_t job) {
    const std::string t = Time();
    return Remember(R"({"file_id":")" + id + R"(","file_job_id":)" + std::to_string(job) +
                    R"(,"is_upload":false,"is_delete":false,"time_stamp":")" + t + R"("})");
  }
  static std::string Meta(const std::string& id, const std::string& parent, const std::string& name,
                          bool isFile) {
    return R"({"fileid":")" + id + R"(","parentid":")" + parent + R"(","name":")" + name +
           R"(","meta_job_id":1,"isfile":)" + (isFile ? "true" : "false") + "}";
  }
  static std::string ChunkMsg(const std::string& id, bool up, const std::string& object) {
    return R"({"chunkid":")" + id + R"(","objectid":")" + object +
           R"(","targetid":1,"targetname":"tgt","bucketname":"bkt","size":4096,"usecount":1,)"
           R"("isupload":)" +
           (up ? "true" : "false") + R"(,"timestamp":"ts"})";
  }
  // A job-run document as the service writes it: all seventeen keys.
  std::string Job(int run, int step) {
    return R"({"ID":)" + std::to_string(run) +
           R"(,"Instance":1,"ClTierID":2,)"
           R"("StartTime":"2024-03-05T17:08:09Z","EndTime":"2024-03-05T18:00:00.5+02:00",)"
           R"("Status":"step-)" +
           std::to_string(step) +
           R"(","ErrorDetails":"","TriggerSource":"sched",)"
           R"("StopSource":"","FilesMigrated":)" +
           std::to_string(step * 10 + Pick(10)) +
           R"(,"DataSize":1,"FilesDeleted":0,"DataSizeDeleted":0,)"
           R"("LastUpdateTime":"0001-01-01T00:00:00Z","EstimatedSpace":7,"EstimateForRecall":3,)"
           R"("PolicyID":9})";
  }

  std::mt19937 rng_;
  int64_t clock_ = 1709658489;
  std::map<std::string, int64_t> times_;
  std::map<std::string, std::string> baseName_;  // file id → its name, cleaned
};

// ---------------------------------------------------------------------------------------------

TEST(MixedStream, EveryDocumentMatchesTheModel) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  analytics::testing::LogCapture logs;  // keeps the test's output quiet
  (void)logging::InitLogging();  // the level set next must not be replaced by a first-use set-up
  ASSERT_EQ(logging::SetLogLevel("error"), nullptr);
  standin::OpenSearchStandin os;
  ASSERT_EQ(os.Start(), nullptr);
  ASSERT_EQ(analytics::testing::UsePlainStore(os.HostPort()), nullptr);

  auto handler = data::NewEventHandler();
  auto committer = std::make_shared<Committer>();
  handler->SetMQConsumer(committer);

  Model model;
  Stream stream(20261215);
  const auto messages = stream.Make();
  ASSERT_GT(messages.size(), 2500u);
  int64_t offset = 1000;
  int refused = 0;
  for (const auto& msg : messages) {
    ++offset;
    auto err = handler->HandleEvent(msg.value, offset);
    if (!msg.valid) {
      EXPECT_NE(err, nullptr) << msg.value;
      ++refused;
      continue;
    }
    ASSERT_EQ(err, nullptr) << msg.value << ": " << errors::Text(err);
    stream.Apply(model, msg.value, offset);
    // A quiet stream: each batch handed is answered, and the tier updates it called for are
    // handed on, and those overtaken decided again, before the next message. Requests are then
    // the model's batches of 30; while one travels the batcher would join later batches into
    // one request, and the tier updates computed from a bigger batch's answers would not be the
    // model's.
    ASSERT_TRUE(handler->FileBulkHandler.WaitHanded());
    for (;;) {
      ASSERT_TRUE(handler->TierBulkHandler.WaitHanded());
      if (handler->TierChecks() == 0) break;
      ASSERT_TRUE(handler->WaitTierChecks());
    }
  }
  EXPECT_EQ(refused, 10);
  // What is still queued goes out now: the file batcher, then the tier updates its answer made,
  // until no update is decided again.
  ASSERT_TRUE(analytics::FlushOnce(handler->FileBulkHandler).ok());
  model.FlushFile();
  do {
    ASSERT_TRUE(analytics::FlushOnce(handler->TierBulkHandler).ok());
    ASSERT_TRUE(handler->WaitTierChecks());
    model.FlushTier();
  } while (handler->TierBulkHandler.Len() > 0 || !model.tierQueue.empty());

  // Commits rise and reach the last message once everything is delivered.
  handler->CommitTracked();
  {
    std::lock_guard lock(committer->mu);
    ASSERT_GT(committer->offsets.size(), 5u);
    EXPECT_TRUE(std::adjacent_find(committer->offsets.begin(), committer->offsets.end(),
                                   std::greater_equal<>()) == committer->offsets.end());
    EXPECT_EQ(committer->offsets.back(), offset);
  }
  EXPECT_GT(model.commits.size(), 20u);

  EXPECT_EQ(os.DocumentCount("reporting_fileinfo"), model.fileinfo.size());
  size_t checked = 0, tierFixed = 0;
  for (const auto& [id, want] : model.fileinfo) {
    auto got = os.GetDocument("reporting_fileinfo", id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(Parse(*got), want) << id;
    tierFixed +=
        want.count("up_progress") + (want.count("isdelete") && want.at("isdelete") == "false");
    ++checked;
  }
  EXPECT_EQ(checked, 500u);
  EXPECT_GT(tierFixed, 10u) << "the stream exercises the tier corrections";

  EXPECT_EQ(os.DocumentCount("reporting_jobinfo"), model.jobinfo.size());
  for (const auto& [id, want] : model.jobinfo) {
    auto got = os.GetDocument("reporting_jobinfo", id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(Parse(*got), want) << id;
  }

  EXPECT_EQ(os.DocumentCount("reporting_cache"), model.cacheDirs.size() + model.cacheChunks.size());
  for (const auto& [id, want] : model.cacheDirs) {
    auto got = os.GetDocument("reporting_cache", id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(Parse(*got), want) << id;
  }
  for (const auto& [id, want] : model.cacheChunks) {
    auto got = os.GetDocument("reporting_cache", id);
    ASSERT_TRUE(got) << id;
    Doc doc = Parse(*got);
    EXPECT_EQ(doc["AccessCount"], std::to_string(want.count)) << id;
    EXPECT_EQ(doc["Type"], Q(want.type)) << id;
    Doc info = Parse(doc["ChunkInfo"]);
    EXPECT_EQ(info["chunkid"], Q(id)) << id;
    EXPECT_EQ(info["objectid"], Q(want.objectId)) << id;
    EXPECT_EQ(info["isupload"], want.isUpload ? "true" : "false") << id;
  }

  handler.reset();
  analytics::OSConn.ResetForTest();
  logging::ResetForTest();
}

}  // namespace
}  // namespace varnix
