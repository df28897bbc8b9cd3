// The version of this build: the project's version and the source revision it was configured
// from ("unknown" when the build did not come from a git checkout).
#pragma once

#include <string>
#include <string_view>

namespace varnix::shell {

std::string_view Version();
std::string_view Revision();

// "varnix VERSION (revision REVISION)", as `varnix --version` prints it.
std::string VersionLine();

}  // namespace varnix::shell
