/*
 * Implements a ZooKeeper client in which one background thread owns the connection and callers
 * block until their answer arrives. A public call encodes its request, queues it in pending_ and
 * wakes the thread; the thread frames it, moves it to inflight_ and completes it when the matching
 * reply comes back. Run connects to the addresses in turn, resumes or renews the session and
 * serves the connection until it ends. Watches and accepted identities outlive a connection and
 * are sent again at the head of the next one. mu_ guards the state shared between callers and the
 * thread, while each Call and Watch has its own lock for its waiter.
 */
#include "shared/zookeeper/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

namespace varnix::zookeeper {

namespace {
std::atomic<StateObserver> stateObserver{nullptr};

// The callers in Client hold mu_ here, so an observer must not call back into a Client method that
// takes it, such as CurrentState, and should return quickly.
void Observe(State state, bool newSession = false) {
  if (StateObserver o = stateObserver.load()) o(state, newSession);
}
}  // namespace

void SetStateObserver(StateObserver observer) {
  stateObserver.store(observer);
}

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Accepts "/" and "/a/b"; refuses "", "a", "/a/", "/a//b" and a path with an embedded NUL, so such
// a path fails before anything is queued.
bool ValidPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() > 1 && path.back() == '/') return false;
  if (path.find("//") != std::string::npos) return false;
  return path.find('\0') == std::string::npos;
}

// Whole milliseconds left, for poll. Less than one millisecond counts as 0, which PollUntil takes
// as the deadline having passed.
int RemainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until the connection's socket is ready for `events` or the deadline passes.
bool PollUntil(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, left);
    if (n > 0) return true;
    if (n == 0) return false;
    // A signal only interrupts the wait; the loop then works out the remaining time afresh, so
    // interruptions do not extend the deadline.
    if (errno != EINTR) return false;
  }
}

// After a read or write that did not go through: waits until the connection can go on (a
// time-out is `timedOut`), or the error that ends the exchange.
[[nodiscard]] errors::Error AwaitIo(Connection& c, Connection::Io io, const std::string& err,
                                    SteadyClock::time_point deadline, const char* timedOut) {
  // The direction to wait for comes from the connection, not from the operation: a write may need
  // to read first and the other way round, as happens with TLS.
  switch (io) {
    case Connection::Io::kOk:
      return nullptr;
    case Connection::Io::kWantWrite:
      return PollUntil(c.Fd(), POLLOUT, deadline) ? nullptr : errors::New(timedOut);
    case Connection::Io::kWantRead:
      return PollUntil(c.Fd(), POLLIN, deadline) ? nullptr : errors::New(timedOut);
    case Connection::Io::kClosed:
      return ErrorFromCode(kConnectionClosed);
    case Connection::Io::kError:
      break;
  }
  return errors::New("zk: " + err);
}

// Blocking write used for the handshake alone. The deadline covers the whole of `data`, so partial
// writes do not each get a fresh time limit.
[[nodiscard]] errors::Error WriteAll(Connection& c, std::string_view data,
                                     SteadyClock::time_point deadline) {
  while (!data.empty()) {
    size_t put = 0;
    std::string err;
    const auto io = c.Write(data.data(), data.size(), put, err);
    if (io == Connection::Io::kOk) {
      data.remove_prefix(put);
    } else if (auto e = AwaitIo(c, io, err, deadline, "zk: write timed out")) {
      return e;
    }
  }
  return nullptr;
}

// Reads until one whole frame is there. Bytes past that frame stay in `fr`, where the caller can
// find them with Buffered.
[[nodiscard]] errors::Error ReadFrame(Connection& c, jute::FrameReader& fr, std::string& frame,
                                      SteadyClock::time_point deadline) {
  char buf[4096];
  while (!fr.Next(frame)) {
    if (fr.Failed()) return errors::New("zk: invalid frame length from server");
    size_t got = 0;
    std::string err;
    const auto io = c.Read(buf, sizeof buf, got, err);
    if (io == Connection::Io::kOk) {
      fr.Feed(std::string_view(buf, got));
    } else if (auto e = AwaitIo(c, io, err, deadline, "zk: read timed out")) {
      return e;
    }
  }
  return nullptr;
}

// Writes what the connection takes now of `out` and drops it from there; wantOut when the
// connection waits to be writable.
[[nodiscard]] errors::Error WriteQueued(Connection& c, std::string& out, bool& wantOut) {
  while (!out.empty()) {
    size_t put = 0;
    std::string err;
    const auto io = c.Write(out.data(), out.size(), put, err);
    if (io == Connection::Io::kOk) {
      out.erase(0, put);
      continue;
    }
    if (io == Connection::Io::kWantWrite) {
      wantOut = true;
      break;
    }
    // No flag is needed for this case, because WaitForWork polls for input on each pass; the bytes
    // left in `out` are tried again after it.
    if (io == Connection::Io::kWantRead) break;
    if (io == Connection::Io::kClosed) return ErrorFromCode(kConnectionClosed);
    return errors::New("zk: " + err);
  }
  return nullptr;
}

std::string PingFrame() {
  jute::Writer w;
  jute::RequestHeader{jute::kXidPing, jute::kOpPing}.Encode(w);
  return w.Frame();
}

// A write to a connection the server has closed must fail with EPIPE, not end the process.
void BlockSigpipe() {
  // The mask is per thread, so this has to run on the connection thread itself; Run does it before
  // any connection is opened.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

// ---- Watch -------------------------------------------------------------------------------------

bool Watch::Wait(Event& out, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return event_.has_value(); })) return false;
  out = *event_;
  return true;
}

bool Watch::WaitFor(Event& out, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return event_.has_value(); })) return false;
  out = *event_;
  return true;
}

bool Watch::Fired() {
  std::lock_guard lock(mu_);
  return event_.has_value();
}

void Watch::Fire(Event e) {
  {
    std::lock_guard lock(mu_);
    // The first event wins; a later one is dropped, so waiters never see the event change.
    if (event_) return;
    event_ = std::move(e);
  }
  cv_.notify_all();
}

// ---- Calls -------------------------------------------------------------------------------------

struct Client::Call {
  int32_t op = 0;
  int32_t fixedXid = 0;  // non-zero for auth, set-watches
  std::string body;
  WatchKind watchKind = WatchKind::kNone;
  std::string watchPath;
  WatchPtr watch;
  // Reads the answer's body on the connection task; false when it is malformed.
  std::function<bool(jute::Reader&)> decode;
  // Auth data to keep for later connections once the server accepted it.
  std::optional<std::pair<std::string, std::string>> keepAuth;
  int32_t xid = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  errors::Error err;

  void Complete(errors::Error e) {
    {
      std::lock_guard lock(mu);
      // The first outcome stands, so completing a call a second time neither replaces its error
      // nor wakes anyone.
      if (done) return;
      done = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
  [[nodiscard]] errors::Error WaitDone() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return err;
  }
  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
};

// ---- Client ------------------------------------------------------------------------------------

errors::Error ResolveServer(std::string entry, std::vector<std::string>& out) {
  if (entry.find(':') == std::string::npos) entry += ":2181";
  std::string host, port;
  if (auto err = SplitHostPort(entry, host, port)) return err;
  if (host.empty()) return errors::New("lookup " + entry + ": no such host");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return errors::New("lookup " + host + ": " + ::gai_strerror(rc));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, ip, sizeof ip);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, ip, sizeof ip);
    } else {
      continue;
    }
    std::string addr = JoinHostPort(ip, port);
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  ::freeaddrinfo(res);
  return nullptr;
}

// Returns once the thread is started, not once a session exists; calls made before that wait in
// pending_. A single entry that cannot be resolved fails the whole Connect, and names are not
// looked up again later.
errors::Error Client::Connect(const std::vector<std::string>& servers,
                              std::chrono::milliseconds sessionTimeout, Dialer dialer,
                              std::shared_ptr<Client>& out, ClientOptions options) {
  if (servers.empty()) return errors::New("zk: server list must not be empty");
  std::vector<std::string> addrs;
  for (const std::string& srv : servers) {
    if (auto err = ResolveServer(srv, addrs)) return err;
  }
  if (addrs.empty()) return errors::New("zk: no server addresses");
  // A random order spreads clients given the same list over the servers, since Run starts with the
  // first address.
  std::shuffle(addrs.begin(), addrs.end(), std::mt19937(std::random_device{}()));

  std::shared_ptr<Client> c(
      new Client(std::move(addrs), sessionTimeout, std::move(dialer), options));
  if (c->wakeFd_ < 0) return errors::New(std::string("zk: eventfd: ") + std::strerror(errno));
  // The thread holds a plain pointer, so it does not keep the client alive; the destructor joins
  // it through Close before the members go away.
  c->loop_ = std::thread([p = c.get()] { p->Run(); });
  out = std::move(c);
  return nullptr;
}

Client::Client(std::vector<std::string> addrs, std::chrono::milliseconds sessionTimeout,
               Dialer dialer, ClientOptions options)
    : addrs_(std::move(addrs)),
      sessionTimeout_(sessionTimeout),
      dialer_(std::move(dialer)),
      options_(options),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The descriptor is closed after the join, because the connection thread polls and reads it until
// it ends.
Client::~Client() {
  Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// May be called repeatedly and from several threads: closeMu_ makes the others wait for the join,
// after which the thread is no longer joinable. It must not run on the connection thread, which
// cannot join itself.
void Client::Close() {
  std::lock_guard closeLock(closeMu_);
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // The thread may be sleeping in either of two places: the pause of StartAttempt waits on cv_,
  // while WaitForWork polls wakeFd_, so both are signalled. A dial or handshake under way is not
  // interrupted and Close waits for it.
  cv_.notify_all();
  Wake();
  if (loop_.joinable()) loop_.join();
}

void Client::Wake() {
  // The eventfd adds up writes and stays readable until it is read, so a wake-up sent before the
  // thread reaches poll is not lost.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

State Client::CurrentState() {
  std::lock_guard lock(mu_);
  return state_;
}

int64_t Client::SessionID() {
  std::lock_guard lock(mu_);
  return sessionId_;
}

std::chrono::milliseconds Client::SessionTimeout() {
  std::lock_guard lock(mu_);
  return std::chrono::milliseconds(negotiatedTimeout_);
}

std::vector<std::string> Client::TakeNotices() {
  std::lock_guard lock(mu_);
  return std::exchange(notices_, {});
}

// Queues the call and blocks until the connection thread completes it, so it must not be called on
// that thread. There is no time limit of its own: a call ends by its answer, a lost connection, a
// full round of failed addresses or the closing of the client.
errors::Error Client::Do(const CallPtr& call) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the push: a call is either refused here or is in pending_
    // before the closing thread sweeps the queue, so none is left waiting.
    if (closing_) return ErrorFromCode(kClosing);
    pending_.push_back(call);
  }
  Wake();
  return call->WaitDone();
}

errors::Error Client::AddAuth(std::string_view scheme, std::string_view auth) {
  auto call = std::make_shared<Call>();
  call->op = jute::kOpAuth;
  call->fixedXid = jute::kXidAuth;
  jute::Writer w;
  jute::AuthPacket{0, std::string(scheme), std::string(auth)}.Encode(w);
  call->body = w.Bytes();
  // CompleteCall stores the pair in auths_ once the server has accepted it, and QueueSessionHead
  // presents it again on later connections. A refused identity is not kept.
  call->keepAuth = std::make_pair(std::string(scheme), std::string(auth));
  return Do(call);
}

errors::Error Client::Exists(const std::string& path, bool& exists, jute::Stat* stat) {
  exists = false;
  if (!ValidPath(path)) return ErrorFromCode(kInvalidPath);
  auto call = std::make_shared<Call>();
  call->op = jute::kOpExists;
  jute::Writer w;
  jute::PathWatchRequest{path, false}.Encode(w);
  call->body = w.Bytes();
  jute::Stat st;
  // Capturing a local by reference works because Do returns only after the call is completed, and
  // `decode` runs before that completion.
  call->decode = [&st](jute::Reader& r) { return st.Decode(r); };
  errors::Error err = Do(call);
  // A missing node is an answer, not a failure: the result is no error with `exists` false and
  // `stat` untouched.
  if (IsCode(err, kNoNode)) return nullptr;
  if (err) return err;
  exists = true;
  if (stat) *stat = st;
  return nullptr;
}

errors::Error Client::Create(const std::string& path, std::string_view data, int32_t flags,
                             const std::vector<jute::ACL>& acl, std::string* created) {
  if (!ValidPath(path)) return ErrorFromCode(kInvalidPath);
  auto call = std::make_shared<Call>();
  call->op = jute::kOpCreate;
  jute::Writer w;
  jute::CreateRequest{path, std::string(data), acl, flags}.Encode(w);
  call->body = w.Bytes();
  jute::CreateResponse resp;
  call->decode = [&resp](jute::Reader& r) { return resp.Decode(r); };
  errors::Error err = Do(call);
  if (!err && created) *created = resp.path;
  return err;
}

errors::Error Client::Get(const std::string& path, std::string& data, jute::Stat* stat) {
  if (!ValidPath(path)) return ErrorFromCode(kInvalidPath);
  auto call = std::make_shared<Call>();
  call->op = jute::kOpGetData;
  jute::Writer w;
  jute::PathWatchRequest{path, false}.Encode(w);
  call->body = w.Bytes();
  jute::GetDataResponse resp;
  call->decode = [&resp](jute::Reader& r) { return resp.Decode(r); };
  errors::Error err = Do(call);
  if (err) return err;
  // The output is written on success alone, so after an error the caller's `data` and `stat` keep
  // their old values.
  data = std::move(resp.data);
  if (stat) *stat = resp.stat;
  return nullptr;
}

// Like Get, but asks the server for a watch. CompleteCall files the watch under its path before it
// wakes the caller, so a change reported right after the answer already finds it; on an error
// `watch` is left as it was.
errors::Error Client::GetW(const std::string& path, std::string& data, WatchPtr& watch,
                           jute::Stat* stat) {
  if (!ValidPath(path)) return ErrorFromCode(kInvalidPath);
  auto call = std::make_shared<Call>();
  call->op = jute::kOpGetData;
  jute::Writer w;
  jute::PathWatchRequest{path, true}.Encode(w);
  call->body = w.Bytes();
  call->watchKind = WatchKind::kData;
  call->watchPath = path;
  call->watch = std::make_shared<Watch>();
  jute::GetDataResponse resp;
  call->decode = [&resp](jute::Reader& r) { return resp.Decode(r); };
  errors::Error err = Do(call);
  if (err) return err;
  data = std::move(resp.data);
  watch = call->watch;
  if (stat) *stat = resp.stat;
  return nullptr;
}

errors::Error Client::Set(const std::string& path, std::string_view data, int32_t version,
                          jute::Stat* stat) {
  if (!ValidPath(path)) return ErrorFromCode(kInvalidPath);
  auto call = std::make_shared<Call>();
  call->op = jute::kOpSetData;
  jute::Writer w;
  jute::SetDataRequest{path, std::string(data), version}.Encode(w);
  call->body = w.Bytes();
  jute::Stat st;
  call->decode = [&st](jute::Reader& r) { return st.Decode(r); };
  errors::Error err = Do(call);
  if (!err && stat) *stat = st;
  return err;
}

errors::Error Client::Delete(const std::string& path, int32_t version) {
  if (!ValidPath(path)) return ErrorFromCode(kInvalidPath);
  auto call = std::make_shared<Call>();
  call->op = jute::kOpDelete;
  jute::Writer w;
  jute::DeleteRequest{path, version}.Encode(w);
  call->body = w.Bytes();
  // With no `decode` set, the reply header's code alone decides the outcome.
  return Do(call);
}

void Client::FailAll(std::deque<CallPtr>& calls, const errors::Error& err) {
  for (auto& c : calls) c->Complete(err);
  calls.clear();
}

// Collects the watches under mu_ and fires them after releasing it, so the waiters woken here can
// use the client at once. The maps are emptied first, so no later event reaches these watches.
void Client::FireAllWatches(const errors::Error& err, int32_t state) {
  std::vector<WatchPtr> all;
  {
    std::lock_guard lock(mu_);
    for (auto* m : {&dataWatches_, &existWatches_}) {
      for (auto& [path, ws] : *m) all.insert(all.end(), ws.begin(), ws.end());
      m->clear();
    }
  }
  for (auto& w : all) w->Fire(Event{kEventNone, state, "", err});
}

// Body of the connection thread: one pass per connection attempt, until StartAttempt reports that
// the client is closing. `next` moves on with each attempt, so after a lost connection the
// following address is tried rather than the same one.
void Client::Run() {
  BlockSigpipe();
  size_t next = 0;
  size_t failedInRound = 0;
  for (;;) {
    if (!StartAttempt(failedInRound)) break;
    const std::string& addr = addrs_[next];
    next = (next + 1) % addrs_.size();

    std::unique_ptr<Connection> conn;
    bool expired = false;
    errors::Error err = Open(addr, conn, expired);
    // Has to be tested before `err`, which is set as well in this case. The server did answer, so
    // the attempt does not count as failed and no pause follows.
    if (expired) {
      ForgetSession();
      continue;
    }
    if (err) {
      ++failedInRound;
      continue;
    }
    failedInRound = 0;
    // However the connection ended, the next round connects again (or closes): the reason has
    // already reached the calls and watches it failed.
    (void)Serve(*conn);
    conn.reset();
    EndConnection();
  }
  FinishClose();
}

bool Client::StartAttempt(size_t& failedInRound) {
  std::unique_lock lock(mu_);
  if (closing_) return false;
  // With three addresses, three failures in a row lead to the pause at the start of the fourth
  // attempt. A connection that succeeds resets the count, and so does the pause.
  if (failedInRound >= addrs_.size()) {
    // Every address was tried: what waits for a connection fails, then pause.
    FailAll(pending_, ErrorFromCode(kNoServer));
    state_ = State::kDisconnected;
    Observe(State::kDisconnected);
    // Releases mu_ while it sleeps, so callers can still queue calls; these wait for the next
    // round. Closing ends the pause early.
    cv_.wait_for(lock, options_.roundPause, [&] { return closing_; });
    if (closing_) return false;
    failedInRound = 0;
  }
  state_ = State::kConnecting;
  Observe(State::kConnecting);
  return true;
}

void Client::ForgetSession() {
  // The server forgot the session: its watches cannot be kept. A new session starts at once.
  {
    std::lock_guard lock(mu_);
    // Id 0 makes SessionRequest ask for a new session, and with it `resumed` is false, so no old
    // watches are sent.
    sessionId_ = 0;
    passwd_.assign(16, '\0');
  }
  FireAllWatches(ErrorFromCode(kSessionExpired), kStateExpired);
}

void Client::EndConnection() {
  std::lock_guard lock(mu_);
  state_ = State::kDisconnected;
  Observe(State::kDisconnected);
  // A request that was sent has an unknown outcome, so it fails instead of being sent again; the
  // server may have carried it out. Calls still in pending_ were never sent and stay for the next
  // connection.
  FailAll(inflight_, ErrorFromCode(closing_ ? kClosing : kConnectionClosed));
}

void Client::FinishClose() {
  {
    std::lock_guard lock(mu_);
    FailAll(pending_, ErrorFromCode(kClosing));
    FailAll(inflight_, ErrorFromCode(kClosing));
    state_ = State::kClosed;
    Observe(State::kClosed);
  }
  FireAllWatches(ErrorFromCode(kClosing), kStateClosed);
}

// Dials and does the session handshake before any other request. The dial gets dialTimeout, and
// the handshake then gets the same span again, so one attempt can take about twice that.
errors::Error Client::Open(const std::string& addr, std::unique_ptr<Connection>& conn,
                           bool& expired) {
  expired = false;
  if (auto err = dialer_("tcp", addr, options_.dialTimeout, conn)) return err;
  if (!conn) return errors::New("zk: dialer returned no connection");
  const auto deadline = SteadyClock::now() + options_.dialTimeout;

  bool resumed;
  jute::Writer w;
  SessionRequest(resumed).Encode(w);
  if (auto err = WriteAll(*conn, w.Frame(), deadline)) return err;

  jute::FrameReader fr;
  std::string frame;
  if (auto err = ReadFrame(*conn, fr, frame, deadline)) return err;
  jute::Reader r(frame);
  jute::ConnectResponse resp;
  if (!resp.Decode(r)) return errors::New("zk: malformed connect answer from server");
  // A timeout of 0 or less is how a ZooKeeper server says that the session it was asked to resume
  // is gone.
  if (resp.timeOut <= 0) {
    expired = true;
    return ErrorFromCode(kSessionExpired);
  }
  // Serve starts with a FrameReader of its own, so bytes left over in this one would be lost and
  // the stream would be out of step.
  if (fr.Buffered() > 0) return errors::New("zk: unexpected data after connect answer");
  AdoptSession(addr, resp, resumed);
  return nullptr;
}

jute::ConnectRequest Client::SessionRequest(bool& resumed) {
  jute::ConnectRequest req;
  {
    std::lock_guard lock(mu_);
    req.lastZxidSeen = lastZxid_;
    req.sessionId = sessionId_;
    req.passwd = passwd_;
    // Decided from the id that is sent, before AdoptSession overwrites it with the one the server
    // returns.
    resumed = sessionId_ != 0;
  }
  req.timeOut = static_cast<int32_t>(sessionTimeout_.count());
  return req;
}

void Client::AdoptSession(const std::string& addr, const jute::ConnectResponse& resp,
                          bool resumed) {
  std::lock_guard lock(mu_);
  sessionId_ = resp.sessionId;
  passwd_ = resp.passwd;
  negotiatedTimeout_ = static_cast<int32_t>(
      std::clamp<int64_t>(resp.timeOut, kMinSessionTimeout.count(), kMaxSessionTimeout.count()));
  // A notice is added just when the clamp changed the server's value; at 16 unread notices further
  // ones are dropped, so reconnecting cannot grow the list without end.
  if (negotiatedTimeout_ != resp.timeOut && notices_.size() < 16) {
    notices_.push_back("zk: the session timeout of " + std::to_string(resp.timeOut) +
                       " ms given by " + addr + " is out of bounds; using " +
                       std::to_string(negotiatedTimeout_) + " ms");
  }
  state_ = State::kHasSession;
  Observe(State::kHasSession, /*newSession=*/true);
  // Still under the lock taken above, which this call needs for auths_, the watch maps and
  // pending_.
  QueueSessionHead(resumed);
}

void Client::QueueSessionHead(bool resumed) {
  // Before anything else on this connection: the identities, then the watches still held.
  std::deque<CallPtr> head;
  // These calls carry no keepAuth, as their pairs are in auths_ already, and nobody waits for
  // them.
  for (const auto& [scheme, auth] : auths_) {
    auto c = std::make_shared<Call>();
    c->op = jute::kOpAuth;
    c->fixedXid = jute::kXidAuth;
    jute::Writer aw;
    jute::AuthPacket{0, scheme, auth}.Encode(aw);
    c->body = aw.Bytes();
    head.push_back(std::move(c));
  }
  if (resumed && (!dataWatches_.empty() || !existWatches_.empty())) {
    jute::SetWatches sw;
    // Tells the server the last transaction this client has seen, so that it can report at once
    // the changes missed while disconnected.
    sw.relativeZxid = lastZxid_;
    for (const auto& [path, ws] : dataWatches_) sw.dataWatches.push_back(path);
    for (const auto& [path, ws] : existWatches_) sw.existWatches.push_back(path);
    auto c = std::make_shared<Call>();
    c->op = jute::kOpSetWatches;
    c->fixedXid = jute::kXidSetWatches;
    jute::Writer sww;
    sw.Encode(sww);
    c->body = sww.Bytes();
    head.push_back(std::move(c));
  }
  // Inserted in front because calls may have queued up while there was no connection, and they may
  // depend on these identities.
  pending_.insert(pending_.begin(), head.begin(), head.end());
}

// What Serve keeps for one connection.
struct Client::ServeState {
  milliseconds pingInterval{0};
  milliseconds recvTimeout{0};
  SteadyClock::time_point lastRecv;
  SteadyClock::time_point lastSend;
  std::string out;  // frames not yet written
  jute::FrameReader fr;
  CallPtr closeCall;  // the request that ends the session, once closing
  SteadyClock::time_point closeDeadline{};
};

// Loop of one live connection: queue, write, read, check the clocks, then sleep until there is
// work. It returns when the connection has to end; Run then cleans up with EndConnection.
errors::Error Client::Serve(Connection& conn) {
  int32_t negotiated;
  {
    std::lock_guard lock(mu_);
    negotiated = negotiatedTimeout_;
  }
  ServeState s;
  // For a negotiated 9000 ms, a ping goes out after 3000 ms without sending, and the connection is
  // given up after 6000 ms without receiving, which leaves 3000 ms to reach another server before
  // the session runs out.
  s.pingInterval = milliseconds(negotiated / 3);
  s.recvTimeout = milliseconds(int64_t{negotiated} * 2 / 3);
  s.lastRecv = SteadyClock::now();
  s.lastSend = s.lastRecv;

  for (;;) {
    QueueRequests(s);
    bool wantOut = false;
    if (auto err = WriteQueued(conn, s.out, wantOut)) return err;
    if (auto err = ReadAnswers(conn, s, wantOut)) return err;

    const auto now = SteadyClock::now();
    // Closing ends when the server has answered the close request or its deadline has passed, so a
    // silent server cannot hold up Close for longer.
    if (s.closeCall && (s.closeCall->Done() || now >= s.closeDeadline)) return nullptr;
    // Checked after reading, so data that was already waiting in the socket counts as a sign of
    // life.
    if (now - s.lastRecv >= s.recvTimeout) return errors::New("zk: connection to server timed out");
    if (s.out.empty() && now - s.lastSend >= s.pingInterval) {
      s.out += PingFrame();
      s.lastSend = now;
      // Goes round again so that the ping is written before the thread sleeps.
      continue;
    }
    if (auto err = WaitForWork(conn, s, now, wantOut)) return err;
  }
}

// Moves the pending calls into the output buffer, giving each its xid and framing it. Calls enter
// inflight_ in the order their bytes enter `out`, which HandleFrame relies on when it matches
// answers.
void Client::QueueRequests(ServeState& s) {
  std::lock_guard lock(mu_);
  if (closing_ && !s.closeCall) {
    // Nothing new is sent once closing; end the session on the server.
    FailAll(pending_, ErrorFromCode(kClosing));
    s.closeCall = std::make_shared<Call>();
    s.closeCall->op = jute::kOpCloseSession;
    pending_.push_back(s.closeCall);
    s.closeDeadline = SteadyClock::now() + options_.dialTimeout;
  }
  while (!pending_.empty()) {
    CallPtr c = std::move(pending_.front());
    pending_.pop_front();
    if (c->fixedXid != 0) {
      c->xid = c->fixedXid;
    } else {
      c->xid = nextXid_;
      // Wraps from INT32_MAX to 1, so the counter does not run into 0 or the negative numbers.
      nextXid_ = nextXid_ == INT32_MAX ? 1 : nextXid_ + 1;
    }
    jute::Writer w;
    jute::RequestHeader{c->xid, c->op}.Encode(w);
    std::string frame = w.Bytes() + c->body;
    jute::Writer lw;
    // The length in front leaves out its own four bytes: a header of 8 bytes and a body of 20 give
    // 28, and 32 bytes are sent.
    lw.Int(static_cast<int32_t>(frame.size()));
    s.out += lw.Bytes();
    s.out += frame;
    inflight_.push_back(std::move(c));
    s.lastSend = SteadyClock::now();
  }
}

// Drains the socket until it would block, then handles the whole frames; a partial frame stays in
// s.fr for a later pass. An error returned here ends the connection.
errors::Error Client::ReadAnswers(Connection& conn, ServeState& s, bool& wantOut) {
  char buf[16384];
  for (;;) {
    size_t got = 0;
    std::string err;
    const auto io = conn.Read(buf, sizeof buf, got, err);
    if (io == Connection::Io::kOk) {
      s.fr.Feed(std::string_view(buf, got));
      s.lastRecv = SteadyClock::now();
      continue;
    }
    if (io == Connection::Io::kWantRead) break;
    if (io == Connection::Io::kWantWrite) {
      wantOut = true;
      break;
    }
    if (io == Connection::Io::kClosed) {
      // Answers that arrived before the end are still handled.
      std::string frame;
      while (s.fr.Next(frame)) {
        if (!HandleFrame(frame)) break;
      }
      return ErrorFromCode(kConnectionClosed);
    }
    return errors::New("zk: " + err);
  }
  std::string frame;
  while (s.fr.Next(frame)) {
    if (!HandleFrame(frame)) return errors::New("zk: malformed answer from server");
  }
  if (s.fr.Failed()) return errors::New("zk: invalid frame length from server");
  return nullptr;
}

errors::Error Client::WaitForWork(Connection& conn, const ServeState& s, SteadyTime now,
                                  bool wantOut) {
  // Sleeps until the earlier of the two clocks: with the last receipt and the last send both at 0
  // and 9000 ms negotiated, that is 3000, the ping, not 6000.
  auto wake = std::min(s.lastRecv + s.recvTimeout, s.lastSend + s.pingInterval);
  if (s.closeCall) wake = std::min(wake, s.closeDeadline);
  // The cast drops fractions of a millisecond; without the extra one, poll could wake just before
  // the moment and the loop would spin until it came.
  const auto waitMs = std::chrono::duration_cast<milliseconds>(wake - now).count() + 1;
  pollfd pfds[2] = {
      {conn.Fd(), static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0},
      {wakeFd_, POLLIN, 0},
  };
  const int n = ::poll(pfds, 2, static_cast<int>(std::max<long long>(waitMs, 0)));
  if (n < 0 && errno != EINTR) return errors::New(std::string("zk: poll: ") + std::strerror(errno));
  if (n > 0 && (pfds[1].revents & POLLIN)) {
    uint64_t v;
    // One read resets the counter however many wake-ups were added, and the next QueueRequests
    // takes everything that is pending.
    [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
  }
  return nullptr;
}

// Handles one frame from the server; false means that the stream cannot be followed any more and
// the connection must be dropped.
bool Client::HandleFrame(const std::string& frame) {
  jute::Reader r(frame);
  jute::ReplyHeader h;
  if (!h.Decode(r)) return false;
  if (h.xid == jute::kXidNotification) return HandleNotification(r);

  CallPtr call;
  {
    std::lock_guard lock(mu_);
    if (h.zxid > 0) lastZxid_ = h.zxid;
    // Pings are not in inflight_, so their answers must be let through before the match below,
    // which would otherwise reject them.
    if (h.xid == jute::kXidPing) return true;
    // Answers arrive in the order of the requests, so just the oldest call can match; another xid
    // means that the two sides are out of step.
    if (inflight_.empty() || inflight_.front()->xid != h.xid) return false;
    call = std::move(inflight_.front());
    inflight_.pop_front();
  }
  return CompleteCall(call, h.err, r);
}

bool Client::HandleNotification(jute::Reader& r) {
  jute::WatcherEvent ev;
  if (!ev.Decode(r)) return false;
  if (ev.type == kEventNone) return true;  // a state change; nothing is watched for it
  std::vector<WatchPtr> fire;
  {
    std::lock_guard lock(mu_);
    auto take = [&](std::map<std::string, std::vector<WatchPtr>>& m) {
      auto it = m.find(ev.path);
      if (it == m.end()) return;
      fire.insert(fire.end(), it->second.begin(), it->second.end());
      // Taken out before firing, as a watch reports one change; to go on watching, the caller has
      // to set a new one.
      m.erase(it);
    };
    switch (ev.type) {
      case kEventNodeCreated:
        take(existWatches_);
        break;
      case kEventNodeDeleted:
      case kEventNodeDataChanged:
        take(dataWatches_);
        take(existWatches_);
        break;
      default:
        break;
    }
  }
  // Fired without mu_, which the block above has released; the shared pointers in `fire` keep the
  // watches alive.
  for (auto& w : fire) w->Fire(Event{ev.type, ev.state, ev.path, nullptr});
  return true;
}

bool Client::CompleteCall(const CallPtr& call, int32_t code, jute::Reader& r) {
  if (code != kOk) {
    // An exists request on a missing node still sets its watch on the server, to report the
    // creation, so it is filed here although the call ends with an error.
    if (call->watchKind == WatchKind::kExist && code == kNoNode) {
      std::lock_guard lock(mu_);
      existWatches_[call->watchPath].push_back(call->watch);
    }
    call->Complete(ErrorFromCode(code));
    return true;
  }
  // The call has left inflight_ already, so EndConnection would not fail it; it must be completed
  // here before false drops the connection.
  if (call->decode && !call->decode(r)) {
    call->Complete(ErrorFromCode(kMarshallingError));
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (call->watchKind == WatchKind::kData || call->watchKind == WatchKind::kExist) {
      auto& m = call->watchKind == WatchKind::kData ? dataWatches_ : existWatches_;
      m[call->watchPath].push_back(call->watch);
    }
    if (call->keepAuth) {
      // Adding the same identity twice keeps one copy, so reconnecting does not send it
      // repeatedly.
      if (std::find(auths_.begin(), auths_.end(), *call->keepAuth) == auths_.end())
        auths_.push_back(*call->keepAuth);
    }
  }
  // Comes last: it wakes the caller, whose locals `decode` has filled, and by now the watch and
  // the identity are in place.
  call->Complete(nullptr);
  return true;
}

}  // namespace varnix::zookeeper
