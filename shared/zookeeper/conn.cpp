/*
 * Opens TCP sockets to numeric addresses, optionally runs a TLS client handshake on them, and
 * wraps the result as a Connection. DialTcp yields a UniqueFd, which is moved into
 * NewPlainConnection or StartTls, so the descriptor has one owner at each step and is closed on
 * every early return. Waiting happens only while connecting and during the handshake, where poll
 * is given a time limit. After that, reads and writes return at once with an Io value, and the
 * caller polls Fd() for the direction that value names.
 */
#include "shared/zookeeper/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/tlscipher/tls_config.h"

namespace varnix::zookeeper {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Errno(const char* what, int e) {
  return std::string(what) + ": " + std::strerror(e);
}

// Rounds down to whole milliseconds and never goes below zero, because poll takes a negative
// timeout as "wait forever". With 0.9 ms left the result is already 0, which StartTls treats as
// timed out.
int RemainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  int Fd() const override { return fd_.Get(); }

  Io Read(char* buf, size_t n, size_t& got, std::string& err) override {
    got = 0;
    for (;;) {
      const ssize_t r = ::recv(fd_.Get(), buf, n, 0);
      if (r > 0) {
        got = static_cast<size_t>(r);
        return Io::kOk;
      }
      // For a stream socket, zero bytes mean the peer has finished sending, so this is an orderly
      // close and err stays untouched.
      if (r == 0) return Io::kClosed;
      // A signal interrupted the call before any data arrived; trying again keeps that from
      // looking like a failure.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWantRead;
      err = Errno("read", errno);
      return Io::kError;
    }
  }

  Io Write(const char* buf, size_t n, size_t& put, std::string& err) override {
    put = 0;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
      // by default end the process. The kernel may take fewer than n bytes, so the caller must go
      // on from put.
      const ssize_t r = ::send(fd_.Get(), buf, n, MSG_NOSIGNAL);
      if (r >= 0) {
        put = static_cast<size_t>(r);
        return Io::kOk;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWantWrite;
      err = Errno("write", errno);
      return Io::kError;
    }
  }

 private:
  UniqueFd fd_;
};

// Owns both the socket and the SSL object. SSL_set_fd does not hand the descriptor to OpenSSL, so
// SSL_free leaves it open and fd_ closes it. Members are destroyed after the destructor body, so
// the socket is still open when SSL_shutdown writes to it.
class TlsConnection final : public Connection {
 public:
  TlsConnection(UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  ~TlsConnection() override {
    // A best-effort close_notify; the socket is non-blocking, so this never waits.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
  }
  int Fd() const override { return fd_.Get(); }

  Io Read(char* buf, size_t n, size_t& got, std::string& err) override {
    got = 0;
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
    // make this call's result look like a failure of another kind.
    ERR_clear_error();
    const int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return Io::kOk;
    return Failure(r, err);
  }

  Io Write(const char* buf, size_t n, size_t& put, std::string& err) override {
    put = 0;
    ERR_clear_error();
    const int r = SSL_write_ex(ssl_, buf, n, &put);
    if (r == 1) return Io::kOk;
    return Failure(r, err);
  }

 private:
  // Must directly follow the failed call on the same thread, as it reads errno and the OpenSSL
  // queue. Either operation can yield either want value: a TLS read may first have to write, so
  // the caller has to poll for the direction returned, not the one it asked for.
  Io Failure(int r, std::string& err) {
    // Saved first because the OpenSSL calls below may change errno.
    const int saved = errno;
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        return Io::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return Io::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return Io::kClosed;
      case SSL_ERROR_SYSCALL: {
        const std::string ssl = tlscipher::OpenSSLErrors();
        if (ssl.empty() && saved == 0) return Io::kClosed;  // the peer closed without notify
        err = ssl.empty() ? Errno("tls", saved) : "tls: " + ssl;
        return Io::kError;
      }
      default: {
        const std::string ssl = tlscipher::OpenSSLErrors();
        err = "tls: " + (ssl.empty() ? std::string("connection failed") : ssl);
        // OpenSSL 3 reports a peer that closed without close_notify as a protocol error with this
        // text, not as a syscall error. It is mapped to kClosed like the case above, though err
        // has been filled in as well.
        if (ssl.find("unexpected eof") != std::string::npos) return Io::kClosed;
        return Io::kError;
      }
    }
  }

  UniqueFd fd_;
  SSL* ssl_;
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Release() {
  const int fd = fd_;
  // Clearing the field passes on the duty to close; the destructor and the move operations rely on
  // -1 meaning "nothing owned".
  fd_ = -1;
  return fd;
}

errors::Error SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    // For "[::1]:2181" the bracket is at 4, so the host is the 3 characters from 1, "::1", and the
    // port starts at 6. On failure host and port are left as they were.
    const size_t close = address.find(']');
    if (close == std::string::npos) return errors::New("address " + address + ": missing ']'");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return errors::New("address " + address + ": missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return nullptr;
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return errors::New("address " + address + ": missing port in address");
  // The first and last colon must be the same one. This rejects a bare "::1:2181", where the end
  // of the host would be ambiguous. An empty port, as in "host:", passes here and is refused by
  // DialTcp.
  if (address.find(':') != colon)
    return errors::New("address " + address + ": too many colons in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return nullptr;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

errors::Error DialTcp(const std::string& address, std::chrono::milliseconds timeout,
                      UniqueFd& out) {
  std::string host, port;
  if (auto err = SplitHostPort(address, host, port)) return err;
  sockaddr_storage ss{};
  socklen_t len = 0;
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  // The empty port needs its own test, since strtol consumes nothing and end then already points
  // at the NUL. The test on end rejects trailing text such as "2181x".
  if (port.empty() || *end != '\0' || p < 0 || p > 65535)
    return errors::New("dial tcp " + address + ": invalid port");
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in6);
  } else {
    return errors::New("dial tcp " + address + ": not a numeric address");
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return errors::New("dial tcp " + address + ": " + Errno("socket", errno));
  // Turns off Nagle's algorithm, so small writes are not held back waiting for earlier ones to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS)
      return errors::New("dial tcp " + address + ": " + std::strerror(errno));
    pollfd pfd{fd.Get(), POLLOUT, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (n == 0) return errors::New("dial tcp " + address + ": i/o timeout");
    if (n < 0) return errors::New("dial tcp " + address + ": " + Errno("poll", errno));
    // Writable only means the connect attempt has ended. SO_ERROR tells whether it succeeded, for
    // example 0 or ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return errors::New("dial tcp " + address + ": " + std::strerror(soerr));
  }
  out = std::move(fd);
  return nullptr;
}

std::unique_ptr<Connection> NewPlainConnection(UniqueFd fd) {
  return std::make_unique<PlainConnection>(std::move(fd));
}

errors::Error StartTls(UniqueFd fd, SSL_CTX* ctx, const std::function<errors::Error(SSL*)>& prepare,
                       std::chrono::steady_clock::time_point deadline,
                       std::unique_ptr<Connection>& out) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return errors::New("tls: " + tlscipher::OpenSSLErrors());
  // The text argument is built before the body runs, so it can still hold the queued OpenSSL
  // errors that are cleared here. The socket is closed by the fd parameter when StartTls returns.
  auto fail = [&](std::string text) {
    SSL_free(ssl);
    ERR_clear_error();
    return errors::New(std::move(text));
  };
  if (SSL_set_fd(ssl, fd.Get()) != 1) return fail("tls: " + tlscipher::OpenSSLErrors());
  // Partial writes let Write report fewer than n bytes. The moving buffer mode lets a write that
  // has to be repeated come from another address, as when the caller's buffer was reallocated,
  // provided the contents are the same.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (prepare) {
    if (auto err = prepare(ssl)) {
      SSL_free(ssl);
      return err;
    }
  }
  // Each round takes the handshake as far as it can go, then polls for the direction OpenSSL asked
  // for. The time left is worked out anew each round, so the deadline covers the whole handshake.
  // An interrupted poll simply starts another round.
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) break;
    const int saved = errno;
    const int e = SSL_get_error(ssl, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      std::string detail = tlscipher::OpenSSLErrors();
      // A failed certificate check gives a more telling reason than the general text in the error
      // queue, so it replaces that text.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        detail = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      if (detail.empty())
        detail = saved != 0 ? std::strerror(saved) : "connection closed during handshake";
      return fail("tls: handshake failed: " + detail);
    }
    const int left = RemainingMs(deadline);
    if (left == 0) return fail("tls: handshake timed out");
    pollfd pfd{fd.Get(), events, 0};
    const int n = ::poll(&pfd, 1, left);
    if (n == 0) return fail("tls: handshake timed out");
    if (n < 0 && errno != EINTR) return fail("tls: " + Errno("poll", errno));
  }
  out = std::make_unique<TlsConnection>(std::move(fd), ssl);
  return nullptr;
}

Dialer PlainDialer() {
  // The network argument is ignored, and a host name fails because DialTcp accepts only numeric
  // addresses.
  return [](std::string_view, const std::string& address, std::chrono::milliseconds timeout,
            std::unique_ptr<Connection>& out) -> errors::Error {
    UniqueFd fd;
    if (auto err = DialTcp(address, timeout, fd)) return err;
    out = NewPlainConnection(std::move(fd));
    return nullptr;
  };
}

}  // namespace varnix::zookeeper
