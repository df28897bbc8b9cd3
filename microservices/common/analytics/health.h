// Choosing a cluster address that answers (OpenSearch::SetOSURIHost, declared in connection.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::analytics {

// The limit of one probe (HEAD /) of a cluster address.
inline constexpr std::chrono::milliseconds kProbeTimeLimit = std::chrono::seconds(10);

// The entries of an address list: split at every ",", blanks (only ' ') trimmed from both
// ends; empty entries are kept.
std::vector<std::string> SplitURIs(std::string_view uris);

}  // namespace varnix::analytics
