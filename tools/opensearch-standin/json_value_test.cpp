// Merge, noop detection, source filtering and number printing of the stand-in's documents.
#include "tools/opensearch-standin/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnix::standin {
namespace {

// Checks the document operations through JSON text: inputs are parsed, the operation runs, and the
// result is serialized and compared as a string, so key order and number format are checked as
// well. The tables cover merging with its changed flag, source filtering and the printing of
// doubles. The parser here is local, which works because FromDom copies everything into the
// returned Value. Invalid JSON makes value() throw, so a mistyped case fails its test.
Value Parse(const std::string& text) {
  simdjson::dom::parser parser;
  return FromDom(parser.parse(text).value());
}

TEST(JsonValueTest, MergeAndNoop) {
  struct Case {
    const char* stored;
    const char* doc;
    bool changed;
    const char* merged;
  };
  // Each row checks both the flag and the text, since a no-op must also leave the stored form
  // alone: 1.50 parses to the same double as 1.5, and reordered keys of an equal object keep the
  // stored order.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1})", false, R"({"a":1,"b":2})"},
      {R"({"a":1})", R"({"a":1.0})", true, R"({"a":1.0})"},  // 1 and 1.0 differ
      {R"({"a":1.5})", R"({"a":1.50})", false, R"({"a":1.5})"},
      {R"({"a":1})", R"({"c":null})", true, R"({"a":1,"c":null})"},  // new key appended
      {R"({"o":{"x":1,"y":2},"z":0})", R"({"o":{"y":3,"w":4}})", true,
       R"({"o":{"x":1,"y":3,"w":4},"z":0})"},  // objects merge recursively, order kept
      {R"({"o":{"x":1}})", R"({"o":{"x":1}})", false, R"({"o":{"x":1}})"},
      {R"({"l":[1,2]})", R"({"l":[1,2]})", false, R"({"l":[1,2]})"},
      {R"({"l":[1,2]})", R"({"l":[2,1]})", true, R"({"l":[2,1]})"},  // arrays replace, in order
      {R"({"o":{"x":1}})", R"({"o":5})", true, R"({"o":5})"},        // object replaced in place
      {R"({"m":{"b":1,"a":2}})", R"({"m":{"a":2,"b":1}})", false, R"({"m":{"b":1,"a":2}})"},
      {R"({"s":"x"})", R"({"s":"x","t":"\n\u00e9"})", true, R"({"s":"x","t":"\né"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " <- " + c.doc);
    Value stored = Parse(c.stored);
    EXPECT_EQ(Merge(stored, Parse(c.doc)), c.changed);
    EXPECT_EQ(Serialize(stored), c.merged);
  }
}

TEST(JsonValueTest, FilterSource) {
  // The second list element has no "a", so filtering by "list.a" must drop it; "empty" is an
  // object that is empty from the start and has to be excluded by name in the last case.
  const std::string source =
      R"({"name":"f","size":3,"meta":{"tier":1,"path":"/p","deep":{"k":1}},"list":[{"a":1,"b":2},{"b":3}],"empty":{}})";
  struct Case {
    std::vector<std::string> includes, excludes;
    const char* want;
  };
  const Case cases[] = {
      {{"size", "name"}, {}, R"({"name":"f","size":3})"},  // source order, not pattern order
      {{"meta.tier"}, {}, R"({"meta":{"tier":1}})"},
      {{"meta"}, {}, R"({"meta":{"tier":1,"path":"/p","deep":{"k":1}}})"},
      {{"me*"}, {"meta.deep"}, R"({"meta":{"tier":1,"path":"/p"}})"},
      {{"list.a"}, {}, R"({"list":[{"a":1}]})"},
      {{"missing"}, {}, R"({})"},
      {{}, {"meta", "list", "empty"}, R"({"name":"f","size":3})"},
  };
  const Value v = Parse(source);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Serialize(FilterSource(v, c.includes, c.excludes)), c.want);
  }
}

TEST(JsonValueTest, DoublesPrintLikeTheJvm) {
  // 0.001 and 1e7 sit on the two edges of plain notation: the lower one is still printed plainly,
  // the upper one already takes an exponent. 1234567.0 has as many digits as integer places, so
  // only ".0" is added.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},         {1.5, "1.5"},       {-2.25, "-2.25"},
      {0.001, "0.001"},     {0.0001, "1.0E-4"}, {1234567.0, "1234567.0"},
      {1e7, "1.0E7"},       {1.5e20, "1.5E20"}, {0.0, "0.0"},
      {123.456, "123.456"},
  };
  for (const auto& [d, want] : cases) {
    std::string out;
    AppendJavaDouble(out, d);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace varnix::standin
