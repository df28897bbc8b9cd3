/*
 * Turns a text profile and three PEM files into OpenSSL client state. BuildClientTlsSettings
 * locates the files, reads the CA bundle, checks the key pair and parses the profile;
 * NewClientContext builds an SSL_CTX from that result; SetPeerHost then ties one SSL to its peer
 * and must run before the handshake. The CA bundle travels as text, but certificate and key travel
 * as paths and are read again for each context, so both files must still be there then. A null
 * errors::Error means success, and an unreadable profile file yields defaults instead of an error.
 */
#include "shared/tlscipher/tls_config.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varnix::tlscipher {

namespace {

// The set is fixed here, so unlike std::isspace the answer does not depend on the locale.
bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims ASCII white space and the Unicode white space that occurs in UTF-8 text files
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view Trim(std::string_view s) {
  // Gives the byte length of the white space character at the front, or 0 when there is none,
  // which ends the stripping loop below. For C2 A0 followed by "P256" it gives 2, then 0 at the
  // "P".
  auto leadingSpace = [](std::string_view v) -> size_t {
    if (v.empty()) return 0;
    const auto c = static_cast<unsigned char>(v[0]);
    if (IsSpace(c)) return 1;
    if (v.size() >= 2 && c == 0xC2 &&
        (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xA0))
      return 2;
    if (v.size() >= 3) {
      const auto c1 = static_cast<unsigned char>(v[1]);
      const auto c2 = static_cast<unsigned char>(v[2]);
      if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
      if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
        return 3;
      if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
      if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
    }
    return 0;
  };
  // A last byte such as 0xA0 proves nothing alone, so the bytes before it must match too: C2 A0 is
  // stripped as U+00A0, while C3 A0, a letter, stays whole.
  auto trailingSpace = [](std::string_view v) -> size_t {
    if (v.empty()) return 0;
    const auto c = static_cast<unsigned char>(v.back());
    if (IsSpace(c)) return 1;
    if (v.size() >= 2) {
      const auto p = static_cast<unsigned char>(v[v.size() - 2]);
      if (p == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
    }
    if (v.size() >= 3) {
      const auto a = static_cast<unsigned char>(v[v.size() - 3]);
      const auto b = static_cast<unsigned char>(v[v.size() - 2]);
      if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
      if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
      if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
      if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    }
    return 0;
  };
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// Matches the exact, case-sensitive name. An unknown name leaves `out` untouched, so the parser
// keeps the version it had.
bool VersionByName(std::string_view name, uint16_t& out) {
  static const std::pair<std::string_view, uint16_t> kVersions[] = {
      {"TLS10", kTLS10}, {"TLS11", kTLS11}, {"TLS12", kTLS12}, {"TLS13", kTLS13}};
  for (const auto& [n, v] : kVersions) {
    if (n == name) {
      out = v;
      return true;
    }
  }
  return false;
}

// Profile names carry no hyphen ("P256"), unlike the names CurveList writes for OpenSSL ("P-256").
bool CurveByName(std::string_view name, uint16_t& out) {
  static const std::pair<std::string_view, uint16_t> kCurves[] = {
      {"X25519", 29}, {"P256", 23}, {"P384", 24}, {"P521", 25}};
  for (const auto& [n, v] : kCurves) {
    if (n == name) {
      out = v;
      return true;
    }
  }
  return false;
}

bool ReadWhole(const std::string& path, std::string& out, errors::Error& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = errors::New("open " + path + ": " + std::strerror(errno));
    return false;
  }
  std::ostringstream ss;
  // An empty file sets the fail bit of `ss`, not of `in`, so it still counts as read and gives an
  // empty string.
  ss << in.rdbuf();
  if (in.bad()) {
    err = errors::New("read " + path + ": " + std::strerror(errno));
    return false;
  }
  out = ss.str();
  return true;
}

// 0 stands for an unknown version; OpenSSL's protocol setters take 0 as "no bound on this side".
int OpenSSLVersion(uint16_t v) {
  switch (v) {
    case kTLS10:
      return TLS1_VERSION;
    case kTLS11:
      return TLS1_1_VERSION;
    case kTLS12:
      return TLS1_2_VERSION;
    case kTLS13:
      return TLS1_3_VERSION;
  }
  return 0;
}

}  // namespace

// ERR_get_error removes the oldest entry on each call, so the text runs from oldest to newest and
// a second call finds an empty queue.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

TlsProfile ParseTlsProfile(std::string_view content) {
  TlsProfile p;
  size_t start = 0;
  // `start` moves past the line before any `continue`, so blank and comment lines advance too. For
  // "P521" `end` is 4 and `start` becomes 5, beyond the size, so the loop ends even when the break
  // at the bottom is skipped.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = Trim(content.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    uint16_t v;
    // Both keys are 12 characters long including "=", hence substr(12). A blank before "=" matches
    // neither prefix, and the line is then dropped as an unknown curve.
    if (line.starts_with("min_version=")) {
      if (VersionByName(Trim(line.substr(12)), v)) p.minVersion = v;
    } else if (line.starts_with("max_version=")) {
      if (VersionByName(Trim(line.substr(12)), v)) p.maxVersion = v;
    } else if (CurveByName(line, v)) {
      p.curves.push_back(v);
    }
    if (end == content.size()) break;
  }
  // Also applies when the file lists only curves that CurveByName does not know.
  if (p.curves.empty()) p.curves = {29, 23, 24};
  return p;
}

TlsProfile ReadTlsProfileFile(const std::string& path) {
  std::string content;
  errors::Error err;
  if (!ReadWhole(path, content, err)) return ParseTlsProfile("");
  return ParseTlsProfile(content);
}

TlsProfile ReadTlsProfile(std::string_view profileName) {
  return ReadTlsProfileFile(profileName == "server" ? "/etc/opt/pravik/zelt/tls.config"
                                                    : "/etc/opt/pravik/hestrel/tls.config");
}

// The colon is added only once a known name follows, so a skipped number leaves no gap: {24, 99,
// 24} gives "P-384:P-384".
std::string CurveList(const std::vector<uint16_t>& curves) {
  std::string out;
  for (uint16_t c : curves) {
    const char* name = nullptr;
    switch (c) {
      case 29:
        name = "X25519";
        break;
      case 23:
        name = "P-256";
        break;
      case 24:
        name = "P-384";
        break;
      case 25:
        name = "P-521";
        break;
    }
    if (name == nullptr) continue;
    if (!out.empty()) out += ':';
    out += name;
  }
  return out;
}

// Errors such as a denied permission count as existing, so the lookup settles on that path and the
// later open reports the real cause.
bool doesFileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// Each file is looked up by itself, so the CA bundle may come from the working directory and the
// key from the configuration directory. kConfigDir ends in a slash, which the plain concatenation
// relies on.
std::string LookupCertFile(std::string_view relativePath) {
  const std::string rel(relativePath);
  if (doesFileExists(rel)) return rel;
  const std::string abs = std::string(kConfigDir) + rel;
  if (doesFileExists(abs)) return abs;
  return rel;
}

errors::Error BuildClientTlsSettings(ClientTlsSettings& out, ClientTlsStep* failed) {
  if (failed) *failed = ClientTlsStep::kNone;
  out.caFile = LookupCertFile(kCAFile);
  out.certFile = LookupCertFile(kCertFile);
  out.keyFile = LookupCertFile(kKeyFile);
  errors::Error err;
  if (!ReadWhole(out.caFile, out.caPem, err)) {
    if (failed) *failed = ClientTlsStep::kReadCA;
    return err;
  }
  // The pair must load: both files readable, PEM data present, key matching the certificate.
  std::string certPem, keyPem;
  // The key is not read when the certificate fails, so `err` describes the first failure.
  if (!ReadWhole(out.certFile, certPem, err) || !ReadWhole(out.keyFile, keyPem, err)) {
    if (failed) *failed = ClientTlsStep::kKeyPair;
    return err;
  }
  // Failed OpenSSL calls leave entries in the thread's error queue; without clearing them they
  // would turn up in a later OpenSSLErrors text.
  auto fail = [&](const char* text) {
    if (failed) *failed = ClientTlsStep::kKeyPair;
    ERR_clear_error();
    return errors::New(text);
  };
  // The BIO reads straight from certPem without copying, so the string must outlive it.
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!cert) return fail("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) {
    X509_free(cert);
    return fail("tls: failed to find any PEM data in key input");
  }
  const bool match = X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!match) return fail("tls: private key does not match public key");
  // Read last, so a failure above leaves out.profile as it was.
  out.profile = ReadTlsProfile("server");
  return nullptr;
}

errors::Error NewClientContext(const ClientTlsSettings& s, SslCtxPtr& out) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return errors::New("tls: cannot create context: " + OpenSSLErrors());
  // Only our CA bundle is trusted: a fresh store, never the system's default paths.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  BIO* bio = BIO_new_mem_buf(s.caPem.data(), static_cast<int>(s.caPem.size()));
  // The store takes its own reference to each certificate, so ours is released at once. The loop
  // ends at the first read that yields no certificate.
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, c);
    X509_free(c);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the bundle, or skipped non-certificate parts
  // The certificate goes in before the key, so that the key can be compared with it. The chain
  // call also loads any intermediates after the first certificate, which BuildClientTlsSettings
  // does not look at.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), s.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return errors::New("tls: cannot load certificate and key pair: " + OpenSSLErrors());
  }
  SSL_CTX_set_min_proto_version(ctx.get(), OpenSSLVersion(s.profile.minVersion));
  SSL_CTX_set_max_proto_version(ctx.get(), OpenSSLVersion(s.profile.maxVersion));
  const std::string curves = CurveList(s.profile.curves);
  // An empty list leaves OpenSSL's default groups in force.
  if (!curves.empty() && SSL_CTX_set1_groups_list(ctx.get(), curves.c_str()) != 1) {
    return errors::New("tls: cannot use the curves " + curves + ": " + OpenSSLErrors());
  }
  // This covers the certificate chain only; matching the host needs SetPeerHost on each SSL.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  out = std::move(ctx);
  return nullptr;
}

// Changes the parameters of this SSL alone, so connections to different hosts can share one
// context.
errors::Error SetPeerHost(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  unsigned char buf[16];
  const bool isIP =
      inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
  // An address is matched against the certificate's IP entries, and no server name is sent, since
  // that extension carries DNS names only.
  if (isIP) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return errors::New("tls: invalid peer address " + host);
    return nullptr;
  }
  // A wildcard must fill its whole label: "*.host" can match, "w*.host" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return errors::New("tls: invalid peer host name " + host);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  return nullptr;
}

}  // namespace varnix::tlscipher
