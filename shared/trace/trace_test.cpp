#include "shared/trace/trace.h"

#include <gtest/gtest.h>
#include <simdjson.h>

namespace varnix::trace {
namespace {

TEST(Trace, RecordsOnlyWhileCapturing) {
  { Span before("outside", "test"); }
  ASSERT_TRUE(StartCapture());
  EXPECT_FALSE(StartCapture());
  { Span s("HandleEvent", "data"); }
  Instant("commit", "mq");
  const std::string json = StopCapture();
  { Span after("outside", "test"); }

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
  simdjson::dom::array events;
  ASSERT_EQ(doc["traceEvents"].get(events), simdjson::SUCCESS);
  ASSERT_EQ(events.size(), 2u);
  std::string_view name, ph;
  ASSERT_EQ(events.at(0)["name"].get(name), simdjson::SUCCESS);
  ASSERT_EQ(events.at(0)["ph"].get(ph), simdjson::SUCCESS);
  EXPECT_EQ(name, "HandleEvent");
  EXPECT_EQ(ph, "X");
  ASSERT_EQ(events.at(1)["ph"].get(ph), simdjson::SUCCESS);
  EXPECT_EQ(ph, "i");
  EXPECT_NE(json.find("\"dur\":"), std::string::npos);
}

}  // namespace
}  // namespace varnix::trace
