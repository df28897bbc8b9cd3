#include "shared/configstore/configstore.h"

#include <mutex>

namespace varnix::configstore {

namespace {
std::mutex g_testMu;
ParamSource g_testSource;
}  // namespace

void SetParamSourceForTest(ParamSource source) {
  std::lock_guard lock(g_testMu);
  g_testSource = std::move(source);
}

std::pair<std::string, errors::Error> GetConfigParam(std::string_view name) {
  {
    std::lock_guard lock(g_testMu);
    if (g_testSource) return g_testSource(name);
  }
  // The ZooKeeper-backed store is not connected in this build yet.
  return {"", errors::New("configuration store is not available")};
}

}  // namespace varnix::configstore
