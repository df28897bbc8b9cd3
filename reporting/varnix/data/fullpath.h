// Full paths of file-system entries, built from the parent's path and the entry's name.
#pragma once

#include <string>
#include <string_view>

namespace varnix::data {

// CleanPath returns the shortest path equivalent to p by purely lexical processing: runs of
// slashes become one, "." elements go, a ".." element goes together with the element before it
// (at the start of a rooted path it simply goes; at the start of a relative path it stays), and a
// trailing slash goes except from "/" itself. A result that would be empty is ".".
std::string CleanPath(std::string_view p);

// JoinPath joins the non-empty texts among parent and name with "/" and cleans the result. When
// both are empty the result is empty.
std::string JoinPath(std::string_view parent, std::string_view name);

}  // namespace varnix::data
