// The indices the service writes to, ensured once at start-up.
#pragma once

#include <string_view>

#include "microservices/common/analytics/connection.h"

namespace varnix {

// The index definitions: compact JSON, created as they are.
extern const std::string_view kReportingCacheMapping;     // "reporting_cache"
extern const std::string_view kReportingFileInfoMapping;  // "reporting_fileinfo"
extern const std::string_view kReportingJobInfoMapping;   // "reporting_jobinfo"

// Creates "reporting_cache", "reporting_fileinfo" and "reporting_jobinfo" where missing and
// deletes the legacy "reporting_tierinfo" where present, stopping at the first failure.
[[nodiscard]] errors::Error CreateIndices(analytics::OpenSearch& conn);

}  // namespace varnix
