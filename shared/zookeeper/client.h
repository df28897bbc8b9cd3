// A ZooKeeper client speaking the jute protocol over connections made by a dialer (in the
// service: mutual TLS). One task per client owns the connection: it dials the servers one at a
// time, sets up or resumes the session, sends requests, pings, reads answers and watch events,
// and reconnects by itself after a lost connection. Close stops and joins that task.
//
// Requests may come from any task; each blocks until its answer arrives or it fails. Requests
// made while there is no connection wait for one, and fail when every address has been tried
// without a connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"
#include "shared/zookeeper/conn.h"
#include "shared/zookeeper/jute.h"

namespace varnix::zookeeper {

// Server error codes, and the client's own codes for failures that never reached a server.
enum Code : int32_t {
  kOk = 0,
  kSystemError = -1,
  kRuntimeInconsistency = -2,
  kDataInconsistency = -3,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kUnimplemented = -6,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kUnknownSession = -12,
  kApiError = -100,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidACL = -114,
  kAuthFailed = -115,
  kClosing = -116,
  kNothing = -117,
  kSessionMoved = -118,
  kNotReadOnly = -119,
  kThrottled = -127,
  // Client-side failures.
  kNoServer = -1000,          // every address was tried without a connection
  kConnectionClosed = -1001,  // the connection ended before the answer arrived
  kInvalidPath = -1002,
};

// An error of this client: a code and its text ("zk: ...").
class ZkError final : public errors::ErrorValue {
 public:
  ZkError(int32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
  std::string text_;
};

[[nodiscard]] errors::Error ErrorFromCode(int32_t code);
// True when err is a ZkError with this code.
bool IsCode(const errors::Error& err, int32_t code);

enum EventType : int32_t {
  kEventNone = -1,
  kEventNodeCreated = 1,
  kEventNodeDeleted = 2,
  kEventNodeDataChanged = 3,
  kEventNodeChildrenChanged = 4,
};

// Keeper states carried by watch events.
enum KeeperState : int32_t {
  kStateDisconnected = 0,
  kStateSyncConnected = 3,
  kStateAuthFailed = 4,
  kStateExpired = -112,
  kStateClosed = 7,
};

// What a watch reports: a change of the node (type, path), or, with err set, that the watch was
// lost (the session expired or the client closed).
struct Event {
  int32_t type = kEventNone;
  int32_t state = kStateSyncConnected;
  std::string path;
  errors::Error err;
};

// A one-time notification.
class Watch {
 public:
  // Blocks until the notification fires; false when `stop` was requested first.
  bool Wait(Event& out, std::stop_token stop = {});
  // Waits at most `limit` (real time); false when it did not fire in that time.
  bool WaitFor(Event& out, std::chrono::milliseconds limit);
  bool Fired();

  void Fire(Event e);  // the client's side

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Event> event_;
};
using WatchPtr = std::shared_ptr<Watch>;

// Connection states of the client.
enum class State { kDisconnected, kConnecting, kHasSession, kClosed };

// Told every change of the connection state of every client, and `newSession` when a session
// was set up on a new connection (with kHasSession). For whoever counts them (the program's
// metrics); none by default. Called with the client's lock held: it must be quick and must not
// call the client.
using StateObserver = void (*)(State state, bool newSession);
// Installs the observer for every client of the process.
void SetStateObserver(StateObserver observer);

inline constexpr int32_t kPermRead = 1;
inline constexpr int32_t kPermWrite = 2;
inline constexpr int32_t kPermCreate = 4;
inline constexpr int32_t kPermDelete = 8;
inline constexpr int32_t kPermAdmin = 16;
inline constexpr int32_t kPermAll = 31;

// The digest identity of user:password: "user:" followed by the Base64 SHA-1 of "user:password".
std::string DigestId(std::string_view user, std::string_view password);
// One access-control entry for the digest identity of user:password.
std::vector<jute::ACL> DigestACL(int32_t perms, std::string_view user, std::string_view password);

// The session timeout the client works with is the server's answer kept within these bounds: a
// broken or hostile answer would otherwise make it ping without pause or overflow its timers.
inline constexpr std::chrono::milliseconds kMinSessionTimeout{2000};
inline constexpr std::chrono::milliseconds kMaxSessionTimeout{600000};

struct ClientOptions {
  // Time limit given to the dialer for one connection attempt (the handshake of the session
  // has the same limit).
  std::chrono::milliseconds dialTimeout{1000};
  // Pause after a round in which no address could be reached, before the next round.
  std::chrono::milliseconds roundPause{1000};
};

// The addresses the client dials for one server entry: port 2181 added when the entry has no
// colon, the host resolved to its IP addresses, each appended to `out` unless already there.
[[nodiscard]] errors::Error ResolveServer(std::string entry, std::vector<std::string>& out);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Adds port 2181 to entries without a colon, resolves every host now (an entry that cannot be
  // resolved fails at once), shuffles the addresses and starts the connection task. Returns at
  // once; the session is set up in the background.
  [[nodiscard]] static errors::Error Connect(const std::vector<std::string>& servers,
                                             std::chrono::milliseconds sessionTimeout,
                                             Dialer dialer, std::shared_ptr<Client>& out,
                                             ClientOptions options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Authenticates the session (kept and sent again after every reconnection).
  [[nodiscard]] errors::Error AddAuth(std::string_view scheme, std::string_view auth);
  [[nodiscard]] errors::Error Exists(const std::string& path, bool& exists,
                                     jute::Stat* stat = nullptr);
  // Creates a node; flags 0 is a persistent node without sequence number.
  [[nodiscard]] errors::Error Create(const std::string& path, std::string_view data, int32_t flags,
                                     const std::vector<jute::ACL>& acl,
                                     std::string* created = nullptr);
  [[nodiscard]] errors::Error Get(const std::string& path, std::string& data,
                                  jute::Stat* stat = nullptr);
  // Get, leaving a one-time watch for the next change or deletion of the node.
  [[nodiscard]] errors::Error GetW(const std::string& path, std::string& data, WatchPtr& watch,
                                   jute::Stat* stat = nullptr);
  [[nodiscard]] errors::Error Set(const std::string& path, std::string_view data,
                                  int32_t version = -1, jute::Stat* stat = nullptr);
  [[nodiscard]] errors::Error Delete(const std::string& path, int32_t version = -1);

  // Ends the session, fails what is still waiting, fires the watches with an error and joins
  // the connection task. Safe to call more than once.
  void Close();

  State CurrentState();
  int64_t SessionID();
  // The session timeout in use: the server's answer within the bounds above (0 before the first
  // session).
  std::chrono::milliseconds SessionTimeout();
  // What the connection task noticed since the last call (a server's session timeout out of
  // bounds), for the owner to log: the client writes no log lines itself, since its owner may
  // be where the log level comes from.
  std::vector<std::string> TakeNotices();
  // The addresses the client dials, in its order.
  std::vector<std::string> Addresses() const { return addrs_; }

 private:
  struct Call;
  using CallPtr = std::shared_ptr<Call>;
  enum class WatchKind { kNone, kData, kExist };

  Client(std::vector<std::string> addrs, std::chrono::milliseconds sessionTimeout, Dialer dialer,
         ClientOptions options);

  struct ServeState;
  using SteadyTime = std::chrono::steady_clock::time_point;

  [[nodiscard]] errors::Error Do(const CallPtr& call);
  void Run();
  // Run's steps. StartAttempt marks the client connecting (after the pause that follows a round
  // in which no address could be reached); false once closing. ForgetSession drops a session
  // the server expired and fires its watches; EndConnection fails the requests a lost connection
  // leaves unanswered; FinishClose fails what is left and fires the watches once closed.
  bool StartAttempt(size_t& failedInRound);
  void ForgetSession();
  void EndConnection();
  void FinishClose();
  // Dials and sets up the session on one address.
  [[nodiscard]] errors::Error Open(const std::string& addr, std::unique_ptr<Connection>& conn,
                                   bool& expired);
  // The request that sets up a new session or resumes the current one (resumed).
  jute::ConnectRequest SessionRequest(bool& resumed);
  // Takes the server's answer as the session, and queues the session's head.
  void AdoptSession(const std::string& addr, const jute::ConnectResponse& resp, bool resumed);
  // Puts the identities, and the watches held when resuming, before the pending requests.
  // Expects mu_ to be held.
  void QueueSessionHead(bool resumed);
  // Serves one connection until it fails or the client closes.
  [[nodiscard]] errors::Error Serve(Connection& conn);
  // Serve's steps: frame the pending requests (and, once closing, the one that ends the
  // session); read what arrived and handle its frames; wait for the connection, a new request,
  // or the next ping or time limit.
  void QueueRequests(ServeState& s);
  [[nodiscard]] errors::Error ReadAnswers(Connection& conn, ServeState& s, bool& wantOut);
  [[nodiscard]] errors::Error WaitForWork(Connection& conn, const ServeState& s, SteadyTime now,
                                          bool wantOut);
  // Handles one frame from the server; false when it is malformed or answers nothing sent.
  bool HandleFrame(const std::string& frame);
  bool HandleNotification(jute::Reader& r);
  // Completes an answered call with the server's code and records its watch or identity.
  bool CompleteCall(const CallPtr& call, int32_t code, jute::Reader& r);
  void FailAll(std::deque<CallPtr>& calls, const errors::Error& err);
  void FireAllWatches(const errors::Error& err, int32_t state);
  void Wake();

  const std::vector<std::string> addrs_;
  const std::chrono::milliseconds sessionTimeout_;
  const Dialer dialer_;
  const ClientOptions options_;
  int wakeFd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  State state_ = State::kDisconnected;
  std::deque<CallPtr> pending_;   // not yet sent
  std::deque<CallPtr> inflight_;  // sent, answers expected in this order
  std::map<std::string, std::vector<WatchPtr>> dataWatches_;
  std::map<std::string, std::vector<WatchPtr>> existWatches_;
  std::vector<std::pair<std::string, std::string>> auths_;
  int64_t sessionId_ = 0;
  std::string passwd_ = std::string(16, '\0');
  int64_t lastZxid_ = 0;
  int32_t negotiatedTimeout_ = 0;
  std::vector<std::string> notices_;
  int32_t nextXid_ = 1;

  std::thread loop_;
  std::mutex closeMu_;  // serialises Close
};

}  // namespace varnix::zookeeper
