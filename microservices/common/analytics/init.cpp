/*
 * Reads the store's addresses and mode and builds the connection's HTTP client. Init reads the
 * settings with retries, hands them over through SetConfig and then calls initClient, which takes
 * the mode from there, so that order matters. clientMu_ guards the client, urlMu_ the
 * configuration, scheme and host, and timeMu_ the last success and health; where two are held at
 * once, clientMu_ is taken before urlMu_.
 */
#include "microservices/common/analytics/init.h"

#include <cstdlib>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/exec.h"
#include "microservices/common/analytics/executor.h"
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
  // When all attempts fail, the caller is held for 3 x 60 s, three minutes on the current clock,
  // before the error comes back.
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = configstore::GetConfigParam(name);
    if (!last.second) return last;
    logger.Errorf("%s, retrying in %v for the %d time", last.second, kSettingRetryWait, attempt);
    clk::Current().SleepFor(kSettingRetryWait);
  }
  return last;
}

OpenSearch OSConn;

OpenSearch::OpenSearch() = default;
OpenSearch::~OpenSearch() = default;

void OpenSearch::SetConfig(OSConfig config) {
  std::lock_guard lock(urlMu_);
  config_ = std::move(config);
}

errors::Error OpenSearch::initClient() {
  std::lock_guard lock(clientMu_);
  // An existing client is kept, so a repeated call changes nothing; a failed call leaves client_
  // null and the next one tries again.
  if (client_) return nullptr;
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(300);
  bool secure;
  {
    std::lock_guard urlLock(urlMu_);
    secure = config_.IsSecure;
  }
  if (!secure) {
    client_ = std::make_shared<HttpClient>(std::move(options));
    std::lock_guard urlLock(urlMu_);
    scheme_ = "http";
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
  // clientMu_ is still held here, so Client() cannot hand out the new client before scheme_
  // matches it.
  std::lock_guard urlLock(urlMu_);
  scheme_ = "https";
  return nullptr;
}

// The caller's copy of the pointer keeps the client alive even if ResetForTest drops it meanwhile.
std::shared_ptr<HttpClient> OpenSearch::Client() {
  std::lock_guard lock(clientMu_);
  return client_;
}

OpenSearch::Origin OpenSearch::CurrentOrigin() const {
  std::lock_guard lock(urlMu_);
  return Origin{scheme_, host_};
}

void OpenSearch::ResetForTest() {
  {
    std::lock_guard lock(clientMu_);
    client_.reset();
  }
  {
    std::lock_guard lock(urlMu_);
    scheme_.clear();
    host_.clear();
    config_ = OSConfig{};
  }
  std::lock_guard lock(timeMu_);
  lastSuccess_.reset();
  health_ = nullptr;
}

OpenSearch::TestState OpenSearch::StateForTest() const {
  TestState state;
  {
    std::lock_guard lock(urlMu_);
    state.config = config_;
    state.scheme = scheme_;
    state.host = host_;
  }
  std::lock_guard lock(timeMu_);
  state.lastSuccess = lastSuccess_;
  state.health = health_;
  return state;
}

errors::Error Init() {
  OSConfig config;
  config.IsSecure = true;
  auto [uris, readErr] = GetConfigParamWithRetry("osuri");
  config.URIs = uris;
  std::string secureMode;
  errors::Error remembered;
  // The addresses and the mode come from the same source: a failed read or an empty "osuri"
  // switches both to the environment. With OS_URI set and OS_SECURE_MODE "No", AsciiLower gives
  // "no" and plain HTTP is used; an unset mode gives empty text and keeps HTTPS.
  if (readErr || uris.empty()) {
    config.URIs = Env("OS_URI");
    secureMode = Env("OS_SECURE_MODE");
    remembered = readErr;
  } else {
    // A failed read leaves the text empty, which keeps secure mode on.
    secureMode = GetConfigParamWithRetry("ossecuremode").first;
  }
  if (config.URIs.empty()) {
    OSConn.SetConfig(std::move(config));
    logger.Errorf("Invalid Opensearch details\n");
    // remembered is null when the read worked but the value was empty, so there is a cause to pass
    // on only when the read itself failed.
    return errors::MakeErrorT(errors::ErrOSInitFailed, "Invalid Opensearch details", remembered);
  }
  if (AsciiLower(secureMode) == "no") config.IsSecure = false;
  OSConn.SetConfig(std::move(config));
  if (auto err = OSConn.initClient()) {
    logger.Errorf("Error while initializing http client\n");
    return err;
  }
  logger.Debugf("Successfully configured open search params\n");
  return nullptr;
}

}  // namespace varnix::analytics
