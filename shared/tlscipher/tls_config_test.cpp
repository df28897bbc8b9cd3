/*
 * Tests profile parsing, file lookup, key pair errors, curve naming and the groups a real
 * handshake offers. Tests on CertLookupTest run inside a scratch working directory, so the
 * relative certificate paths resolve to files the test itself writes. A file absent there is still
 * looked for in the configuration directory, so the missing-file cases need that directory to lack
 * it as well. Error texts are compared in full, and rewording a message in the code breaks them.
 */
#include "shared/tlscipher/tls_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace varnix::tlscipher {
namespace {

namespace fs = std::filesystem;

// Each row states the whole expected profile, so a row that sets one field also checks that the
// others keep their defaults. The CRLF row passes because the parser splits at "\n" and Trim then
// removes the "\r".
TEST(TlsProfile, ParseTable) {
  const std::vector<uint16_t> kDefault = {29, 23, 24};
  struct Case {
    const char* name;
    std::string content;
    uint16_t min, max;
    std::vector<uint16_t> curves;
  };
  const Case cases[] = {
      {"empty", "", kTLS12, kTLS13, kDefault},
      {"comments only", "# a comment\n\n   \n#min_version=TLS13\n", kTLS12, kTLS13, kDefault},
      {"P521 alone", "P521\n", kTLS12, kTLS13, {25}},
      {"min TLS13", "min_version=TLS13", kTLS13, kTLS13, kDefault},
      {"min with blank after =", "min_version= TLS13\n", kTLS13, kTLS13, kDefault},
      {"lower case name ignored", "min_version=tls13\n", kTLS12, kTLS13, kDefault},
      {"blank before = ignored", "min_version = TLS13\n", kTLS12, kTLS13, kDefault},
      {"CRLF",
       "min_version=TLS13\r\nmax_version=TLS13\r\nP384\r\nX25519\r\n",
       kTLS13,
       kTLS13,
       {24, 29}},
      {"later line wins, duplicates kept",
       "max_version=TLS12\nmax_version=TLS11\nP256\nP256\n",
       kTLS12,
       kTLS11,
       {23, 23}},
      {"indented and unknown lines", "  \tP384  \nfoo\nmin_version=TLS10\n", kTLS10, kTLS13, {24}},
      {"unicode white space trimmed", "\xC2\xA0P256\xE3\x80\x80\n", kTLS12, kTLS13, {23}},
  };
  for (const auto& c : cases) {
    const TlsProfile p = ParseTlsProfile(c.content);
    EXPECT_EQ(p.minVersion, c.min) << c.name;
    EXPECT_EQ(p.maxVersion, c.max) << c.name;
    EXPECT_EQ(p.curves, c.curves) << c.name;
  }
}

TEST(TlsProfile, MissingFileGivesDefaults) {
  const TlsProfile p = ReadTlsProfileFile("/nonexistent/tls.config");
  EXPECT_EQ(p.minVersion, kTLS12);
  EXPECT_EQ(p.maxVersion, kTLS13);
  EXPECT_EQ(p.curves, (std::vector<uint16_t>{29, 23, 24}));
}

// Runs in a scratch working directory.
class CertLookupTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart. Tests within one process reuse the same
  // name, which works because TearDown removes the directory each time.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tlscipher-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "certs/rootCAs");
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaving the directory comes before deleting it; otherwise the process would stand in a
    // removed directory and the next SetUp could not read its current path.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

TEST_F(CertLookupTest, WorkingDirectoryFirstElseRelativePath) {
  // The absolute location is not ours to write in tests; a missing file falls back to the
  // relative path so that the open reports it.
  EXPECT_EQ(LookupCertFile("certs/none.pem"), "certs/none.pem");
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // lookup.
  std::ofstream("certs/rootCAs/SSCert.pem") << "x";
  EXPECT_EQ(LookupCertFile(kCAFile), "certs/rootCAs/SSCert.pem");
}

TEST_F(CertLookupTest, MissingFilesNameTheRelativePath) {
  ClientTlsSettings s;
  ClientTlsStep step;
  errors::Error err = BuildClientTlsSettings(s, &step);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(step, ClientTlsStep::kReadCA);
  EXPECT_EQ(err->Error(), "open certs/rootCAs/SSCert.pem: No such file or directory");
}

TEST_F(CertLookupTest, KeyPairFailures) {
  // The CA step only reads the bundle without parsing it, so this text passes and the failure
  // moves on to the certificate file.
  std::ofstream("certs/rootCAs/SSCert.pem") << "not a certificate\n";
  ClientTlsSettings s;
  ClientTlsStep step;
  errors::Error err = BuildClientTlsSettings(s, &step);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(step, ClientTlsStep::kKeyPair);
  EXPECT_EQ(err->Error(), "open certs/servercert.pem: No such file or directory");
  // Both files are needed here: they are read before either is parsed, and a missing key would
  // give an open error instead.
  std::ofstream("certs/servercert.pem") << "garbage";
  std::ofstream("certs/serverkey.pem") << "garbage";
  err = BuildClientTlsSettings(s, &step);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "tls: failed to find any PEM data in certificate input");
}

TEST(CurveList, OpenSSLNames) {
  EXPECT_EQ(CurveList({29, 23, 24}), "X25519:P-256:P-384");
  EXPECT_EQ(CurveList({25}), "P-521");
  EXPECT_EQ(CurveList({24, 99, 24}), "P-384:P-384");
  EXPECT_EQ(CurveList({}), "");
}

// The profile's curves are the groups a client context offers, in the profile's order.
TEST_F(CertLookupTest, ClientContextOffersTheProfileCurves) {
  // Needs the openssl command. The certificate is self-signed, so a copy of it serves as the CA
  // bundle. Its P-256 key only signs and does not limit the key-exchange curves tried below.
  ASSERT_EQ(std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                        "-keyout certs/serverkey.pem -out certs/servercert.pem -subj /CN=t "
                        "-days 1 >/dev/null 2>&1"),
            0);
  fs::copy_file("certs/servercert.pem", "certs/rootCAs/SSCert.pem");
  ClientTlsSettings s;
  ASSERT_EQ(BuildClientTlsSettings(s), nullptr);
  struct Case {
    std::vector<uint16_t> curves;
    std::vector<int> nids;
  };
  const Case cases[] = {
      {{24, 29}, {NID_secp384r1, NID_X25519}},
      {{25}, {NID_secp521r1}},
      {{29, 23, 24}, {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1}},
  };
  // A server on the same key pair, reached through an in-memory pair of BIOs; it reports the
  // groups the client offered.
  SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server.get(), "certs/servercert.pem"), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server.get(), "certs/serverkey.pem", SSL_FILETYPE_PEM), 1);
  for (const auto& c : cases) {
    // Only the curves change between cases; the paths and the CA text are reused for each new
    // context.
    s.profile.curves = c.curves;
    SslCtxPtr ctx;
    ASSERT_EQ(NewClientContext(s, ctx), nullptr);
    SSL* cli = SSL_new(ctx.get());
    SSL* srv = SSL_new(server.get());
    BIO *a = nullptr, *b = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&a, 0, &b, 0), 1);
    // Each SSL takes over its BIO for both reading and writing, so SSL_free at the end of the case
    // releases the BIO too.
    SSL_set_bio(cli, a, a);
    SSL_set_bio(srv, b, b);
    SSL_set_connect_state(cli);
    SSL_set_accept_state(srv);
    bool cliDone = false, srvDone = false;
    // Each call gets only as far as the bytes from the other side allow, so the two ends take
    // turns. A side that is done is not called again, and the limit of 20 rounds stops a handshake
    // that cannot finish.
    for (int i = 0; i < 20 && !(cliDone && srvDone); ++i) {
      cliDone = cliDone || SSL_do_handshake(cli) == 1;
      srvDone = srvDone || SSL_do_handshake(srv) == 1;
    }
    ASSERT_TRUE(cliDone && srvDone) << CurveList(c.curves) << " " << OpenSSLErrors();
    // With a null array the call only returns the count, which sizes the vector for the second
    // call.
    std::vector<int> offered(static_cast<size_t>(SSL_get1_groups(srv, nullptr)));
    SSL_get1_groups(srv, offered.data());
    EXPECT_EQ(offered, c.nids) << CurveList(c.curves);
    // The first curve listed is expected to win: {24, 29} must settle on secp384r1, which shows
    // that the order in the profile matters.
    EXPECT_EQ(SSL_get_negotiated_group(cli), c.nids[0]) << CurveList(c.curves);
    SSL_free(cli);
    SSL_free(srv);
  }
}

TEST(DoesFileExists, PermissionErrorCountsAsExisting) {
  // A missing parent directory gives ENOENT just as a missing file does.
  EXPECT_FALSE(doesFileExists("/nonexistent-dir/file"));
  EXPECT_TRUE(doesFileExists("/"));
  // A path below a regular file reports ENOTDIR, not ENOENT: it counts as existing.
  EXPECT_TRUE(doesFileExists("/etc/hostname/child"));
}

}  // namespace
}  // namespace varnix::tlscipher
