#include "microservices/common/analytics/init.h"

#include <cstdlib>

#include "microservices/common/analytics/exec.h"
#include "shared/configstore/configstore.h"
#include "shared/logging/logging.h"
#include "shared/tlscipher/tls_config.h"

namespace varnix::analytics {

namespace {

const logging::LogFields logger;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::pair<std::string, errors::Error> GetConfigParamWithRetry(std::string_view name) {
  std::pair<std::string, errors::Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = configstore::GetConfigParam(name);
    if (!last.second) return last;
    logger.Errorf("%s, retrying in %v for the %d time", last.second, kSettingRetryWait, attempt);
    clk::Current().SleepFor(kSettingRetryWait);
  }
  return last;
}

errors::Error OpenSearch::initClient() {
  std::lock_guard lock(clientMu_);
  if (client_) return nullptr;
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(300);
  if (!Config.IsSecure) {
    client_ = std::make_shared<HttpClient>(std::move(options));
    std::lock_guard pathLock(pathMu);
    URI.Scheme = "http";
    return nullptr;
  }
  tlscipher::ClientTlsSettings tls;
  tlscipher::ClientTlsStep failed = tlscipher::ClientTlsStep::kNone;
  if (auto err = tlscipher::BuildClientTlsSettings(tls, &failed)) {
    if (failed == tlscipher::ClientTlsStep::kReadCA) {
      logger.Errorf("Error while reading CA cert file, %v\n", err);
    } else {
      logger.Errorf("Error while loading certificate and key pair, %v\n", err);
    }
    return err;
  }
  options.secure = true;
  options.caPem = std::move(tls.caPem);
  options.certFile = std::move(tls.certFile);
  options.keyFile = std::move(tls.keyFile);
  options.minVersion = tls.profile.minVersion;
  options.maxVersion = tls.profile.maxVersion;
  options.curves = tlscipher::CurveList(tls.profile.curves);
  client_ = std::make_shared<HttpClient>(std::move(options));
  std::lock_guard pathLock(pathMu);
  URI.Scheme = "https";
  return nullptr;
}

errors::Error Init() {
  OpenSearch& conn = OSConn;
  conn.Config.IsSecure = true;
  auto [uris, readErr] = GetConfigParamWithRetry("osuri");
  conn.Config.URIs = uris;
  std::string secureMode;
  errors::Error remembered;
  if (readErr || uris.empty()) {
    conn.Config.URIs = Env("OS_URI");
    secureMode = Env("OS_SECURE_MODE");
    remembered = readErr;
  } else {
    // A failed read leaves the text empty, which keeps secure mode on.
    secureMode = GetConfigParamWithRetry("ossecuremode").first;
  }
  if (conn.Config.URIs.empty()) {
    logger.Errorf("Invalid Opensearch details\n");
    return errors::MakeErrorT(errors::ErrOSInitFailed, "Invalid Opensearch details", remembered);
  }
  if (AsciiLower(secureMode) == "no") conn.Config.IsSecure = false;
  if (auto err = conn.initClient()) {
    logger.Errorf("Error while initializing http client\n");
    return err;
  }
  logger.Debugf("Successfully configured open search params\n");
  return nullptr;
}

}  // namespace varnix::analytics
