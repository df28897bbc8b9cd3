// Start-up index set-up against the OpenSearch stand-in over real HTTP.
#include "reporting/varnix/indices.h"

#include <gtest/gtest.h>

#include "microservices/common/analytics/indexRequests.h"
#include "microservices/common/analytics/testing/analytics_testing.h"
#include "tools/opensearch-standin/standin.h"

namespace varnix {
namespace {

using analytics::testing::LogCapture;

// Compares each definition with its full text, so a change to a mapping has to be repeated here,
// in both the text and the length.
TEST(IndexDefinitions, ExactTexts) {
  struct Case {
    std::string_view text;
    size_t length;
    std::string_view want;
  } cases[] = {
      {kReportingCacheMapping, 405,
       R"({"mappings":{"properties":{"Type":{"type":"keyword"},"AccessCount":{"type":"long"},"ChunkInfo":{"properties":{"chunkid":{"type":"keyword"},"objectid":{"type":"keyword"},"targetid":{"type":"keyword"},"targetname":{"type":"keyword"},"bucketname":{"type":"keyword"},"size":{"type":"long"},"usecount":{"type":"long"},"isupload":{"type":"boolean"},"timestamp":{"type":"text"}}},"FullPath":{"type":"keyword"}}}})"},
      {kReportingFileInfoMapping, 871,
       R"({"settings":{"analysis":{"normalizer":{"lowercase_normalizer":{"type":"custom","char_filter":[],"filter":["lowercase"]}}}},"mappings":{"properties":{"fileid":{"type":"keyword"},"chunkids":{"properties":{"chunkid":{"type":"keyword"},"offset":{"type":"long"}}},"targetid":{"type":"long"},"targetname":{"type":"keyword"},"bucketname":{"type":"keyword"},"tierid":{"type":"long"},"agentname":{"type":"keyword"},"vol_name":{"type":"keyword"},"job_id":{"type":"long"},"down_job_id":{"type":"long"},"jobstarttime":{"type":"keyword"},"jobendtime":{"type":"keyword"},"size":{"type":"long"},"uptimestamp":{"type":"date","format":"epoch_second"},"downtimestamp":{"type":"date","format":"epoch_second"},"fullpath":{"type":"keyword","doc_values":true,"normalizer":"lowercase_normalizer"},"isdelete":{"type":"boolean"},"candisplay":{"type":"boolean"},"up_progress":{"type":"boolean"}}}})"},
      {kReportingJobInfoMapping, 341,
       R"({"mappings":{"properties":{"ID":{"type":"long"},"Instance":{"type":"long"},"ClTierID":{"type":"keyword"},"StartTime":{"type":"text"},"EndTime":{"type":"text"},"Status":{"type":"text"},"ErrorDetails":{"type":"text"},"TriggerSource":{"type":"text"},"FilesMigrated":{"type":"long"},"DataSize":{"type":"long"},"LastUpdateTime":{"type":"text"}}}})"},
  };
  for (const auto& c : cases) {
    // Non-fatal checks let the remaining definitions be compared after a mismatch.
    EXPECT_EQ(c.text.size(), c.length);
    EXPECT_EQ(c.text, c.want);
  }
}

class CreateIndicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a server.
    ASSERT_EQ(os_.Start(), nullptr);
    // The address is known only once the server has started, hence the order.
    conn_.SetConfig({os_.HostPort(), false});
    ASSERT_EQ(conn_.SetOSURIHost(), nullptr);
    // Drops whatever connecting may have logged, so Calls() lists only what the test causes.
    os_.ClearRequestLog();
  }
  void Create(const std::string& index, std::string_view body = "{}") {
    analytics::OSIndexCreateRequest r{index, std::string(body)};
    // A fatal failure here leaves only this helper; the test is marked failed but its body goes
    // on.
    ASSERT_EQ(conn_.Exec(r).second, nullptr);
    // Preparing an index leaves no trace in the request log or the captured logs, so tests can
    // compare complete lists afterwards.
    os_.ClearRequestLog();
    logs_.Clear();
  }
  // Renders each request as method and path, such as "HEAD /reporting_cache", in the order of
  // arrival.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : os_.RequestLog()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Members are destroyed in reverse order, so the server outlives the connection that uses it.
  standin::OpenSearchStandin os_;
  analytics::OpenSearch conn_;
  LogCapture logs_;
};

// Indices made with the body "{}" are accepted as they are: one HEAD each and no PUT, so their
// mappings are not compared with the definitions.
TEST_F(CreateIndicesTest, AllPresentTouchesNothing) {
  Create("reporting_cache");
  Create("reporting_fileinfo");
  Create("reporting_jobinfo");
  ASSERT_EQ(CreateIndices(conn_), nullptr);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"HEAD /reporting_cache", "HEAD /reporting_fileinfo",
                                      "HEAD /reporting_jobinfo", "HEAD /reporting_tierinfo"}));
  for (const char* index : {"reporting_cache", "reporting_fileinfo", "reporting_jobinfo"}) {
    EXPECT_TRUE(logs_.Has("debug", std::string("Index ") + index + " already exists"));
  }
  // A missing legacy index is the normal case: it is logged at debug level and no DELETE is sent.
  EXPECT_TRUE(logs_.Has("debug", "Index reporting_tierinfo already deleted"));
}

// Only reporting_fileinfo is missing at first, so exactly one PUT is expected, directly after the
// HEAD that found the gap.
TEST_F(CreateIndicesTest, CreatesWhatIsMissingWithItsDefinition) {
  Create("reporting_cache");
  Create("reporting_jobinfo");
  ASSERT_EQ(CreateIndices(conn_), nullptr);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"HEAD /reporting_cache", "HEAD /reporting_fileinfo",
                                               "PUT /reporting_fileinfo", "HEAD /reporting_jobinfo",
                                               "HEAD /reporting_tierinfo"}));
  // Entry 2 is the PUT, after the HEADs for reporting_cache and reporting_fileinfo.
  const auto put = os_.RequestLog()[2];
  EXPECT_EQ(put.body, kReportingFileInfoMapping);
  EXPECT_EQ(put.contentType, "application/json");
  EXPECT_TRUE(os_.HasIndex("reporting_fileinfo"));

  // From nothing: all three are created with their definitions; a second run only looks.
  os_.ResetStore();
  os_.ClearRequestLog();
  ASSERT_EQ(CreateIndices(conn_), nullptr);
  std::vector<std::string> bodies;
  for (const auto& r : os_.RequestLog()) {
    // Keeps only the creations, so the comparison covers both their bodies and their order.
    if (r.method == "PUT") bodies.push_back(r.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{std::string(kReportingCacheMapping),
                                              std::string(kReportingFileInfoMapping),
                                              std::string(kReportingJobInfoMapping)}));
  os_.ClearRequestLog();
  ASSERT_EQ(CreateIndices(conn_), nullptr);
  // Three HEADs for the indices now present and one for the absent legacy index.
  EXPECT_EQ(Calls().size(), 4u);
}

// A refused existence test must not be read as "missing": the run ends after one request and
// creates nothing.
TEST_F(CreateIndicesTest, FailedExistenceTestStopsEverything) {
  // Only the next request to this path is answered with 401, and that is the first HEAD.
  os_.FailNextRequests(1, 401, R"({"error":"unauthorized"})", "/reporting_cache");
  auto err = CreateIndices(conn_);
  ASSERT_NE(err, nullptr);
  // The text shows the nesting: the wrapper of CreateIndices, then the error of the existence
  // test, then the HTTP failure.
  EXPECT_EQ(err->Error(),
            "ErrOSInitFailed: Failed to create reporting_cache index, ErrOSInitFailed: Failed to "
            "check if index exists, Request to open search failed with status: Unauthorized and "
            "code: 401 ");
  // Walks the same chain through the error objects, which shows that the status stays reachable
  // and not just its text.
  const auto* outer = errors::As<errors::ErrorT>(err);
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->OrigErrs().size(), 1u);
  const auto* inner = errors::As<errors::ErrorT>(outer->OrigErrs()[0]);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Code(), errors::ErrOSInitFailed);
  ASSERT_EQ(inner->OrigErrs().size(), 1u);
  EXPECT_TRUE(analytics::IsStatus(inner->OrigErrs()[0], 401));
  // The single entry proves that neither a PUT nor a request for the next index followed.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"HEAD /reporting_cache"}));
  EXPECT_TRUE(logs_.Has("error", "Failed to check if index reporting_cache exists: " +
                                     inner->OrigErrs()[0]->Error()));
  EXPECT_FALSE(os_.HasIndex("reporting_cache"));
}

// The last of the three creations fails, so the first two indices exist by then but the legacy
// check must not be reached.
TEST_F(CreateIndicesTest, FailedCreationStopsBeforeTheLegacyIndex) {
  os_.FailNextRequests(1, 404, "", "/reporting_jobinfo");  // the existence test
  // Prepared answers for one path are used in order: the HEAD takes the 404 above and the PUT
  // takes this 400.
  os_.FailNextRequests(1, 400, R"({"error":"mapper_parsing_exception"})",
                       "/reporting_jobinfo");  // the PUT
  auto err = CreateIndices(conn_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "ErrOSInitFailed: Failed to create reporting_jobinfo index, ErrOSInitFailed: Failed "
            "to create mapping for index , Request to open search failed with status: Bad "
            "Request and code: 400 ");
  const auto calls = Calls();
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "PUT /reporting_jobinfo");
  // Not even the existence test of the legacy index may be sent.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "HEAD /reporting_tierinfo"), 0);
  // The log entry carries the whole definition and must appear exactly once, so the failure is not
  // logged again further up.
  EXPECT_EQ(logs_.CountContaining(
                "error", "Failed to create mapping " + std::string(kReportingJobInfoMapping) +
                             " for index reporting_jobinfo with err Request to open search "
                             "failed with status: Bad Request and code: 400 "),
            1);
}

TEST_F(CreateIndicesTest, AnIndexCreatedByAnotherInstanceMeanwhileIsTakenAsCreated) {
  // Two instances starting together: both find the index missing, the other creates it first.
  os_.FailNextRequests(1, 404, "", "/reporting_jobinfo");  // the existence test
  // The same status 400 as in the failed creation above, but the error type
  // resource_already_exists_exception turns it into success.
  os_.FailNextRequests(
      1, 400,
      R"({"error":{"root_cause":[{"type":"resource_already_exists_exception","reason":"index [reporting_jobinfo/UUID] already exists"}],"type":"resource_already_exists_exception","reason":"index [reporting_jobinfo/UUID] already exists"},"status":400})",
      "/reporting_jobinfo");  // the PUT
  ASSERT_EQ(CreateIndices(conn_), nullptr);
  // The log line is the same as for an index found by the existence test.
  EXPECT_TRUE(logs_.Has("debug", "Index reporting_jobinfo already exists"));
  EXPECT_TRUE(os_.HasIndex("reporting_fileinfo")) << "the indices after it are still ensured";
}

TEST_F(CreateIndicesTest, LegacyIndexIsDeleted) {
  Create("reporting_cache");
  Create("reporting_fileinfo");
  Create("reporting_jobinfo");
  Create("reporting_tierinfo");
  ASSERT_EQ(CreateIndices(conn_), nullptr);
  // The deletion comes last, after the three indices have been checked.
  EXPECT_EQ(Calls().back(), "DELETE /reporting_tierinfo");
  EXPECT_FALSE(os_.HasIndex("reporting_tierinfo"));
  EXPECT_TRUE(logs_.Has("debug", "Index reporting_tierinfo deleted"));

  // Removed by another instance starting beside this one, between the test and the DELETE.
  Create("reporting_tierinfo");
  // Forces the answer "present" to the HEAD, so the code goes on to the DELETE, which then meets
  // the 404 prepared next.
  os_.FailNextRequests(1, 200, "", "/reporting_tierinfo");  // the existence test: present
  os_.FailNextRequests(1, 404, R"({"error":{"type":"index_not_found_exception"}})",
                       "/reporting_tierinfo");
  // A 404 on the DELETE means the goal is already reached, so it counts as success and is logged
  // like an index that was never there.
  ASSERT_EQ(CreateIndices(conn_), nullptr);
  EXPECT_TRUE(logs_.Has("debug", "Index reporting_tierinfo already deleted"));

  // Any other failure of the DELETE still stops the start (the index is still there: the
  // answer above was the stand-in's, told to refuse).
  os_.FailNextRequests(1, 200, "", "/reporting_tierinfo");
  // Here the DELETE gets 403, which unlike 404 does not show that the index is gone.
  os_.FailNextRequests(1, 403, R"({"error":"forbidden"})", "/reporting_tierinfo");
  auto err = CreateIndices(conn_);
  ASSERT_NE(err, nullptr);
  // Again the text runs from the outer wrapper through the failed deletion to the HTTP status.
  EXPECT_EQ(err->Error(),
            "ErrOSInitFailed: Failed to delete mapping for reporting_tierinfo index, "
            "ErrOSInitFailed: Failed to delete index, Request to open search failed with status: "
            "Forbidden and code: 403 ");
}

}  // namespace
}  // namespace varnix
