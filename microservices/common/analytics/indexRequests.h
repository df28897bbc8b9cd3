// Index requests (exists, create, delete); the connection's index operations that use them are
// defined in indexRequests.cpp.
#pragma once

#include <string>

#include "microservices/common/analytics/types.h"

namespace varnix::analytics {

// HEAD {Index}: 2xx when the index exists, 404 when it does not.
class OSIndexExistsRequest : public OSRequest {
 public:
  OSIndexExistsRequest() = default;
  explicit OSIndexExistsRequest(std::string index) : Index(std::move(index)) {}
  std::string Body() override { return {}; }
  std::string Method() const override { return "HEAD"; }
  std::string Path() const override;

  std::string Index;
};

// PUT {Index} with the index definition as body.
class OSIndexCreateRequest : public OSRequest {
 public:
  OSIndexCreateRequest() = default;
  OSIndexCreateRequest(std::string index, std::string mapping)
      : Index(std::move(index)), Mapping(std::move(mapping)) {}
  std::string Body() override { return Mapping; }
  std::string Method() const override { return "PUT"; }
  std::string Path() const override;

  std::string Index;
  std::string Mapping;
};

// DELETE {Index}.
class OSIndexDeleteRequest : public OSRequest {
 public:
  OSIndexDeleteRequest() = default;
  explicit OSIndexDeleteRequest(std::string index) : Index(std::move(index)) {}
  std::string Body() override { return {}; }
  std::string Method() const override { return "DELETE"; }
  std::string Path() const override;

  std::string Index;
};

}  // namespace varnix::analytics
