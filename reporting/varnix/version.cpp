#include "reporting/varnix/version.h"

namespace varnix::shell {

// Both are given by the build (see this folder's CMakeLists.txt).
std::string_view Version() {
  return VARNIX_VERSION_TEXT;
}

std::string_view Revision() {
  return VARNIX_REVISION_TEXT;
}

std::string VersionLine() {
  return "varnix " + std::string(Version()) + " (revision " + std::string(Revision()) + ")";
}

}  // namespace varnix::shell
