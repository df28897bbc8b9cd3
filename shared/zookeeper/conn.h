// Connections the ZooKeeper client speaks over: a byte stream with non-blocking reads and writes
// on a socket the client can poll, made by a dialer for one address at a time.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared/errors/errors.h"

namespace varnix::zookeeper {

class Connection {
 public:
  enum class Io { kOk, kWantRead, kWantWrite, kClosed, kError };

  virtual ~Connection() = default;
  // The socket, for polling.
  virtual int Fd() const = 0;
  // Non-blocking read of up to n bytes; kOk with got > 0 when bytes arrived.
  virtual Io Read(char* buf, size_t n, size_t& got, std::string& err) = 0;
  // Non-blocking write of up to n bytes; kOk with put > 0 when bytes were taken.
  virtual Io Write(const char* buf, size_t n, size_t& put, std::string& err) = 0;
};

// Makes one connection to `address` ("host:port", host an IP address or a name) within `timeout`.
// `network` is "tcp".
using Dialer = std::function<errors::Error(std::string_view network, const std::string& address,
                                           std::chrono::milliseconds timeout,
                                           std::unique_ptr<Connection>& out)>;

// Splits "host:port", "[v6]:port"; fails when there is no port separator.
[[nodiscard]] errors::Error SplitHostPort(const std::string& address, std::string& host,
                                          std::string& port);
// Joins host and port, bracketing an IPv6 host.
std::string JoinHostPort(const std::string& host, const std::string& port);

// An owned socket descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int Get() const { return fd_; }
  int Release();

 private:
  int fd_ = -1;
};

// Opens a TCP connection to "ip:port" within `timeout` (the host must be a numeric address).
// The socket is left non-blocking.
[[nodiscard]] errors::Error DialTcp(const std::string& address, std::chrono::milliseconds timeout,
                                    UniqueFd& out);

// A connection without TLS over a connected socket (tests and tools).
std::unique_ptr<Connection> NewPlainConnection(UniqueFd fd);

// Runs the TLS client handshake on a connected socket by `deadline`. `prepare` is called on the
// new SSL object before the handshake (peer host name, server name). Takes the socket.
[[nodiscard]] errors::Error StartTls(UniqueFd fd, SSL_CTX* ctx,
                                     const std::function<errors::Error(SSL*)>& prepare,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::unique_ptr<Connection>& out);

// A dialer of plain TCP connections (tests against a scripted server).
Dialer PlainDialer();

}  // namespace varnix::zookeeper
