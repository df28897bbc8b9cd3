/*
 * Checks the exact text that errors produce and how constant errors are told apart. The table rows
 * build an ErrorT directly, while the nesting test goes through MakeErrorT and passes one result
 * in as the next one's cause. The last test covers IsConst and the null form of Text.
 */
#include "shared/errors/errors.h"

#include <gtest/gtest.h>

namespace varnix::errors {
namespace {

TEST(ErrorT, TextForms) {
  const Error a = New("A");
  const Error b = New("B");
  const Error empty = New("");
  struct Case {
    const char* name;
    ErrorCodeT code;
    std::string message;
    std::vector<Error> wrapped;
    std::string want;
  };
  // Wrapped texts are joined bare, so A and B give "AB"; when they add up to nothing, the ", " is
  // left out too.
  const std::vector<Case> cases = {
      {"none",
       ErrConfigReadFailed,
       "Invalid ZK details",
       {},
       "ErrConfigReadFailed: Invalid ZK details"},
      {"one",
       ErrOSInitFailed,
       "Invalid Opensearch details",
       {a},
       "ErrOSInitFailed: Invalid Opensearch details, A"},
      {"two joined without separator", ErrOSInitFailed, "m", {a, b}, "ErrOSInitFailed: m, AB"},
      {"trailing blank kept",
       ErrOSInitFailed,
       "Failed to create mapping for index ",
       {a},
       "ErrOSInitFailed: Failed to create mapping for index , A"},
      {"empty wrapped text adds nothing",
       ErrInvalidInput,
       "Invalid Kafka details",
       {empty},
       "ErrInvalidInput: Invalid Kafka details"},
      {"null wrapped adds nothing",
       ErrInvalidInput,
       "Invalid Kafka details",
       {nullptr},
       "ErrInvalidInput: Invalid Kafka details"},
  };
  for (const auto& c : cases) {
    ErrorT e(c.code, c.message, c.wrapped);
    // The row name is printed on a mismatch, since every row fails at this same line.
    EXPECT_EQ(e.Error(), c.want) << c.name;
    EXPECT_EQ(e.String(), c.want) << c.name;
  }
}

TEST(ErrorT, NestedIndexSetUpText) {
  Error request = New("connection refused");
  Error inner = MakeErrorT(ErrOSInitFailed, "Failed to check if index exists", request);
  // The inner error's whole text, code included, follows the outer message, so the code appears
  // twice.
  Error outer = MakeErrorT(ErrOSInitFailed, "Failed to create reporting_cache index", inner);
  EXPECT_EQ(outer->Error(),
            "ErrOSInitFailed: Failed to create reporting_cache index, ErrOSInitFailed: Failed to "
            "check if index exists, connection refused");
  EXPECT_EQ(ErrOSInitFailed.String(), "ErrOSInitFailed");
}

TEST(ConstError, TextAndIdentity) {
  Error e = std::make_shared<constError>("UnknownEventType");
  EXPECT_EQ(e->Error(), "UnknownEventType");
  EXPECT_TRUE(IsConst(e, "UnknownEventType"));
  EXPECT_FALSE(IsConst(e, "Empty Message"));
  // The text matches, but New makes a TextError, so the cast inside IsConst yields null.
  EXPECT_FALSE(IsConst(New("UnknownEventType"), "UnknownEventType"));
  EXPECT_EQ(Text(nullptr), "<nil>");
}

}  // namespace
}  // namespace varnix::errors
