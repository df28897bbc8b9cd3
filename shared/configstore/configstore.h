// The configuration store: shared settings and the shared log level, kept in ZooKeeper under
// "/qelvane/zelt/config".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/errors/errors.h"

namespace varnix::configstore {

// Returns the value of one setting by name (creating its node with the default when absent),
// or an error when the store cannot be reached or the name is unknown.
std::pair<std::string, errors::Error> GetConfigParam(std::string_view name);

// Replaces the store's setting lookup for the lifetime of a test; nullptr restores the store.
using ParamSource = std::function<std::pair<std::string, errors::Error>(std::string_view)>;
void SetParamSourceForTest(ParamSource source);

}  // namespace varnix::configstore
