/*
 * Runs whole captures through the public calls and parses the resulting JSON to check which events
 * were kept, in what order and with which phase. The capture state is shared by the process, so
 * each test has to stop the capture it started before the next one can start its own.
 */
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
  // The span and the instant. The spans outside the capture leave nothing, and the refused second
  // StartCapture did not clear or restart the running one.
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

TEST(Trace, OverlappingAsyncWorkKeepsATrackPerId) {
  ASSERT_TRUE(StartCapture());
  // Two exchanges of one thread overlap: 100..300 and 200..400.
  Async("exchange", "analytics", 7, 100, 300);
  Async("exchange", "analytics", 8, 200, 400);
  const std::string json = StopCapture();

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
  simdjson::dom::array events;
  ASSERT_EQ(doc["traceEvents"].get(events), simdjson::SUCCESS);
  struct Want {
    std::string_view ph;
    int64_t id, ts;
  };
  // Each Async call gives a begin and an end side by side, in call order rather than time order,
  // so 300 comes before 200 here.
  const Want want[] = {{"b", 7, 100}, {"e", 7, 300}, {"b", 8, 200}, {"e", 8, 400}};
  ASSERT_EQ(events.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    std::string_view ph;
    int64_t id = 0, ts = 0;
    ASSERT_EQ(events.at(i)["ph"].get(ph), simdjson::SUCCESS);
    ASSERT_EQ(events.at(i)["id"].get(id), simdjson::SUCCESS);
    ASSERT_EQ(events.at(i)["ts"].get(ts), simdjson::SUCCESS);
    EXPECT_EQ(ph, want[i].ph) << i;
    EXPECT_EQ(id, want[i].id) << i;
    EXPECT_EQ(ts, want[i].ts) << i;
  }
}

}  // namespace
}  // namespace varnix::trace
