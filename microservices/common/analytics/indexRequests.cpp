/*
 * Gives each index request its path and carries out the connection's two index operations. Both
 * first ask with a HEAD request whether the index exists and then act on the answer, so an index
 * already in the wanted state costs one request. The look and the act are separate requests, so
 * another instance can come between them; an answer showing that it did counts as success. Other
 * failures come back wrapped in ErrOSInitFailed.
 */
#include "microservices/common/analytics/indexRequests.h"

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/docRequests.h"
#include "shared/logging/logging.h"

namespace varnix::analytics {

namespace {
const logging::LogFields logger;
}  // namespace

std::string OSIndexExistsRequest::Path() const {
  return EscapePathSegment(Index);
}

std::string OSIndexCreateRequest::Path() const {
  return EscapePathSegment(Index);
}

std::string OSIndexDeleteRequest::Path() const {
  return EscapePathSegment(Index);
}

errors::Error OpenSearch::CheckAndCreateIndex(std::string_view index, std::string_view mapping) {
  OSIndexExistsRequest exists{std::string(index)};
  auto [ignored, err] = Exec(exists);
  if (!err) {
    logger.Debugf("Index %s already exists", index);
    return nullptr;
  }
  // Only a 404 proves the index absent. Another failure, such as a 503, leaves its existence
  // unknown, so no create is tried.
  if (!IsStatus(err, 404)) {
    logger.Errorf("Failed to check if index %s exists: %v", index, err);
    return errors::MakeErrorT(errors::ErrOSInitFailed, "Failed to check if index exists", err);
  }
  OSIndexCreateRequest create{std::string(index), std::string(mapping)};
  auto [body, createErr] = Exec(create);
  // Another instance starting beside this one created it between the look and the create.
  constexpr std::string_view kExists = "resource_already_exists_exception";
  // A 400 can also mean a rejected mapping, so the status alone does not settle it; the error type
  // is looked for both in the body and in the error's own text.
  if (createErr && IsStatus(createErr, 400) &&
      (body.find(kExists) != std::string::npos ||
       errors::Text(createErr).find(kExists) != std::string::npos)) {
    logger.Debugf("Index %s already exists", index);
    return nullptr;
  }
  if (createErr) {
    logger.Errorf("Failed to create mapping %s for index %s with err %v", mapping, index,
                  createErr);
    return errors::MakeErrorT(errors::ErrOSInitFailed, "Failed to create mapping for index ",
                              createErr);
  }
  return nullptr;
}

errors::Error OpenSearch::CheckAndDeleteIndex(std::string_view index) {
  OSIndexExistsRequest exists{std::string(index)};
  auto [ignored, err] = Exec(exists);
  if (!err) {
    OSIndexDeleteRequest del{std::string(index)};
    auto [body, delErr] = Exec(del);
    // Another instance starting beside this one deleted it between the look and the delete.
    if (IsStatus(delErr, 404)) {
      logger.Debugf("Index %s already deleted", index);
      return nullptr;
    }
    if (delErr)
      return errors::MakeErrorT(errors::ErrOSInitFailed, "Failed to delete index", delErr);
    logger.Debugf("Index %s deleted", index);
    return nullptr;
  }
  if (IsStatus(err, 404)) {
    logger.Debugf("Index %s already deleted", index);
    return nullptr;
  }
  logger.Errorf("Failed to check if index %s exists: %v", index, err);
  return errors::MakeErrorT(errors::ErrOSInitFailed, "Failed to check if index exists", err);
}

}  // namespace varnix::analytics
