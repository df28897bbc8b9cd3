#include "microservices/common/analytics/exec.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "microservices/common/analytics/connection.h"
#include "microservices/common/analytics/executor.h"
#include "shared/logging/format.h"
#include "shared/logging/logging.h"
#include "shared/trace/trace.h"

namespace varnix::analytics {

namespace {

const logging::LogFields logger;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kNdjson = "application/x-ndjson";
// Idle handles kept for reuse: as many as an executor runs at once.
constexpr size_t kMaxIdleHandles = 64;

long CurlVersionRange(uint16_t minVersion, uint16_t maxVersion) {
  long lo = CURL_SSLVERSION_TLSv1_2;
  switch (minVersion) {
    case 0x0301:
      lo = CURL_SSLVERSION_TLSv1_0;
      break;
    case 0x0302:
      lo = CURL_SSLVERSION_TLSv1_1;
      break;
    case 0x0303:
      lo = CURL_SSLVERSION_TLSv1_2;
      break;
    case 0x0304:
      lo = CURL_SSLVERSION_TLSv1_3;
      break;
  }
  long hi = CURL_SSLVERSION_MAX_TLSv1_3;
  switch (maxVersion) {
    case 0x0301:
      hi = CURL_SSLVERSION_MAX_TLSv1_0;
      break;
    case 0x0302:
      hi = CURL_SSLVERSION_MAX_TLSv1_1;
      break;
    case 0x0303:
      hi = CURL_SSLVERSION_MAX_TLSv1_2;
      break;
    case 0x0304:
      hi = CURL_SSLVERSION_MAX_TLSv1_3;
      break;
  }
  return lo | hi;
}

// What libcurl's callbacks gather while a transfer runs.
struct Transfer {
  std::string body;
  int status = 0;            // status of the last status line seen
  bool headersDone = false;  // the final (non-1xx) header block ended
  size_t maxBody = 0;
  bool tooLarge = false;  // the body passed maxBody: the transfer was aborted
  std::stop_token stop;   // the owner of the exchange is stopping
  bool cut = false;       // stop was requested: the transfer was aborted
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// What a transfer cut short by its owner's stop says.
constexpr std::string_view kCutShort = "exchange cut short because its owner is stopping";

HttpExchange CutShort(std::string_view method, const std::string& url) {
  HttpExchange ex;
  ex.failure = HttpFailure::kTransport;
  ex.err =
      std::make_shared<TransportError>(logging::Sprintf("%s \"%s\": %s", method, url, kCutShort));
  return ex;
}

// Called by libcurl while the transfer runs (about once a second while nothing moves): a
// non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->stop.stop_requested()) return 0;
  t->cut = true;
  return 1;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * n > t->maxBody - t->body.size()) {
    t->tooLarge = true;
    return 0;  // libcurl aborts the transfer
  }
  t->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK"
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) code = code * 10 + (line[i] - '0');
      t->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->headersDone = true;
  }
  return size * n;
}

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[data].unlock();
}

// How the "Final request is %v " line shows a request.
struct RequestView {
  std::string_view method;
  std::string_view url;
  std::string_view contentType;
  size_t contentLength;
};

}  // namespace
}  // namespace varnix::analytics

namespace varnix::logging {
template <>
struct ValueFormatter<analytics::RequestView> {
  static void Format(std::string& out, const analytics::RequestView& r, bool) {
    out += "&{Method:";
    out += r.method;
    out += " URL:";
    out += r.url;
    out += " Proto:HTTP/1.1 Header:map[Content-Type:[";
    out += r.contentType;
    out += "]] ContentLength:";
    out += std::to_string(r.contentLength);
    out += '}';
  }
};
}  // namespace varnix::logging

namespace varnix::analytics {

void HttpClient::GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, shareMu_.data());
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
  curl_share_cleanup(share_);
}

CURL* HttpClient::Take() {
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::Give(CURL* handle) {
  // Reset the options for the next exchange; the connections stay in the multi handle's cache.
  curl_easy_reset(handle);
  std::lock_guard lock(poolMu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(handle);
}

errors::Error HttpClient::CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  errors::Error err;
  if (rc != CURLUE_OK) {
    err = errors::New(logging::Sprintf("parse \"%s\": %s", url, curl_url_strerror(rc)));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      const std::string_view s(scheme);
      if (s != "http" && s != "https") {
        err = errors::New(logging::Sprintf("unsupported protocol scheme \"%s\"", s));
      }
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return err;
}

bool IsTransientStatus(int64_t status) {
  return status == 429 || status >= 500;
}

bool IsTransient(const errors::Error& err) {
  if (errors::As<TransportError>(err) != nullptr) return true;
  // No cluster address answered the probe that precedes every exchange.
  if (const auto* t = errors::As<errors::ErrorT>(err); t && t->Code() == errors::ErrOSInitFailed) {
    return true;
  }
  const auto* status = errors::As<UnsuccessfulStatusCodeError>(err);
  return status != nullptr && IsTransientStatus(status->Code);
}

bool KeepsBulkPairs(const errors::Error& err) {
  return !IsStatus(err, 400);
}

namespace {

// What Exec's outcome means for Send: an error as it is, else the answer decoded; an "error"
// member in it is an error.
errors::Error SendOutcome(std::string_view body, errors::Error err) {
  if (err) return err;
  MaybeInternalResponse resp;
  if (auto decodeErr = DecodeMaybeInternalResponse(body, resp)) return decodeErr;
  if (resp.Error) {
    const int64_t failed = resp.Internal ? resp.Internal->Shards.Failed : 0;
    return logging::Errorf("ES Send Failed on %d shard(s)\nES Send Failed  : %+v ", failed,
                           *resp.Error);
  }
  return nullptr;
}

// The options of every transfer: the URL, HTTP/1.1, the time limit, the shared caches and the
// callbacks filling `t`.
void SetTransferOptions(CURL* h, CURLSH* share, const std::string& url, Transfer& t,
                        std::chrono::milliseconds limit) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (t.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

// Mutual TLS with our own trusted roots, protocol versions and groups.
void SetTlsOptions(CURL* h, const HttpClientOptions& options) {
  curl_blob ca{const_cast<char*>(options.caPem.data()), options.caPem.size(), CURL_BLOB_COPY};
  // Our bundle is the only source of trusted roots: no compiled-in file or directory.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(h, CURLOPT_SSLCERT, options.certFile.c_str());
  curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(h, CURLOPT_SSLKEY, options.keyFile.c_str());
  curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CurlVersionRange(options.minVersion, options.maxVersion));
  if (!options.curves.empty()) curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, options.curves.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // No proxy, whatever the environment says.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
}

// The method, the Content-Type and the body; returns the header list to free after the transfer.
curl_slist* SetRequestOptions(CURL* h, const std::string& method, std::string_view contentType,
                              std::string_view body) {
  curl_slist* headers = nullptr;
  if (!contentType.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + std::string(contentType)).c_str());
  }
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      // Send the body at once instead of waiting for "100 Continue".
      headers = curl_slist_append(headers, "Expect:");
    }
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  return headers;
}

// What a finished transfer amounts to: a complete answer, or how it failed and what was read.
[[nodiscard]] HttpExchange ExchangeOf(CURL* h, CURLcode rc, Transfer& t, size_t maxBody,
                                      std::string_view method, const std::string& url) {
  const char* errbuf = t.errbuf;
  HttpExchange ex;
  if (t.cut) {
    // Whatever arrived is of no use to an owner that is going away; for the caller this is an
    // exchange without an answer.
    return CutShort(method, url);
  }
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    ex.status = static_cast<int>(code);
    ex.body = std::move(t.body);
    return ex;
  }
  const std::string detail = t.tooLarge
                                 ? "answer body larger than " + std::to_string(maxBody) + " bytes"
                             : errbuf[0] != 0 ? std::string(errbuf)
                                              : curl_easy_strerror(rc);
  if (t.tooLarge) t.body.clear();  // a cut answer is of no use
  ex.err = std::make_shared<TransportError>(logging::Sprintf("%s \"%s\": %s", method, url, detail));
  if (t.headersDone) {
    ex.failure = HttpFailure::kRead;
    ex.status = t.status;
    ex.body = std::move(t.body);
  } else {
    ex.failure = HttpFailure::kTransport;
  }
  return ex;
}

}  // namespace

struct PreparedTransfer::State : Transfer {};

PreparedTransfer::PreparedTransfer(HttpClient& client, std::string_view method, std::string url,
                                   std::string_view contentType, std::string_view body,
                                   std::optional<std::chrono::milliseconds> limit,
                                   std::stop_token stop)
    : client_(client), method_(method), url_(std::move(url)) {
  if (auto err = HttpClient::CheckURL(url_)) {
    early_.emplace();
    early_->failure = HttpFailure::kBuild;
    early_->err = err;
    return;
  }
  if (stop.stop_requested()) {
    early_ = CutShort(method_, url_);
    return;
  }
  handle_ = client_.Take();
  if (handle_ == nullptr) {
    early_.emplace();
    early_->failure = HttpFailure::kBuild;
    early_->err = errors::New("cannot create an HTTP transfer");
    return;
  }
  const HttpClientOptions& options = client_.options_;
  state_ = std::make_unique<State>();
  state_->maxBody = options.maxBody;
  state_->stop = std::move(stop);
  SetTransferOptions(handle_, client_.share_, url_, *state_,
                     limit ? std::min(*limit, options.timeout) : options.timeout);
  if (options.secure) SetTlsOptions(handle_, options);
  headers_ = SetRequestOptions(handle_, method_, contentType, body);
}

PreparedTransfer::~PreparedTransfer() {
  if (handle_ == nullptr) return;
  // The handle must not point at the header list any more once it is freed.
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers_);
  client_.Give(handle_);
}

void PreparedTransfer::Cut() {
  if (state_) state_->cut = true;
}

bool PreparedTransfer::AgainOnNewConnection(CURLcode rc) {
  if (again_ || handle_ == nullptr || !state_ || state_->cut) return false;
  if (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING) return false;
  // Anything received means the server had the request: it is not sent twice.
  if (state_->status != 0 || !state_->body.empty()) return false;
  long connects = 1;
  if (curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) {
    return false;  // a connection of its own failed: the server is the matter, not its age
  }
  again_ = true;
  curl_easy_setopt(handle_, CURLOPT_FRESH_CONNECT, 1L);
  return true;
}

HttpExchange PreparedTransfer::Finish(CURLcode rc) {
  if (early_) return std::move(*early_);
  return ExchangeOf(handle_, rc, *state_, client_.options_.maxBody, method_, url_);
}

errors::Error OpenSearch::Validated(const OSRequest& request) {
  auto err = request.Validate();
  if (err) logger.Errorf("Error while creating request to opensearch...  %s ", err);
  return err;
}

errors::Error OpenSearch::HostChosen(errors::Error err) {
  if (err) logger.Errorf("Unable to get opensearch host URI: %s", err);
  return err;
}

std::pair<OpenSearch::Outgoing, errors::Error> OpenSearch::Prepare(const WireRequest& request) {
  const Origin at = CurrentOrigin();
  Outgoing out;
  out.url.reserve(at.scheme.size() + at.host.size() + request.path.size() + 4);
  out.url.append(at.scheme).append("://").append(at.host).append("/").append(request.path);
  out.contentType = request.path == "_bulk" ? kNdjson : kJson;
  logger.Debugf("Open search request to handle : %s", out.url);
  logger.Debugf("Request method type : %s", request.method);
  logger.Debugf("Request body : %s", request.body);

  out.client = Client();
  errors::Error buildErr = HttpClient::CheckURL(out.url);
  if (!buildErr && !out.client) buildErr = errors::New("open search client is not initialised");
  if (buildErr) {
    logger.Errorf("Error while creating request to opensearch...  %s ", buildErr);
    return {std::move(out), buildErr};
  }
  logger.Debugf("Final request is %v ",
                RequestView{request.method, out.url, out.contentType, request.body.size()});
  return {std::move(out), nullptr};
}

void OpenSearch::ExchangeAsync(Executor& exec, WireRequest request,
                               std::function<void(std::string, errors::Error)> done) {
  exec.AssertOnLoop();
  auto [out, err] = Prepare(request);
  if (err) {
    done({}, err);
    return;
  }
  exec.Transfer(
      std::move(out.client),
      HttpRequest{std::move(request.method), std::move(out.url), std::string(out.contentType),
                  std::move(request.body), request.timeLimit, std::move(request.stop)},
      [this, done = std::move(done)](HttpExchange ex) {
        auto [body, err] = AnswerOf(std::move(ex));
        done(std::move(body), std::move(err));
      });
}

void OpenSearch::ExecAsync(Executor& exec, WireRequest request,
                           std::function<void(std::string, errors::Error)> done) {
  ChooseHostThenExchange(
      exec, [request = std::move(request)] { return request; }, std::move(done));
}

void OpenSearch::ExecAsync(Executor& exec, std::shared_ptr<OSRequest> request,
                           std::function<void(std::string, errors::Error)> done) {
  if (auto err = Validated(*request)) {
    exec.Defer([done = std::move(done), err] { done({}, err); });
    return;
  }
  // Made only once a host was chosen, as Exec makes it.
  ChooseHostThenExchange(
      exec, [request = std::move(request)] { return request->Wire(); }, std::move(done));
}

void OpenSearch::ChooseHostThenExchange(Executor& exec, std::function<WireRequest()> make,
                                        std::function<void(std::string, errors::Error)> done) {
  exec.Defer([this, &exec, make = std::move(make), done = std::move(done)]() mutable {
    ProbeOnLoop(exec, [this, &exec, make = std::move(make),
                       done = std::move(done)](errors::Error err) mutable {
      if (HostChosen(err)) {
        done({}, std::move(err));
        return;
      }
      ExchangeAsync(exec, make(), std::move(done));
    });
  });
}

void OpenSearch::SendAsync(Executor& exec, std::shared_ptr<OSRequest> request,
                           std::function<void(errors::Error)> done) {
  ExecAsync(exec, std::move(request),
            [done = std::move(done)](std::string body, errors::Error err) {
              done(SendOutcome(body, std::move(err)));
            });
}

std::pair<std::string, errors::Error> OpenSearch::AnswerOf(HttpExchange ex) {
  switch (ex.failure) {
    case HttpFailure::kNone:
      break;
    case HttpFailure::kBuild:
      logger.Errorf("Error while creating request to opensearch...  %s ", ex.err);
      return {{}, ex.err};
    case HttpFailure::kTransport:
      logger.Errorf("Request to open search failed...  %s ", ex.err);
      return {{}, ex.err};
    case HttpFailure::kRead:
      logger.Errorf("Error occurred while reading open search response...%s ", ex.err);
      return {std::move(ex.body), ex.err};
  }
  if (ex.status >= 200 && ex.status <= 299) {
    logger.Debugf("Response From Open Search : %s", ex.body);
    MarkSuccess();
    return {std::move(ex.body), nullptr};
  }
  errors::Error err = std::make_shared<UnsuccessfulStatusCodeError>(ex.status);
  if (ex.status == 404) {
    logger.Debugf("%s, response: %s", err, ex.body);
  } else {
    logger.Errorf("%s, response: %s", err, ex.body);
  }
  return {std::move(ex.body), err};
}

void OpenSearch::MarkSuccess() {
  const auto now = clk::Current().MonoNow();
  std::lock_guard lock(timeMu_);
  lastSuccess_ = now;
  // The cluster has just answered: a probe that failed while this exchange was on its way (a
  // probe timing out behind a slow bulk request) no longer tells its state. Keeping its error
  // would have SetOSURIHost report the cluster down from memory for the whole freshness window.
  health_ = nullptr;
}

Executor& OpenSearch::WaitLoop() {
  std::lock_guard lock(waitLoopMu_);
  // Only exchanges travel on it, each bounded by its own limit in real time: it never sleeps on
  // a clock, and does not follow (nor outlive) a test's.
  if (!waitLoop_) waitLoop_ = std::make_unique<Executor>(clk::Real());
  return *waitLoop_;
}

// The waiting adapters: the operations above, awaited.

errors::Error OpenSearch::SetOSURIHost() {
  trace::Span span("SetOSURIHost", "analytics");
  Executor& loop = WaitLoop();
  auto [err] = Await<errors::Error>(loop, [&](auto done) { SetOSURIHostAsync(loop, done); });
  return err;
}

std::pair<std::string, errors::Error> OpenSearch::Exec(const WireRequest& request) {
  Executor& loop = WaitLoop();
  auto [body, err] = Await<std::string, errors::Error>(
      loop, [&](auto done) { ExecAsync(loop, request, std::move(done)); });
  return {std::move(body), std::move(err)};
}

std::pair<std::string, errors::Error> OpenSearch::Exec(OSRequest& request) {
  Executor& loop = WaitLoop();
  // The caller keeps the request, alive until the operation has ended.
  std::shared_ptr<OSRequest> borrowed(&request, [](OSRequest*) {});
  auto [body, err] = Await<std::string, errors::Error>(
      loop, [&](auto done) { ExecAsync(loop, borrowed, std::move(done)); });
  return {std::move(body), std::move(err)};
}

errors::Error OpenSearch::Send(OSRequest& request) {
  Executor& loop = WaitLoop();
  std::shared_ptr<OSRequest> borrowed(&request, [](OSRequest*) {});
  auto [err] =
      Await<errors::Error>(loop, [&](auto done) { SendAsync(loop, borrowed, std::move(done)); });
  return err;
}

}  // namespace varnix::analytics
