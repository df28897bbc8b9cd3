// TLS profile and certificate files shared by every TLS client of the service.
//
// The profile file names the allowed protocol versions and key-exchange curves; the three PEM
// files (CA bundle, service certificate, service key) are found in the working directory or
// under the family's configuration directory.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/errors/errors.h"

namespace varnix::tlscipher {

inline constexpr std::string_view kCAFile = "certs/rootCAs/SSCert.pem";
inline constexpr std::string_view kCertFile = "certs/servercert.pem";
inline constexpr std::string_view kKeyFile = "certs/serverkey.pem";
inline constexpr std::string_view kConfigDir = "/etc/opt/pravik/zelt/";

inline constexpr uint16_t kTLS10 = 0x0301;
inline constexpr uint16_t kTLS11 = 0x0302;
inline constexpr uint16_t kTLS12 = 0x0303;
inline constexpr uint16_t kTLS13 = 0x0304;

struct TlsProfile {
  uint16_t minVersion = kTLS12;
  uint16_t maxVersion = kTLS13;
  std::vector<uint16_t> curves;  // IANA supported-group numbers
};

// Parses profile file content; curves default to X25519, P-256, P-384 when none is listed.
TlsProfile ParseTlsProfile(std::string_view content);
// Reads the profile file of `profileName` afresh ("server" reads /etc/opt/pravik/zelt/tls.config,
// any other name /etc/opt/pravik/hestrel/tls.config); never fails.
TlsProfile ReadTlsProfile(std::string_view profileName);
// Same, with the file path given (tests).
TlsProfile ReadTlsProfileFile(const std::string& path);

// The curves as OpenSSL names them, joined by ":" (unknown numbers left out): the form taken by
// SSL_CTX_set1_groups_list, libcurl's CURLOPT_SSL_EC_CURVES and librdkafka's ssl.curves.list.
std::string CurveList(const std::vector<uint16_t>& curves);

// True unless the file system reports that the path does not exist.
bool doesFileExists(const std::string& path);

// The path to open for a relative certificate path: the working directory first, then the
// configuration directory, else the relative path itself.
std::string LookupCertFile(std::string_view relativePath);

// Everything a TLS client needs, read from the three files and the profile "server".
struct ClientTlsSettings {
  std::string caFile, certFile, keyFile;  // as looked up
  std::string caPem;                      // the CA bundle's content
  TlsProfile profile;
};

enum class ClientTlsStep { kNone, kReadCA, kKeyPair };

// Looks up the files, reads the CA bundle and checks that certificate and key load as a pair.
// On failure `failed` tells which step failed (the CA read or the key pair).
[[nodiscard]] errors::Error BuildClientTlsSettings(ClientTlsSettings& out,
                                                   ClientTlsStep* failed = nullptr);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// An OpenSSL client context: the CA bundle as the only trusted roots (non-certificate parts
// skipped), exactly one client key pair, the profile's version range and curves, peer
// verification on.
[[nodiscard]] errors::Error NewClientContext(const ClientTlsSettings& settings, SslCtxPtr& out);

// Makes the handshake of `ssl` verify the peer against `host` (a DNS name or an IP address)
// and sends it as the server name when it is a name.
[[nodiscard]] errors::Error SetPeerHost(SSL* ssl, const std::string& host);

// The text of the most recent OpenSSL errors of this thread (and clears them).
std::string OpenSSLErrors();

}  // namespace varnix::tlscipher
