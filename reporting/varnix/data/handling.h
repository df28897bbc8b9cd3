// What the event handler's sources share: the lines a failed bulk flush logs, and the refusal of
// an event whose document id is empty.
#pragma once

#include <string_view>

#include "reporting/varnix/data/processor.h"
#include "shared/errors/errors.h"

namespace varnix::data::handling {

inline constexpr std::string_view kFileFlushError =
    "***Varnix***: Error sending bulk request to open search : %s ";
inline constexpr std::string_view kFlushError =
    "***Varnix***: Error sending bulk request to opensearch : %s ";

// A document id must not be empty: an update action without one makes the search store refuse
// the whole bulk request, and an insert without one is stored under an invented id.
[[nodiscard]] errors::Error MissingID(std::string_view kind, std::string_view key,
                                      InFlightMessage& msg, std::string_view index = {});

}  // namespace varnix::data::handling
