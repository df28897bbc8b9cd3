/*
 * Splits a path at its slashes, keeps the surviving elements on a stack and writes them out again;
 * joined paths are cleaned too, so ".." in a name can climb out of its parent.
 */
#include "reporting/varnix/data/fullpath.h"

#include <vector>

namespace varnix::data {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // "a/b/../../.." pops b, then a, and keeps the last ".."; a kept ".." is never popped, so
      // "../.." stays two levels up.
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view parent, std::string_view name) {
  if (parent.empty() && name.empty()) return "";
  // Joining with "/" here would turn the relative "b.txt" into the rooted "/b.txt".
  if (parent.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(parent);
  std::string joined(parent);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

}  // namespace varnix::data
