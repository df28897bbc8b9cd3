/*
 * Pins the text that Sprintf and Sprint give for records, lists, errors, durations and mismatched
 * arguments, using two small record types with their own field tables.
 */
#include "shared/logging/format.h"

#include <gtest/gtest.h>

namespace varnix::logging {

struct Inner {
  std::string A;
  int64_t B = 0;
};
// Holds a list of records, so one value shows that %+v carries the field names down into nested
// elements.
struct Outer {
  std::string Name;
  std::vector<Inner> Items;
  bool Flag = false;
  uint32_t Count = 0;
};

}  // namespace varnix::logging

namespace varnix::json {
using logging::Inner;
using logging::Outer;
// The tables must be declared before the first Sprintf of these types, because the Record check is
// made when FormatValue is instantiated.
template <>
struct RecordTraits<Inner> {
  static constexpr auto fields =
      std::make_tuple(Field("A", "a", &Inner::A), Field("B", "b", &Inner::B));
};
template <>
struct RecordTraits<Outer> {
  static constexpr auto fields =
      std::make_tuple(Field("Name", "name", &Outer::Name), Field("Items", "items", &Outer::Items),
                      Field("Flag", "flag", &Outer::Flag), Field("Count", "count", &Outer::Count));
};

}  // namespace varnix::json

namespace varnix::logging {

namespace {

using namespace std::chrono_literals;

TEST(Sprintf, Verbs) {
  const Outer rec{"f", {{"c1", 0}, {"c2", 4096}}, true, 7};
  const errors::Error err = errors::New("boom");
  // A default error holds nothing and renders as <nil>.
  const errors::Error none;
  EXPECT_EQ(Sprintf("%+v", rec), "{Name:f Items:[{A:c1 B:0} {A:c2 B:4096}] Flag:true Count:7}");
  EXPECT_EQ(Sprintf("%v", rec), "{f [{c1 0} {c2 4096}] true 7}");
  EXPECT_EQ(Sprintf("%v", Outer{}), "{ [] false 0}");
  EXPECT_EQ(Sprintf("%s and %v", err, none), "boom and <nil>");
  EXPECT_EQ(Sprintf("%d|%v|%s", int64_t{-3}, uint64_t{18446744073709551615ULL}, "txt"),
            "-3|18446744073709551615|txt");
  EXPECT_EQ(Sprintf("retrying in %v for the %d time", clk::Duration(60s), 0),
            "retrying in 1m0s for the 0 time");
  EXPECT_EQ(Sprintf("100%% %v", std::vector<std::string>{"a", "b"}), "100% [a b]");
  EXPECT_EQ(Sprintf("line\nnext %v", std::string("x")), "line\nnext x");
}

TEST(Sprintf, ArgumentMismatches) {
  EXPECT_EQ(Sprintf("%v %v", 1), "1 %!v(MISSING)");
  EXPECT_EQ(Sprintf("%v", 1, 2), "1%!(EXTRA 2)");
  // %d accepts integers other than bool; another type is rendered inside the %!d( ) marker.
  EXPECT_EQ(Sprintf("%d", std::string("abc")), "%!d(abc)");
  EXPECT_EQ(Sprintf("%"), "%!(NOVERB)");
}

TEST(Sprint, BlanksOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("Set to default log level Error"), "Set to default log level Error");
  // A blank goes between 1 and 2, as neither is a text. Each later gap touches a text, so 2a3bc
  // runs together.
  EXPECT_EQ(Sprint(1, 2, "a", 3, "b", "c"), "1 2a3bc");
}

}  // namespace
}  // namespace varnix::logging
