// Test support: a real ZooKeeper server over mutual TLS, started by scripts/zk-start.sh.
//
// The shared server comes from the environment of scripts/test.sh (VARNIX_TEST_ZK_URI,
// VARNIX_TEST_ZK_CERTS, VARNIX_TEST_ZK_DIR); when those are missing the first test that asks
// starts one itself and stops it when the process exits.
#pragma once

#include <memory>
#include <string>

#include "shared/errors/errors.h"
#include "shared/zookeeper/client.h"
#include "shared/zookeeper/conn.h"

namespace varnix::zookeeper::testing {

struct ServerInfo {
  std::string uri;  // 127.0.0.1:PORT
  std::string
      certsDir;     // holds certs/rootCAs/SSCert.pem, certs/servercert.pem, certs/serverkey.pem
  std::string dir;  // the server's directory (configuration, data, logs)
};

// True when a Java runtime is installed; tests that need the server skip without one.
bool JavaAvailable();

// The shared test server (started on first use when the environment names none); once per
// process, it is first waited for until it grants a session.
[[nodiscard]] errors::Error SharedServer(ServerInfo& out);

// A server of the test's own, for tests that stop and restart it. Start and Restart return once
// the server has granted a session and answered on it.
class PrivateServer {
 public:
  PrivateServer() = default;
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  [[nodiscard]] errors::Error Start();
  [[nodiscard]] errors::Error Stop();
  // Starts the stopped server again on the same port with the same data and certificates.
  [[nodiscard]] errors::Error Restart();
  const ServerInfo& Info() const { return info_; }

 private:
  ServerInfo info_;
  bool running_ = false;
};

// A dialer speaking TLS with the client certificate of `certsDir`, verifying the server against
// the dialled address.
Dialer TlsDialer(const std::string& certsDir);

// A client of a test's own (to set up or look at nodes) of the server at `uri`. Its session
// timeout and the time limit of each connection attempt are far above what a busy machine
// takes, so that a slow moment of the server fails no test; the service's own clients keep the
// limits they are given. Requests wait for the session as usual.
[[nodiscard]] errors::Error ConnectForTest(const std::string& uri, Dialer dialer,
                                           std::shared_ptr<Client>& out);

}  // namespace varnix::zookeeper::testing
