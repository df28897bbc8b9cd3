// Ids from events that the search store refuses for their length (more than 512 bytes): the
// write is refused for good and logged, and nothing else of the stream is lost or held up.
#include <gtest/gtest.h>

#include <string>

#include "reporting/varnix/data/testing/handler_fixture.h"

namespace varnix::data {
namespace {

const std::string kLongId(600, 'L');

TEST_F(HandlerTest, FileIdTooLongForTheStoreIsRefusedAloneAndLogged) {
  // 30 upserts make the handler flush: the long id among them. The refused item makes that
  // flush report an error (no commit for it), but everything else is stored.
  for (int64_t offset = 1; offset <= 30; ++offset) {
    const std::string id = offset == 7 ? kLongId : "f" + std::to_string(offset);
    ASSERT_EQ(Handle(Ev::Upload(id), offset), nullptr) << offset;
  }
  Settle();
  EXPECT_EQ(
      logs.CountContaining("error", "***Varnix***: Error sending bulk request to open search : "),
      1);
  EXPECT_FALSE(os.GetDocument("reporting_fileinfo", kLongId).has_value());
  for (int64_t offset = 1; offset <= 30; ++offset) {
    if (offset == 7) continue;
    EXPECT_FALSE(Doc("reporting_fileinfo", "f" + std::to_string(offset)).empty()) << offset;
  }
  EXPECT_GE(logs.CountContaining("error", "is too long, must be no longer than 512 bytes"), 1);
  EXPECT_TRUE(committer->Offsets().empty());

  // Refused for good: the next flush does not carry it again, and its commit covers it.
  for (int64_t offset = 31; offset <= 60; ++offset) {
    ASSERT_EQ(Handle(Ev::Upload("f" + std::to_string(offset)), offset), nullptr) << offset;
  }
  Settle();
  EXPECT_EQ(committer->Offsets(), std::vector<int64_t>{60});
  EXPECT_EQ(BulkRequests(), 2u);
  for (const auto& r : os.RequestLog()) {
    if (r.path == "/_bulk" && r.body.find("\"f31\"") != std::string::npos) {
      EXPECT_EQ(r.body.find(kLongId), std::string::npos);
    }
  }
}

TEST_F(HandlerTest, ChunkIdTooLongForTheStoreFailsThatMessageOnly) {
  // Chunk steps run on the store's loop: the message's failure is logged there.
  ASSERT_EQ(Handle(Ev::Chunk(kLongId, true), 1), nullptr);
  EXPECT_EQ(logs.CountContaining("error", "Failed to process chunk event with offset 1 : "), 1);
  ASSERT_EQ(Handle(Ev::Chunk("k1", true), 2), nullptr);
  EXPECT_TRUE(os.GetDocument("reporting_cache", "k1").has_value());
  EXPECT_GE(logs.CountContaining("error", "is too long, must be no longer than 512 bytes"), 1);
}

}  // namespace
}  // namespace varnix::data
