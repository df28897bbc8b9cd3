/*
 * Runs both functions over tables of inputs and expected texts, with empty, rooted and relative
 * paths and names that climb above their parent; a failed row prints its input and the remaining
 * rows still run.
 */
#include "reporting/varnix/data/fullpath.h"

#include <gtest/gtest.h>

namespace varnix::data {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only an element that is exactly ".." climbs, so "..a/b.." comes back unchanged.
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/", "a/b"},
      {"/", "/"},
      {"//", "/"},
      {"/a/", "/a"},
      {"x/../y", "y"},
      {"a/b/../../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/..", "."},
      {".", "."},
      {"./", "."},
      {"a/b/c/../../d", "a/d"},
      {"..a/b..", "..a/b.."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
}

TEST(JoinPath, Table) {
  struct Case {
    const char* parent;
    const char* name;
    const char* want;
  };
  // "a/" with "/b" becomes "a///b" before cleaning, so a slash at the start of a name does not
  // replace a non-empty parent.
  const Case cases[] = {
      {"", "", ""},
      {"", "b.txt", "b.txt"},
      {"", "/b.txt", "/b.txt"},
      {"", "./b//c", "b/c"},
      {"a", "b.txt", "a/b.txt"},
      {"a", "x/../y", "a/y"},
      {"a/", "/b", "a/b"},
      {"a", "", "a"},
      {"a", "..", "."},
      {"a", "../..", ".."},
      {"/srv", "data", "/srv/data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.parent, c.name), c.want) << c.parent << " + " << c.name;
  }
}

}  // namespace
}  // namespace varnix::data
