/*
 * Compares the exact text from Writer and AppendString, so a change in separators, member order or
 * escaping fails a test.
 */
#include "shared/json/writer.h"

#include <gtest/gtest.h>

namespace varnix::json {
namespace {

TEST(Writer, CompactNestedInOrder) {
  std::string out;
  Writer w(out);
  // The largest uint64_t would not survive a signed or floating type. The key after the list needs
  // its comma, which shows that the outer object's state outlives the nested containers.
  w.BeginObject()
      .Key("b")
      .Uint(18446744073709551615ULL)
      .Key("a")
      .Int(-5)
      .Key("list")
      .BeginArray()
      .String("x")
      .Bool(true)
      .Null()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("raw")
      .Raw(R"({"k":1})")
      .EndObject();
  EXPECT_EQ(out, R"({"b":18446744073709551615,"a":-5,"list":["x",true,null,{}],"raw":{"k":1}})");
}

TEST(AppendString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"h\xC3\xA9 \xE2\x82\xAC", "\"h\xC3\xA9 \xE2\x82\xAC\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace varnix::json
