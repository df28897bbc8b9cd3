#include "shared/json/keys.h"

#include <gtest/gtest.h>

#include <array>

namespace varnix::json {
namespace {

TEST(MatchKey, ExactFirstThenIgnoringCase) {
  static constexpr std::array<std::string_view, 3> kNames = {"found", "_source", "FOUND"};
  struct Case {
    std::string_view key;
    int want;
  };
  const Case cases[] = {
      {"found", 0},
      {"FOUND", 2},  // the exact match wins over an earlier folded one
      {"Found", 0},
      {"_SOURCE", 1},
      {"f\xE2\x84\xAAund", -1},  // the Kelvin sign folds to k, not to o
      {"fo", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchKey(c.key, kNames), c.want) << c.key;
}

TEST(EqualFold, SimpleCaseMappings) {
  EXPECT_TRUE(
      EqualFold("\xE2\x84\xAA"
                "ey",
                "key"));                          // Kelvin sign
  EXPECT_TRUE(EqualFold("\xC5\xBFize", "SIZE"));  // long s
  EXPECT_FALSE(
      EqualFold("stra\xC3\x9F"
                "e",
                "strasse"));
  EXPECT_TRUE(EqualFold("\xff", "\xff"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

}  // namespace
}  // namespace varnix::json
