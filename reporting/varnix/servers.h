// The service's two plain-HTTP endpoints: liveness on port 8089 and profiling on port 6060 unless
// VARNIX_LIVENESS_ADDRESS and VARNIX_PROFILING_ADDRESS name other addresses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "reporting/varnix/routes.h"
#include "shared/errors/errors.h"

namespace httplib {
class Server;
}

namespace varnix::shell {

// Where a server listens: an empty host is every interface.
struct ListenAddress {
  std::string host;
  int port = 0;

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// Parses "host:port": the host an IPv4 address, a name or an IPv6 address in brackets
// ("[::1]:8089"), or empty for every interface (":6060"); the port from 1 to 65535. An error
// names the value and what is expected.
[[nodiscard]] std::pair<ListenAddress, errors::Error> ParseListenAddress(std::string_view text);

// The address the environment variable `name` gives, or `fallback` when it is unset or empty. An
// error names the variable and its value.
[[nodiscard]] std::pair<ListenAddress, errors::Error> ListenAddressFromEnvironment(
    const char* name, const ListenAddress& fallback);

// What both servers allow a client, so that nobody on the network can hold their memory, file
// descriptors or workers for long. Every connection serves one request and is then closed.
struct ServerLimits {
  // Request bodies beyond this are answered 413 without being read.
  size_t maxBody = 64 * 1024;
  // Requests served at once.
  size_t workers = 8;
  // Accepted connections waiting for a worker; a connection beyond them is answered 503 and
  // closed at once.
  size_t maxQueued = 64;
  // From the accept until the request line, headers and body are read; a slower client is
  // disconnected.
  std::chrono::milliseconds requestRead = std::chrono::seconds(10);
  // The longest wait for one read or write on the connection.
  std::chrono::milliseconds ioWait = std::chrono::seconds(5);
};

// One HTTP server run by a task of its own. Start returns at once; a server that cannot listen
// logs its start-failure line (with the port it was given) and its task ends. Shutdown stops
// listening and waits for the requests in progress.
class ServerTask {
 public:
  enum class Kind { kLiveness, kProfiling };

  ServerTask(Kind kind, std::string host, int port, ServerLimits limits = {});
  ~ServerTask();
  ServerTask(const ServerTask&) = delete;
  ServerTask& operator=(const ServerTask&) = delete;

  void Start();
  // Ends profile and trace captures in progress early (they answer what they hold), stops
  // listening and waits for the requests in progress.
  [[nodiscard]] errors::Error Shutdown();
  // The port actually bound (useful with port 0 in tests); 0 until listening.
  int BoundPort() const { return boundPort_.load(); }
  // Waits (in real time, up to 10 s) until the server listens or its task ended.
  bool WaitListening();

 private:
  void Run();
  void LogStartFailure(int port, const std::string& err);
  // Marks the server listening (called by the library once it accepts) or its task ended.
  void Mark(bool listening);
  // Waits until the server listens or its task ended; false when it never listened.
  bool AwaitListeningOrEnd(std::chrono::milliseconds bound);

  Kind kind_;
  std::string host_;
  int port_;
  std::stop_source captures_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> boundPort_{0};
  std::mutex stateMu_;
  std::condition_variable stateCv_;
  bool listening_ = false;
  bool ended_ = false;
};

}  // namespace varnix::shell
