#include "reporting/varnix/check.h"

#include <librdkafka/rdkafka.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "microservices/common/analytics/exec.h"
#include "microservices/common/analytics/executor.h"
#include "microservices/common/analytics/health.h"
#include "reporting/varnix/version.h"
#include "shared/clock/clock.h"
#include "shared/configstore/configstore.h"
#include "shared/logging/logging.h"
#include "shared/mq/init.h"
#include "shared/mq/partitions.h"
#include "shared/mq/producer.h"
#include "shared/tlscipher/tls_config.h"
#include "shared/zookeeper/client.h"
#include "shared/zookeeper/conn.h"

namespace varnix::shell {

namespace {

constexpr std::string_view kTopic = "ReportingEvents";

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

std::string VersionName(uint16_t v) {
  switch (v) {
    case tlscipher::kTLS10:
      return "TLS 1.0";
    case tlscipher::kTLS11:
      return "TLS 1.1";
    case tlscipher::kTLS12:
      return "TLS 1.2";
    case tlscipher::kTLS13:
      return "TLS 1.3";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

std::vector<std::string> SplitAtCommas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// What is found out once and used by later checks.
struct Context {
  CheckOptions options;
  CheckReport report;
  bool tlsOk = false;
  tlscipher::ClientTlsSettings tls;
  bool identityOk = false;
  bool sessionOk = false;
  errors::Error sessionErr;  // why settings cannot come from ZooKeeper

  void Setting(std::string name, std::string value) {
    report.settings.emplace_back(std::move(name), std::move(value));
  }
  void Check(std::string what, bool ok, std::string detail) {
    report.checks.push_back(CheckLine{std::move(what), ok, std::move(detail)});
  }
};

// ---- TLS files ----

std::string AsnTimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Why the certificate does not chain to a CA of the bundle, empty when it does. The peers of
// the family trust the same bundle, so a certificate outside it is refused by all of them.
std::string VerifyAgainstBundle(X509* cert, const std::string& caFile) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
    return "cannot load the bundle: " + tlscipher::OpenSSLErrors();
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
    return "cannot verify: " + tlscipher::OpenSSLErrors();
  }
  // Validity is judged by the caller against the service's clock.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  if (X509_verify_cert(ctx.get()) == 1) return "";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// The certificate's subject and validity, or why it cannot be used now.
bool DescribeCertificate(const std::string& file, const std::string& caFile, std::string& detail) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  if (!bio) {
    detail = "cannot open the certificate " + file;
    return false;
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) {
    detail = "the certificate " + file + " holds no PEM certificate";
    return false;
  }
  char subject[256] = {0};
  X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
  time_t now = std::chrono::system_clock::to_time_t(clk::Current().Now());
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert.get());
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  if (X509_cmp_time(notAfter, &now) < 0) {
    detail = "the certificate " + file + " (" + subject + ") expired on " + AsnTimeText(notAfter);
    return false;
  }
  if (X509_cmp_time(notBefore, &now) > 0) {
    detail = "the certificate " + file + " (" + subject + ") is not valid before " +
             AsnTimeText(notBefore);
    return false;
  }
  if (std::string why = VerifyAgainstBundle(cert.get(), caFile); !why.empty()) {
    detail = "the certificate " + file + " (" + subject + ") is not signed by a CA of the bundle " +
             caFile + ": " + why + "; peers trusting that bundle refuse it";
    return false;
  }
  detail = std::string("certificate ") + subject + ", valid until " + AsnTimeText(notAfter) +
           ", signed by a CA of the bundle; key matches";
  return true;
}

void CheckTlsFiles(Context& c) {
  tlscipher::ClientTlsStep failed = tlscipher::ClientTlsStep::kNone;
  const errors::Error err = tlscipher::BuildClientTlsSettings(c.tls, &failed);
  const tlscipher::TlsProfile& p = c.tls.profile;
  c.Setting("TLS profile", VersionName(p.minVersion) + " to " + VersionName(p.maxVersion) +
                               ", curves " + tlscipher::CurveList(p.curves));
  c.Setting("CA bundle", tlscipher::LookupCertFile(tlscipher::kCAFile));
  c.Setting("certificate", tlscipher::LookupCertFile(tlscipher::kCertFile));
  c.Setting("key", tlscipher::LookupCertFile(tlscipher::kKeyFile));
  if (err) {
    const char* step = failed == tlscipher::ClientTlsStep::kReadCA ? "reading the CA bundle"
                                                                   : "loading certificate and key";
    c.Check("TLS files", false, std::string(step) + ": " + errors::Text(err));
    return;
  }
  tlscipher::SslCtxPtr ctx;
  if (auto cerr = tlscipher::NewClientContext(c.tls, ctx)) {
    c.Check("TLS files", false, errors::Text(cerr));
    return;
  }
  std::string detail;
  c.tlsOk = DescribeCertificate(c.tls.certFile, c.tls.caFile, detail);
  c.Check("TLS files", c.tlsOk, detail);
}

// ---- ZooKeeper ----

void CheckIdentity(Context& c) {
  std::string user, password;
  const errors::Error err = configstore::ReadDigestIdentity(user, password);
  const bool fromEnv = !Env("ZK_DIGEST_USER").empty() || !Env("ZK_DIGEST_PASSWORD").empty();
  const std::string source =
      fromEnv ? "ZK_DIGEST_USER and ZK_DIGEST_PASSWORD" : "the file " + Env("ZK_DIGEST_FILE");
  if (err) {
    c.Setting("ZooKeeper digest identity", "(none)");
    c.Check("ZooKeeper digest identity", false, errors::Text(err));
    return;
  }
  // The password is never shown, not even its length.
  c.Setting("ZooKeeper digest identity",
            "user " + user + ", password ******** (from " + source + ")");
  c.identityOk = true;
  c.Check("ZooKeeper digest identity", true, "user " + user + " from " + source);
}

// Dials every server address as the service does (mutual TLS, the server's certificate
// verified against the IP address dialled). Returns whether any answered.
bool CheckZooKeeperServers(Context& c, const std::string& uri) {
  bool any = false;
  const zookeeper::Dialer dial = configstore::ZooKeeperDialer();
  for (const std::string& entry : SplitAtCommas(uri)) {
    std::vector<std::string> addrs;
    if (auto err = zookeeper::ResolveServer(entry, addrs)) {
      c.Check("ZooKeeper " + entry, false, errors::Text(err));
      continue;
    }
    for (const std::string& addr : addrs) {
      std::unique_ptr<zookeeper::Connection> conn;
      if (auto err = dial("tcp", addr, c.options.attemptLimit, conn)) {
        c.Check("ZooKeeper " + addr, false, errors::Text(err));
        continue;
      }
      any = true;
      c.Check(
          "ZooKeeper " + addr, true,
          "TLS handshake done, server certificate verified for " + addr.substr(0, addr.rfind(':')));
    }
  }
  return any;
}

void CheckZooKeeper(Context& c) {
  CheckIdentity(c);
  const std::string uri = Env("ZK_URI");
  c.Setting("ZK_URI", uri.empty() ? "(not set)" : uri);
  if (uri.empty()) {
    c.sessionErr = errors::New("ZK_URI is not set");
    c.Check("ZooKeeper", false,
            "ZK_URI is not set: no shared settings and no log level, and every partition's chunk "
            "version generation stays 1, so chunk events of a re-created topic are skipped");
    return;
  }
  const bool reachable = CheckZooKeeperServers(c, uri);
  if (!reachable || !c.identityOk) {
    c.sessionErr =
        errors::New(!reachable ? "no ZooKeeper server could be reached" : "no digest identity");
    c.Check("ZooKeeper session", false, "not tried: " + errors::Text(c.sessionErr));
    return;
  }
  // The service's own set-up: authenticate, ensure the node tree; then read a setting, which a
  // wrong identity cannot do on nodes the family created.
  errors::Error err = configstore::InitConfigStore();
  if (!err) err = configstore::GetConfigParam("loglevel").second;
  if (err) {
    c.sessionErr = err;
    c.Check("ZooKeeper session", false, errors::Text(err));
    return;
  }
  c.sessionOk = true;
  c.Check("ZooKeeper session", true,
          "authenticated, settings readable under " + std::string(configstore::kConfigNode));
}

// ---- Settings read as the service reads them ----

// One setting from ZooKeeper, or the reason it cannot be read there.
std::pair<std::string, errors::Error> StoreValue(Context& c, std::string_view name) {
  if (!c.sessionOk) return {"", c.sessionErr};
  return configstore::GetConfigParam(name);
}

struct Endpoints {
  std::string uris;
  std::string mode;  // the secure-mode text as read
  bool secure = true;
};

// Where the value came from: ZooKeeper, or the environment variable with the reason.
std::string FromText(bool fromStore, const char* envName, const errors::Error& storeErr) {
  if (fromStore) return "from ZooKeeper";
  return std::string("from ") + envName +
         "; ZooKeeper: " + (storeErr ? errors::Text(storeErr) : std::string("no value"));
}

// Where one peer's addresses and mode come from, and how its modes read.
struct EndpointSource {
  const char* uriNode;  // the configuration store's nodes
  const char* modeNode;
  const char* uriEnv;  // the environment fallbacks, used when the store has no address list
  const char* modeEnv;
  const char* envNames;  // both, as the report names them
  const char* secureText;
  const char* plainText;
};

constexpr EndpointSource kStoreSource{"osuri",
                                      "ossecuremode",
                                      "OS_URI",
                                      "OS_SECURE_MODE",
                                      "OS_URI and OS_SECURE_MODE",
                                      "HTTPS with client certificate",
                                      "plain HTTP"};
constexpr EndpointSource kKafkaSource{"kafkauri",
                                      "kafkasecuremode",
                                      "KAFKA_URI",
                                      "KAFKA_SECURE_MODE",
                                      "KAFKA_URI and KAFKA_SECURE_MODE",
                                      "TLS with client certificate",
                                      "plaintext"};

// A peer's settings: its nodes, or its environment variables when the store has no address
// list; only "no" (any case) turns TLS off.
Endpoints ReadEndpoints(Context& c, const EndpointSource& src) {
  Endpoints e;
  auto [uris, err] = StoreValue(c, src.uriNode);
  const bool fromStore = !err && !uris.empty();
  if (fromStore) {
    e.uris = uris;
    e.mode = StoreValue(c, src.modeNode).first;
  } else {
    e.uris = Env(src.uriEnv);
    e.mode = Env(src.modeEnv);
  }
  e.secure = AsciiLower(e.mode) != "no";
  const char* env = fromStore ? nullptr : src.envNames;
  c.Setting(src.uriNode, (e.uris.empty() ? "(empty)" : MaskCredentials(e.uris)) + " (" +
                             FromText(fromStore, env, err) + ")");
  c.Setting(src.modeNode, "\"" + e.mode + "\": " + (e.secure ? src.secureText : src.plainText));
  return e;
}

// ---- Search store ----

void CheckSearchStore(Context& c) {
  const Endpoints e = ReadEndpoints(c, kStoreSource);
  if (e.uris.empty()) {
    c.Check("OpenSearch", false, "no address: osuri is empty and OS_URI is not set");
    return;
  }
  if (e.secure && !c.tlsOk) {
    c.Check("OpenSearch", false, "HTTPS needs the TLS files, which failed their check");
    return;
  }
  analytics::HttpClientOptions options;
  options.timeout = c.options.attemptLimit;
  if (e.secure) {
    options.secure = true;
    options.caPem = c.tls.caPem;
    options.certFile = c.tls.certFile;
    options.keyFile = c.tls.keyFile;
    options.minVersion = c.tls.profile.minVersion;
    options.maxVersion = c.tls.profile.maxVersion;
    options.curves = tlscipher::CurveList(c.tls.profile.curves);
  }
  auto client = std::make_shared<analytics::HttpClient>(options);
  analytics::Executor loop;
  const std::string scheme = e.secure ? "https" : "http";
  for (const std::string& entry : analytics::SplitURIs(e.uris)) {
    const std::string what = "OpenSearch " + scheme + "://" + MaskCredentials(entry);
    auto [ex] = analytics::Await<analytics::HttpExchange>(loop, [&](auto done) {
      loop.Transfer(client, {"HEAD", scheme + "://" + entry, {}, {}, {}, {}}, std::move(done));
    });
    if (ex.failure != analytics::HttpFailure::kNone) {
      c.Check(what, false, errors::Text(ex.err));
    } else if (ex.status != 200) {
      c.Check(what, false, "HEAD / answered " + std::to_string(ex.status) + ", not 200");
    } else {
      c.Check(what, true, "HEAD / answered 200");
    }
  }
}

// ---- Kafka ----

// Errors a librdkafka client reports while it tries its broker.
struct KafkaErrors {
  std::mutex mu;
  std::string first;
};

void OnKafkaError(rd_kafka_t*, int, const char* reason, void* opaque) {
  auto* e = static_cast<KafkaErrors*>(opaque);
  std::lock_guard lock(e->mu);
  if (e->first.empty()) e->first = reason;
}

void QuietKafkaLog(const rd_kafka_t*, int, const char*, const char*) {}

// A client of one broker with the service's consumer settings; fills `why` when it cannot be
// built.
rd_kafka_t* NewKafkaClient(const std::string& broker, const Endpoints& e, Context& c,
                           KafkaErrors& errs, std::string& why) {
  mq::Settings settings = mq::ClientSettingsFor(std::string(kTopic));
  if (e.secure) {
    for (auto& kv : mq::TlsSettings(c.tls)) settings.push_back(std::move(kv));
  }
  settings.emplace_back("bootstrap.servers", broker);
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      why = std::string("setting ") + k + ": " + errstr;
      rd_kafka_conf_destroy(conf);
      return nullptr;
    }
  }
  rd_kafka_conf_set_opaque(conf, &errs);
  rd_kafka_conf_set_error_cb(conf, OnKafkaError);
  rd_kafka_conf_set_log_cb(conf, QuietKafkaLog);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    why = errstr;  // the configuration is freed by rd_kafka_new on failure
  }
  return rk;
}

// The partitions this instance would read, as the setting says; `valid` false when the value
// cannot be used (then only the topic itself is asked for).
struct PartitionNeed {
  bool valid = true;
  mq::PartitionPlan plan;
};

std::string JoinPartitions(const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
  return out;
}

std::string PartitionWord(size_t n) {
  return n == 1 ? "partition " : "partitions ";
}

// What the plan makes the service read.
std::string DescribePlan(const mq::PartitionPlan& plan) {
  switch (plan.mode) {
    case mq::PartitionPlan::Mode::kDefault:
      return "partition 0 only";
    case mq::PartitionPlan::Mode::kList:
      return PartitionWord(plan.partitions.size()) + JoinPartitions(plan.partitions);
    case mq::PartitionPlan::Mode::kGroup:
      return "the partitions the consumer group varnix hands this instance";
  }
  return "";
}

// Reads "kafkapartitions" as the service does (KAFKA_PARTITIONS when ZooKeeper has no value),
// prints it, and adds a failed check when it cannot be used.
PartitionNeed ReadPartitions(Context& c) {
  auto [value, err] = StoreValue(c, "kafkapartitions");
  const bool fromStore = !err && !mq::TrimSpace(value).empty();
  if (!fromStore) value = Env("KAFKA_PARTITIONS");
  const std::string storeText = err ? errors::Text(err) : std::string("no value");
  std::string from;
  if (fromStore) {
    from = "from ZooKeeper";
  } else if (!value.empty()) {
    from = FromText(false, "KAFKA_PARTITIONS", err);
  } else {
    from = "the default: KAFKA_PARTITIONS is not set; ZooKeeper: " + storeText;
  }
  PartitionNeed need;
  auto [plan, perr] = mq::ParsePartitions(value);
  std::string quoted;
  logging::AppendQuoted(quoted, value);
  if (perr) {
    need.valid = false;
    c.Setting("kafkapartitions", quoted + ": not usable (" + from + ")");
    c.Check("Kafka partitions", false,
            std::string(fromStore ? "kafkapartitions " : "KAFKA_PARTITIONS ") + errors::Text(perr));
    return need;
  }
  need.plan = std::move(plan);
  c.Setting("kafkapartitions", quoted + ": " + DescribePlan(need.plan) + " (" + from + ")");
  return need;
}

// Why the topic's partitions do not serve the plan, empty when they do; `found` says what is
// there when they do.
std::string MissingPartitions(const rd_kafka_metadata_topic_t& topic, const PartitionNeed& need,
                              std::string& found) {
  std::vector<int32_t> have;
  for (int p = 0; p < topic.partition_cnt; ++p) have.push_back(topic.partitions[p].id);
  const std::string name(kTopic);
  if (!need.valid || need.plan.mode == mq::PartitionPlan::Mode::kGroup) {
    if (have.empty()) return "answered, but the topic " + name + " has no partition";
    found = "topic " + name + " has " + std::to_string(have.size()) +
            (have.size() == 1 ? " partition" : " partitions");
    if (need.valid) found += " for the group to hand out";
    return "";
  }
  std::vector<int32_t> missing;
  for (int32_t id : need.plan.partitions) {
    if (std::find(have.begin(), have.end(), id) == have.end()) missing.push_back(id);
  }
  if (!missing.empty()) {
    return "answered, but the topic " + name + " has no " + PartitionWord(missing.size()) +
           JoinPartitions(missing);
  }
  found = "topic " + name + " has " + PartitionWord(need.plan.partitions.size()) +
          JoinPartitions(need.plan.partitions);
  return "";
}

// Asks one broker for the cluster's metadata until it answers, reports an error or the limit
// passes; checks that the topic has the partitions the setting asks for (partition 0 by
// default, at least one for the group).
void CheckKafkaBroker(Context& c, const std::string& broker, const Endpoints& e,
                      const PartitionNeed& need) {
  const std::string what = "Kafka " + MaskCredentials(broker);
  KafkaErrors errs;
  std::string why;
  rd_kafka_t* rk = NewKafkaClient(broker, e, c, errs, why);
  if (rk == nullptr) {
    c.Check(what, false, why);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + c.options.kafkaLimit;
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TRANSPORT;
  while (std::chrono::steady_clock::now() < until) {
    err = rd_kafka_metadata(rk, 1, nullptr, &md, 500);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
    rd_kafka_poll(rk, 0);  // serves the error callback
    std::lock_guard lock(errs.mu);
    if (!errs.first.empty()) break;
  }
  rd_kafka_poll(rk, 0);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::lock_guard lock(errs.mu);
    c.Check(what, false, errs.first.empty() ? rd_kafka_err2str(err) : errs.first);
  } else {
    const rd_kafka_metadata_topic_t* topic = nullptr;
    for (int i = 0; i < md->topic_cnt; ++i) {
      if (kTopic == md->topics[i].topic) topic = &md->topics[i];
    }
    std::string found;
    if (topic == nullptr) {
      c.Check(what, false, "answered, but the topic " + std::string(kTopic) + " does not exist");
    } else if (std::string missing = MissingPartitions(*topic, need, found); !missing.empty()) {
      c.Check(what, false, missing);
    } else {
      c.Check(what, true,
              std::string(e.secure ? "TLS, " : "plaintext, ") + "metadata answered; " + found);
    }
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_destroy(rk);
}

// Reads "deadlettertopic" as the service does (KAFKA_DEAD_LETTER_TOPIC when ZooKeeper has no
// value) and prints it; empty when none is set.
std::string ReadDeadLetterTopic(Context& c) {
  auto [value, err] = StoreValue(c, "deadlettertopic");
  std::string topic(mq::TrimSpace(value));
  const bool fromStore = !err && !topic.empty();
  if (!fromStore) topic = std::string(mq::TrimSpace(Env("KAFKA_DEAD_LETTER_TOPIC")));
  if (topic.empty()) {
    c.Setting("deadlettertopic",
              "(empty): refused messages are logged, counted and committed past (ZooKeeper: " +
                  (err ? errors::Text(err) : std::string("no value")) +
                  "; KAFKA_DEAD_LETTER_TOPIC is not set)");
    return topic;
  }
  std::string quoted;
  logging::AppendQuoted(quoted, topic);
  c.Setting("deadlettertopic",
            quoted + " (" + FromText(fromStore, "KAFKA_DEAD_LETTER_TOPIC", err) + ")");
  return topic;
}

// The dead-letter topic can be written: the cluster lists it, and an idempotent producer of the
// service's brokers and TLS set-up gets its producer id. Nothing is written to it.
void CheckDeadLetterTopic(Context& c, const Endpoints& e, const std::string& topic) {
  const std::string what = "Dead-letter topic " + topic;
  mq::Settings settings = mq::ProducerSettings("ZELT" + std::string(kTopic) + "DeadLetters");
  if (e.secure) {
    for (auto& kv : mq::TlsSettings(c.tls)) settings.push_back(std::move(kv));
  }
  settings.push_back(mq::kStateStatistics);
  auto [producer, err] = mq::Producer::New(mq::SplitBrokers(e.uris), settings);
  if (err) {
    c.Check(what, false, errors::Text(err));
    return;
  }
  if (auto werr = producer->CheckWritable(topic, c.options.kafkaLimit)) {
    c.Check(what, false, errors::Text(werr));
    return;
  }
  c.Check(what, true, "listed by the cluster; the idempotent producer got its producer id");
}

void CheckKafka(Context& c) {
  const Endpoints e = ReadEndpoints(c, kKafkaSource);
  const PartitionNeed need = ReadPartitions(c);
  const std::string deadLetters = ReadDeadLetterTopic(c);
  if (e.uris.empty() || e.mode.empty()) {
    c.Check("Kafka", false,
            e.uris.empty() ? "no broker list: kafkauri is empty and KAFKA_URI is not set"
                           : "no secure mode: the service refuses Kafka details without one");
    return;
  }
  if (e.secure && !c.tlsOk) {
    c.Check("Kafka", false, "TLS needs the TLS files, which failed their check");
    return;
  }
  for (const std::string& broker : mq::SplitBrokers(e.uris)) CheckKafkaBroker(c, broker, e, need);
  if (!deadLetters.empty()) CheckDeadLetterTopic(c, e, deadLetters);
}

}  // namespace

bool CheckReport::Passed() const {
  for (const auto& l : checks) {
    if (!l.ok) return false;
  }
  return !checks.empty();
}

const CheckLine* CheckReport::Find(std::string_view what) const {
  for (const auto& l : checks) {
    if (l.what == what) return &l;
  }
  return nullptr;
}

std::string MaskCredentials(std::string_view uris) {
  std::string out;
  bool first = true;
  for (const std::string& entry : SplitAtCommas(uris)) {
    if (!first) out += ',';
    first = false;
    // userinfo ends at the last "@" before the path; its password follows the first ":".
    const size_t scheme = entry.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = entry.find('/', start);
    const size_t at = entry.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at == std::string::npos || at < start) {
      out += entry;
      continue;
    }
    const size_t colon = entry.find(':', start);
    if (colon == std::string::npos || colon > at) {
      out += entry;
      continue;
    }
    out += entry.substr(0, colon + 1) + "***" + entry.substr(at);
  }
  return out;
}

CheckReport RunChecks(const CheckOptions& options) {
  Context c;
  c.options = options;
  CheckTlsFiles(c);
  CheckZooKeeper(c);
  CheckKafka(c);
  CheckSearchStore(c);
  return std::move(c.report);
}

std::string FormatReport(const CheckReport& report) {
  std::string out = VersionLine() + ": configuration check\n\nSettings in effect:\n";
  size_t width = 0;
  for (const auto& [name, value] : report.settings) width = std::max(width, name.size());
  for (const auto& [name, value] : report.settings) {
    out += "  " + name + std::string(width - name.size() + 2, ' ') + value + "\n";
  }
  out += "\nChecks:\n";
  size_t passed = 0;
  for (const auto& l : report.checks) {
    passed += l.ok ? 1 : 0;
    out += std::string(l.ok ? "  ok    " : "  FAIL  ") + l.what + ": " + l.detail + "\n";
  }
  out += "\n" + std::to_string(passed) + " of " + std::to_string(report.checks.size()) +
         " checks passed" + (report.Passed() ? "" : "; the service would not run as set up") + "\n";
  return out;
}

int RunCheckMode(std::ostream& out, const CheckOptions& options) {
  // The modules the checks use log as they do in the service; the report says it better.
  logging::SetOutput([](std::string_view) { return true; });
  const CheckReport report = RunChecks(options);
  out << FormatReport(report) << std::flush;
  logging::SetOutput(nullptr);
  return report.Passed() ? 0 : 1;
}

}  // namespace varnix::shell
