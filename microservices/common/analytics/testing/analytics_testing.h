// Test support for the search-store client and its users: captured log lines, environment and
// working-directory guards, configuration-store values, a clock driver, test certificates made
// with openssl, and a raw HTTP server for answers the stand-in cannot give.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/analytics/executor.h"
#include "microservices/common/analytics/types.h"
#include "shared/clock/clock.h"

namespace varnix::analytics::testing {

// Collects every log line written while it lives (and restores standard output afterwards).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines();
  // Number of lines of this level whose message is exactly `msg`.
  int Count(std::string_view level, std::string_view msg);
  bool Has(std::string_view level, std::string_view msg) { return Count(level, msg) > 0; }
  // Number of lines of this level whose message contains `part`.
  int CountContaining(std::string_view level, std::string_view part);
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets (or with nullopt unsets) an environment variable and restores it afterwards.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory and restores it afterwards.
class ChdirGuard {
 public:
  explicit ChdirGuard(const std::string& dir);
  ~ChdirGuard();

 private:
  std::string old_;
};

// Plays the configuration store: fixed values by name, or a store that cannot be reached (all
// names, or only the listed ones). Records the names asked for.
class StoreValues {
 public:
  StoreValues();
  ~StoreValues();
  void Set(std::string name, std::string value);
  void Unreachable(std::string name = {});  // empty name: every setting
  std::vector<std::string> Asked();

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> unreachable_;
  bool allUnreachable_ = false;
  std::vector<std::string> asked_;
};

inline constexpr std::string_view kStoreDown = "zk: could not connect to a server";

// Runs fn in a task while advancing `clock` by `step` whenever the task sleeps on it, or `loop`
// (when given) holds a sleep; returns once fn has returned. `advanced` counts the steps made
// (exact when fn never sleeps; a slow wake-up can cost an extra step otherwise).
void RunWithClock(clk::ManualClock& clock, clk::Duration step, const std::function<void()>& fn,
                  int* advanced = nullptr, const Executor* loop = nullptr);

// Points the process-wide OSConn, freshly reset, at a plain-HTTP store on `hostPort` (a stand-in)
// and builds its client.
[[nodiscard]] errors::Error UsePlainStore(const std::string& hostPort);

// A fresh directory under the system's temporary directory, removed when the process ends.
std::string MakeTempDir(std::string_view prefix);

// Test certificates made with openssl in `dir`: a CA, a server certificate for 127.0.0.1 and
// localhost, a server certificate for another name only, a client certificate, and a second CA
// that signed nothing. `clientDir` is laid out as certs/rootCAs/SSCert.pem, certs/servercert.pem,
// certs/serverkey.pem (a client can run with it as working directory).
struct TestPki {
  std::string dir;
  std::string caFile, caKeyFile;
  std::string serverCert, serverKey;
  std::string otherNameCert, otherNameKey;
  std::string clientCert, clientKey;
  std::string strangerCaFile;
  std::string clientDir;
};
// Makes the files once per process; an error text when openssl failed.
const TestPki& Pki(std::string* error = nullptr);

// A host:port on which nothing listens (connections are refused).
std::string RefusedHostPort();

// A tiny HTTP/1.1 server on 127.0.0.1 that answers every request with `rawAnswer` as bytes and
// then closes the connection.
class RawServer {
 public:
  explicit RawServer(std::string rawAnswer);
  ~RawServer();
  std::string HostPort() const;
  int Requests() const { return requests_.load(); }

 private:
  void Run();
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A file document's upsert as the batchers' tests queue it: one field, the document's id.
inline OSUpsertRequest Upsert(const std::string& id) {
  return OSUpsertRequest{"reporting_fileinfo", id, R"({"fileid":")" + id + R"("})",
                         R"(["fileid"])"};
}

}  // namespace varnix::analytics::testing
