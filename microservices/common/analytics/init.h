// Setting up the process-wide connection from the configuration store and the environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "microservices/common/analytics/connection.h"

namespace varnix::analytics {

// Fills OSConn: the addresses ("osuri", else the environment variable "OS_URI"), the mode
// ("ossecuremode", else "OS_SECURE_MODE"; only "no" in any letter case selects plain HTTP) and
// the HTTP client.
[[nodiscard]] errors::Error Init();

// One setting from the configuration store: up to three attempts, each failure followed by a
// 60-second wait. Returns the last value and error after the third failure.
[[nodiscard]] std::pair<std::string, errors::Error> GetConfigParamWithRetry(std::string_view name);

// The wait after a failed setting read.
inline constexpr clk::Duration kSettingRetryWait = std::chrono::seconds(60);

}  // namespace varnix::analytics
