/*
 * Keeps one shared ZooKeeper session and serves settings, the log level and chunk version
 * generations from it. The session is set up on first use: Session returns the stored one or runs
 * SetUpLocked under setupMu, which connects, authenticates and creates the base nodes before
 * publishing the session under mu. Where both locks are needed, setupMu is taken before mu.
 * Settings are created with their defaults when absent, the log level is followed by a background
 * task per watch, and generations are raised by conditional writes that retry when another writer
 * wins. Stopping closes the session before joining the watch tasks.
 */
#include "shared/configstore/configstore.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "shared/clock/clock.h"
#include "shared/tlscipher/tls_config.h"
#include "shared/zookeeper/client.h"

namespace varnix::configstore {

namespace zk = varnix::zookeeper;
using namespace std::chrono_literals;

namespace {

const logging::LogFields log;

constexpr int kConnectAttempts = 3;
constexpr clk::Duration kConnectPause = 3s;
constexpr std::chrono::milliseconds kSessionTimeout = 1s;

struct Setting {
  std::string_view name;
  std::string_view defaultValue;
};

// Names must be lower case here, because GetConfigParam lowers the requested name before
// comparing. A name outside this table is refused, and the default is written to the node only
// when the node does not exist yet.
constexpr Setting kSettings[] = {
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"osuri", ""},
    {"ossecuremode", "yes"},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"kafkapartitions", ""},
    {"deadlettertopic", ""},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"zeltkey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
};

// Lowers every code point (bytes that are not UTF-8 stay as they are).
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An invalid byte is copied and skipped alone, so the loop still advances and decoding resumes
    // at the next byte.
    if (n <= 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // Four bytes hold the longest UTF-8 sequence. The lowered form may differ in length from the
    // original, so the input advances by n while the output grows by m.
    utf8proc_uint8_t buf[4];
    const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The connection dialer: TLS settings from the certificate files and the profile "server",
// the server's certificate verified against the host part of the address being dialled.
[[nodiscard]] errors::Error DialZooKeeper(std::string_view, const std::string& address,
                                          std::chrono::milliseconds timeout,
                                          std::unique_ptr<zk::Connection>& out) {
  std::string host, port;
  // The host is split off for the certificate check; the port is needed only by DialTcp, which
  // parses the address itself.
  if (auto err = zk::SplitHostPort(address, host, port)) return err;
  tlscipher::ClientTlsSettings settings;
  if (auto err = tlscipher::BuildClientTlsSettings(settings)) return err;
  tlscipher::SslCtxPtr ctx;
  if (auto err = tlscipher::NewClientContext(settings, ctx)) return err;
  // Taken before the TCP dial, so the TLS handshake gets only what the dial has left of the
  // timeout. It uses the steady clock directly, so moving a test clock does not shorten it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  zk::UniqueFd fd;
  if (auto err = zk::DialTcp(address, timeout, fd)) return err;
  return zk::StartTls(
      std::move(fd), ctx.get(), [&](SSL* ssl) { return tlscipher::SetPeerHost(ssl, host); },
      deadline, out);
}

// One log-level follower and the queue it feeds. Destroying the task joins its thread, so whatever
// the thread may be blocked on has to be ended first.
struct WatchTask {
  std::shared_ptr<logging::LevelQueue> queue;
  std::jthread thread;
};

struct Store {
  std::mutex setupMu;     // serialises session set-up and shutdown
  std::stop_source stop;  // under setupMu; ends the pauses between connect attempts

  std::mutex mu;  // guards what follows
  std::shared_ptr<zk::Client> session;
  std::vector<zookeeper::jute::ACL> acl;
  std::vector<WatchTask> watchTasks;

  std::mutex testMu;
  // When set, it answers GetConfigParam in place of ZooKeeper; testMu guards it separately from
  // the session.
  ParamSource testSource;

  // Stops the watch tasks and the session's connection task and joins them.
  void Stop() {
    std::shared_ptr<zk::Client> closing;
    std::vector<WatchTask> tasks;
    {
      // The state is moved out under mu and torn down after the lock is released, so mu is not
      // held while threads are joined. A second call finds nothing left and does no harm.
      std::lock_guard lock(mu);
      closing = std::move(session);
      session.reset();
      acl.clear();
      tasks = std::move(watchTasks);
      watchTasks.clear();
    }
    // Each task is told to stop before the first join, so they wind down side by side. The stop
    // request ends a wait on a watch, but a read in progress ends only through the closing of the
    // session below.
    for (auto& t : tasks) {
      t.thread.request_stop();
      t.queue->Close();
    }
    if (closing) closing->Close();  // fails a read a watch task may be waiting for
    tasks.clear();                  // joins them
  }

  // At process exit the tasks are stopped and joined rather than left running.
  ~Store() { Stop(); }
};

Store& S() {
  // OpenSSL is initialised first so that its clean-up at exit runs after the store has stopped
  // its connection task (exit handlers run in reverse order of registration).
  [[maybe_unused]] static const bool sslReady = OPENSSL_init_ssl(0, nullptr) == 1;
  static Store s;
  return s;
}

[[nodiscard]] errors::Error EnsureNode(zk::Client& c, const std::vector<zk::jute::ACL>& acl,
                                       const std::string& path, const std::string& data) {
  // An existing node keeps its data, so `data` is only a first value. The parent must already
  // exist, since ZooKeeper does not create missing parents.
  bool exists = false;
  if (auto err = c.Exists(path, exists)) return err;
  if (exists) return nullptr;
  // Flags 0 make a persistent node, which outlives the session that created it.
  auto err = c.Create(path, data, 0, acl);
  // Another instance starting beside this one created it meanwhile: as good as ours.
  if (err && zk::IsCode(err, zk::kNodeExists)) return nullptr;
  return err;
}

// Set-up with setupMu held.
[[nodiscard]] errors::Error SetUpLocked() {
  auto& s = S();
  {
    std::lock_guard lock(s.mu);
    // A caller that waited for setupMu while another finished the set-up ends here and does not
    // connect again.
    if (s.session) return nullptr;
  }
  const std::string uri = Env("ZK_URI");
  if (uri.empty()) return errors::MakeErrorT(errors::ErrConfigReadFailed, "Invalid ZK details");
  std::string user, password;
  // Checked before connecting, so a missing or refused identity fails at once instead of after the
  // connect attempts and their pauses.
  if (auto err = ReadDigestIdentity(user, password)) return err;

  std::vector<std::string> servers;
  size_t start = 0;
  // Splits at commas: "a:1,b:2" first gives "a:1" with start moving to 4, then "b:2", where no
  // comma is left and the loop ends. Empty parts are kept, so "a:1," also yields an empty entry.
  for (;;) {
    const size_t comma = uri.find(',', start);
    servers.push_back(
        uri.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  std::shared_ptr<zk::Client> client;
  errors::Error err;
  const std::stop_token stop = s.stop.get_token();
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    err = zk::Client::Connect(servers, kSessionTimeout, DialZooKeeper, client);
    if (!err) break;
    client.reset();
    // A stop request cuts the pause short and leaves the loop with the last connect error still in
    // err, which is then returned.
    if (!clk::Current().SleepFor(kConnectPause, stop)) break;
  }
  if (err) return err;

  // The client is not in the store yet, so Stop could not reach it; each failure after connecting
  // has to close it here.
  auto fail = [&](errors::Error e) {
    client->Close();
    return e;
  };
  // The session must carry this identity before the tree is touched, because the nodes are created
  // with an ACL that grants access to this identity alone.
  if (auto e = client->AddAuth("digest", user + ":" + password)) return fail(e);
  const auto acl = zk::DigestACL(zk::kPermAll, user, password);
  // Order matters: a parent has to stand before its children, as each node is created by itself.
  // The log level starts as "error", and the other nodes start empty.
  const std::pair<std::string_view, std::string_view> tree[] = {
      {kRootNode, ""},          {kFamilyNode, ""},         {kConfigNode, ""},
      {kLogLevelNode, "error"}, {kRecoveryNode, ""},       {kMediaVolumeNode, ""},
      {kMediaVolPathNode, ""},  {kMediaVolServerNode, ""},
  };
  for (const auto& [path, data] : tree) {
    if (auto e = EnsureNode(*client, acl, std::string(path), std::string(data))) return fail(e);
  }
  // Published only once the tree exists, with session and ACL set under one lock, so a caller of
  // Session never gets one without the other.
  std::lock_guard lock(s.mu);
  s.session = std::move(client);
  s.acl = acl;
  return nullptr;
}

// Logs what the client noticed while setting up its sessions. The client cannot log itself: a
// log call of its connection task could wait for the first log level, which waits for it.
void LogNotices(zk::Client& c) {
  for (const auto& notice : c.TakeNotices()) log.Errorf("%s", notice);
}

// The session, set up first when there is none.
[[nodiscard]] errors::Error Session(std::shared_ptr<zk::Client>& out,
                                    std::vector<zk::jute::ACL>* acl = nullptr) {
  auto& s = S();
  // Copies the session under mu and logs its notices after releasing it. A log call may have to
  // fetch the first log level, and GetLogLevelW comes back through Session, which locks mu again.
  auto take = [&] {
    {
      std::lock_guard lock(s.mu);
      if (!s.session) return false;
      out = s.session;
      if (acl) *acl = s.acl;
    }
    LogNotices(*out);
    return true;
  };
  // The usual path: with a session in place, setupMu is not touched, so callers do not queue
  // behind a set-up.
  if (take()) return nullptr;
  {
    // setupMu is released before the second take, so the notices are not logged while it is held.
    std::lock_guard setup(s.setupMu);
    if (auto err = SetUpLocked()) return err;
  }
  if (take()) return nullptr;
  // Reached when a shutdown removed the session between the set-up and the second take. The caller
  // gets an error rather than another round of connecting.
  return errors::New("configuration store session closed");
}

// Hands every later value of the log-level node to `queue`, until the node can no longer be
// watched or the store shuts down.
void FollowLogLevel(std::stop_token stop, std::shared_ptr<zk::Client> client, zk::WatchPtr watch,
                    std::shared_ptr<logging::LevelQueue> queue) {
  const std::string path(kLogLevelNode);
  // A ZooKeeper watch fires once, so each round needs a new one. GetW reads the value and sets the
  // next watch in one request: a change before the read is in the data, and one after it fires the
  // new watch. Several quick changes may therefore arrive as only the latest value.
  while (!stop.stop_requested()) {
    zk::Event ev;
    if (!watch->Wait(ev, stop)) break;
    // Whatever the notification says (change, deletion, lost watch), read the node again.
    std::string data;
    zk::WatchPtr next;
    const errors::Error err = client->GetW(path, data, next);
    LogNotices(*client);
    // A failed read, for example of a deleted node, ends the task, since without a new watch there
    // is nothing left to wait for.
    if (err) break;
    if (!queue->Put(std::move(data))) break;
    watch = std::move(next);
  }
  // Closed on each way out of the loop, so the reader of the queue can tell that no more values
  // will come.
  queue->Close();
}

// Why the opened digest identity file must not be used by this process, empty when it may.
std::string RefuseIdentityFile(int fd) {
  struct stat st {};
  // Inspects the open descriptor rather than the path, so the answer concerns the very file that
  // is read next, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return "cannot inspect it: " + std::string(std::strerror(errno));
  return IdentityFileRefusal(st, CurrentFileReader());
}

// Reads at most 64 KiB of the file into `content`; the reason when it cannot.
std::string ReadIdentityFile(int fd, std::string& content) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has failed without consuming data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read it: " + std::string(std::strerror(errno));
    if (n == 0) return "";
    content.append(buf, static_cast<size_t>(n));
    // Tested after appending, so exactly 65536 bytes pass and one more is refused; content exceeds
    // the limit by at most one buffer before that.
    if (content.size() > 65536) return "it is larger than 64 KiB";
  }
}

// The identity held by ZK_DIGEST_FILE, as one line user:password.
[[nodiscard]] errors::Error ReadIdentityFromFile(const std::string& file, std::string& user,
                                                 std::string& password) {
  // O_CLOEXEC keeps the descriptor out of programs started by this process, and O_NOCTTY keeps a
  // terminal device from becoming its controlling terminal.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return errors::MakeErrorT(
        errors::ErrConfigReadFailed,
        "Cannot read the ZooKeeper digest identity file " + file + ": " + std::strerror(errno));
  std::string content;
  std::string refusal = RefuseIdentityFile(fd);
  // The content is read only when the file has passed the checks. Both steps report through
  // refusal, so the descriptor is closed in one place whatever the outcome.
  if (refusal.empty()) refusal = ReadIdentityFile(fd, content);
  ::close(fd);
  if (!refusal.empty())
    return errors::MakeErrorT(errors::ErrConfigReadFailed, "The ZooKeeper digest identity file " +
                                                               file + " is refused: " + refusal);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  // Only the first colon separates, so the password may contain more: "svc:a:b" gives the user
  // "svc" and the password "a:b". An empty user, an empty password or a second line is refused,
  // while line ends at the end of the file were dropped above.
  const size_t colon = content.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == content.size() ||
      content.find('\n') != std::string::npos)
    return errors::MakeErrorT(
        errors::ErrConfigReadFailed,
        "The ZooKeeper digest identity file " + file + " does not hold one line user:password");
  user = content.substr(0, colon);
  password = content.substr(colon + 1);
  return nullptr;
}

// A raise that loses to another writer reads again; this many losses in a row end it.
constexpr int kRaiseAttempts = 16;

// The generation held by the node's data: a whole number from 1 up to below kVersionGenLimit,
// in decimal digits only.
[[nodiscard]] errors::Error ParseGeneration(const std::string& data, uint64_t& out,
                                            std::string_view node = kVersionGenNode) {
  uint64_t v = 0;
  const char* end = data.data() + data.size();
  // from_chars accepts neither spaces nor a plus sign, and for an unsigned type no minus sign.
  // Comparing ptr with end also refuses trailing text such as "7x" or "7" with a line end, and ec
  // reports a number too large for 64 bits.
  const auto [ptr, ec] = std::from_chars(data.data(), end, v);
  if (data.empty() || ec != std::errc() || ptr != end || v == 0 || v >= kVersionGenLimit) {
    return errors::New("the node " + std::string(node) + " holds \"" + data +
                       "\", not a chunk version generation from 1 to " +
                       std::to_string(kVersionGenLimit - 1));
  }
  // Written only on success, so a refused value leaves the caller's variable as it was.
  out = v;
  return nullptr;
}

// Reads the generation node, creating it with "1" when absent, with its stat.
[[nodiscard]] errors::Error ReadGenerationNode(zk::Client& c, const std::vector<zk::jute::ACL>& acl,
                                               uint64_t& generation, zk::jute::Stat& stat) {
  const std::string path(kVersionGenNode);
  // The node may be raised by another instance between this call and the read, so the value
  // returned is the one read and not the assumed "1".
  if (auto err = EnsureNode(c, acl, path, "1")) return err;
  std::string data;
  if (auto err = c.Get(path, data, &stat)) return err;
  return ParseGeneration(data, generation);
}

}  // namespace

std::pair<uint64_t, errors::Error> ReadVersionGeneration() {
  std::shared_ptr<zk::Client> c;
  std::vector<zk::jute::ACL> acl;
  // On failure the generation is 0, which ParseGeneration never accepts, so it cannot be mistaken
  // for a stored one.
  if (auto err = Session(c, &acl)) return {0, err};
  uint64_t generation = 0;
  zk::jute::Stat stat;
  if (auto err = ReadGenerationNode(*c, acl, generation, stat)) return {0, err};
  return {generation, nullptr};
}

// The partition's node is a child of the generation node, so that node has to exist before this
// one can be created.
std::string PartitionGenerationNode(int32_t partition) {
  return std::string(kVersionGenNode) + "/" + std::to_string(partition);
}

namespace {
// The floor and the partition's node as they stand; `exists` false (and `stat` untouched) when
// the partition was never raised.
[[nodiscard]] errors::Error ReadPartitionNodes(zk::Client& c, const std::vector<zk::jute::ACL>& acl,
                                               int32_t partition, uint64_t& floor, uint64_t& own,
                                               bool& exists, zk::jute::Stat& stat) {
  zk::jute::Stat floorStat;
  // Reading the floor first also creates the generation node when absent, which
  // RaisePartitionGeneration relies on when it creates the partition's node below it.
  if (auto err = ReadGenerationNode(c, acl, floor, floorStat)) return err;
  own = 0;
  exists = false;
  std::string data;
  const errors::Error err = c.Get(PartitionGenerationNode(partition), data, &stat);
  // A missing partition node is a normal answer: own stays 0, and the larger of floor and own is
  // then the floor.
  if (err && zk::IsCode(err, zk::kNoNode)) return nullptr;
  if (err) return err;
  exists = true;
  return ParseGeneration(data, own, PartitionGenerationNode(partition));
}
}  // namespace

// Reads without raising, and does not create the partition's node. A negative partition is refused
// before a session is needed.
std::pair<uint64_t, errors::Error> ReadPartitionGeneration(int32_t partition) {
  if (partition < 0) return {0, errors::New("no generation for a negative partition")};
  std::shared_ptr<zk::Client> c;
  std::vector<zk::jute::ACL> acl;
  if (auto err = Session(c, &acl)) return {0, err};
  uint64_t floor = 0, own = 0;
  bool exists = false;
  zk::jute::Stat stat;
  if (auto err = ReadPartitionNodes(*c, acl, partition, floor, own, exists, stat)) return {0, err};
  // The shared node acts as a lower bound: with a floor of 5 and an own value of 3 the answer is
  // 5, and with an own value of 8 it is 8.
  return {std::max(floor, own), nullptr};
}

// Raises by one only while the stored generation is not above `seen`. With a floor of 1, no
// partition node and seen = 1, the first caller creates the node with "2" and returns 2. A second
// caller that also saw 1 then reads 2 and returns it without writing, so callers reacting to the
// same generation raise it once between them.
std::pair<uint64_t, errors::Error> RaisePartitionGeneration(int32_t partition, uint64_t seen) {
  if (partition < 0) return {0, errors::New("no generation for a negative partition")};
  std::shared_ptr<zk::Client> c;
  std::vector<zk::jute::ACL> acl;
  if (auto err = Session(c, &acl)) return {0, err};
  const std::string path = PartitionGenerationNode(partition);
  for (int attempt = 0; attempt < kRaiseAttempts; ++attempt) {
    uint64_t floor = 0, own = 0;
    bool exists = false;
    zk::jute::Stat stat;
    if (auto err = ReadPartitionNodes(*c, acl, partition, floor, own, exists, stat))
      return {0, err};
    const uint64_t current = std::max(floor, own);
    if (current > seen) return {current, nullptr};  // raised by someone else meanwhile
    const uint64_t raised = current + 1;
    // The limit itself is excluded, matching ParseGeneration: a node written with it could no
    // longer be read back.
    if (raised >= kVersionGenLimit) {
      return {0, errors::New("the chunk version generation " + std::to_string(current) +
                             " of partition " + std::to_string(partition) +
                             " cannot be raised: chunk-document versions would overflow")};
    }
    // Written only if nobody changed or made the node since it was read.
    const errors::Error err = exists ? c->Set(path, std::to_string(raised), stat.version)
                                     : c->Create(path, std::to_string(raised), 0, acl);
    if (!err) return {raised, nullptr};
    // These three codes mean that the node was changed, removed or created by someone else after
    // the read, so the loop reads again. Another error ends the call at once.
    if (!zk::IsCode(err, zk::kBadVersion) && !zk::IsCode(err, zk::kNoNode) &&
        !zk::IsCode(err, zk::kNodeExists))
      return {0, err};
  }
  return {0, errors::New("the chunk version generation of partition " + std::to_string(partition) +
                         " was changed by others " + std::to_string(kRaiseAttempts) +
                         " times while it was being raised")};
}

// Checks only the local settings and does not contact ZooKeeper. With ZK_DIGEST_FILE in use the
// file is opened and checked, so a refused file counts as not configured.
bool Configured() {
  if (Env("ZK_URI").empty()) return false;
  std::string user, password;
  return ReadDigestIdentity(user, password) == nullptr;
}

// The same dialer that SetUpLocked uses, for callers that open a ZooKeeper connection of their
// own.
zk::Dialer ZooKeeperDialer() {
  return DialZooKeeper;
}

FileReader CurrentFileReader() {
  // Effective ids, because they decide what the process may open. The effective group goes first,
  // since IdentityFileRefusal names the front group in its message.
  FileReader reader{::geteuid(), {::getegid()}};
  // With size 0 getgroups only returns the number of supplementary groups. If either call fails,
  // the list keeps just the effective group, which can make the check stricter but not looser.
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> more(static_cast<size_t>(n));
    const int got = ::getgroups(n, more.data());
    if (got > 0) reader.groups.insert(reader.groups.end(), more.begin(), more.begin() + got);
  }
  return reader;
}

std::string IdentityFileRefusal(const struct stat& st, const FileReader& reader) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // The owner can change the content and the permissions, so only root and the reading user are
  // accepted as owners.
  if (st.st_uid != 0 && st.st_uid != reader.uid) {
    return "it is owned by uid " + std::to_string(st.st_uid) +
           ", not by root or the service's user (uid " + std::to_string(reader.uid) + ")";
  }
  // Others get nothing; the group may read (the identity is shared with the group's members,
  // root's usual way of handing a secret to a service) but never change it.
  if ((st.st_mode & 027) != 0) {
    // Mode 0644 gets here because 0644 & 027 is 04, and 0660 because the result is 020; 0600 and
    // 0640 give 0 and pass. The mask 07777 leaves out the file type bits, so a regular file shows
    // as "0644" and not "100644".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its permissions ") + mode +
           " are too open: others must have no access and the group may only read (chmod 600, "
           "or chmod 640 with the service's group)";
  }
  if ((st.st_mode & 040) != 0 &&
      std::find(reader.groups.begin(), reader.groups.end(), st.st_gid) == reader.groups.end()) {
    // Only a group-readable file is held to this: with mode 0600 the file's group does not matter.
    return "it is readable by the group gid " + std::to_string(st.st_gid) +
           ", which is not the service's group (gid " +
           (reader.groups.empty() ? std::string("none") : std::to_string(reader.groups.front())) +
           ")";
  }
  return "";
}

errors::Error ReadDigestIdentity(std::string& user, std::string& password) {
  const std::string envUser = Env("ZK_DIGEST_USER");
  const std::string envPassword = Env("ZK_DIGEST_PASSWORD");
  if (!envUser.empty() || !envPassword.empty()) {
    // Setting just one of the two is an error rather than a reason to try the file, so a half-made
    // setting does not silently select another identity. With both set, ZK_DIGEST_FILE is not
    // looked at.
    if (envUser.empty() || envPassword.empty())
      return errors::MakeErrorT(errors::ErrConfigReadFailed,
                                "ZK_DIGEST_USER and ZK_DIGEST_PASSWORD must both be set");
    user = envUser;
    password = envPassword;
    return nullptr;
  }
  const std::string file = Env("ZK_DIGEST_FILE");
  if (file.empty())
    return errors::MakeErrorT(errors::ErrConfigReadFailed,
                              "No ZooKeeper digest identity: set ZK_DIGEST_USER and "
                              "ZK_DIGEST_PASSWORD, or ZK_DIGEST_FILE");
  return ReadIdentityFromFile(file, user, password);
}

// Sets the session up ahead of first use, so that connection errors show at start. It succeeds at
// once when a session is already in place.
errors::Error InitConfigStore() {
  std::lock_guard setup(S().setupMu);
  return SetUpLocked();
}

errors::Error initzNode(const std::string& path, const std::string& data) {
  std::shared_ptr<zk::Client> c;
  std::vector<zk::jute::ACL> acl;
  if (auto err = Session(c, &acl)) return err;
  return EnsureNode(*c, acl, path, data);
}

// The parent kConfigNode exists by then, because Session returns only sessions whose base tree has
// been created.
errors::Error initConfigParam(const std::string& name, const std::string& defaultValue) {
  return initzNode(std::string(kConfigNode) + "/" + name, defaultValue);
}

std::pair<std::string, errors::Error> GetConfigParam(std::string_view name) {
  {
    std::lock_guard lock(S().testMu);
    // The source receives the name as given, neither lowered nor checked against kSettings. It
    // runs with testMu held, so it must not call GetConfigParam or SetParamSourceForTest itself.
    if (S().testSource) return S().testSource(name);
  }
  std::shared_ptr<zk::Client> c;
  if (auto err = Session(c)) return {"", err};
  const std::string lowered = Lower(name);
  const Setting* setting = nullptr;
  for (const auto& st : kSettings) {
    if (st.name == lowered) {
      setting = &st;
      break;
    }
  }
  if (!setting) return {"", errors::New("Invalid config parameter")};
  // "LogLevel" becomes "loglevel", whose node is created with "error" when absent. The read that
  // follows returns whatever is stored, so a value set by an operator wins over the default.
  if (auto err = initConfigParam(lowered, std::string(setting->defaultValue))) return {"", err};
  std::string data;
  if (auto err = c->Get(std::string(kConfigNode) + "/" + lowered, data)) return {"", err};
  return {data, nullptr};
}

std::pair<LogLevelWatch, errors::Error> GetLogLevelW() {
  std::shared_ptr<zk::Client> c;
  if (auto err = Session(c)) return {{}, err};
  std::string data;
  zk::WatchPtr watch;
  // The value and the watch come from one request, so a change made right after this read still
  // reaches the queue.
  if (auto err = c->GetW(std::string(kLogLevelNode), data, watch)) return {{}, err};
  auto queue = std::make_shared<logging::LevelQueue>();
  auto& s = S();
  {
    std::lock_guard lock(s.mu);
    WatchTask task;
    task.queue = queue;
    // jthread passes its own stop token as the first argument, which is how Stop ends the task.
    // The task holds its own reference to the client, so the client outlives its use there.
    task.thread = std::jthread(FollowLogLevel, c, std::move(watch), queue);
    s.watchTasks.push_back(std::move(task));
  }
  return {LogLevelWatch{std::move(data), queue}, nullptr};
}

void AttachLogLevelSource() {
  // Logging gets the present level in `current` and the later ones through the queue. On an error
  // both outputs are left untouched.
  logging::SetLevelSource(
      [](std::string& current, std::shared_ptr<logging::LevelQueue>& later) -> errors::Error {
        auto [w, err] = GetLogLevelW();
        if (err) return err;
        current = std::move(w.current);
        later = std::move(w.later);
        return nullptr;
      });
}

// Reports on the session as it stands and never sets one up; an empty string means that the
// session is established.
std::string SessionProblem() {
  std::shared_ptr<zk::Client> c;
  {
    std::lock_guard lock(S().mu);
    c = S().session;
  }
  if (!c) return "no ZooKeeper session";
  switch (c->CurrentState()) {
    case zk::State::kHasSession:
      return "";
    case zk::State::kClosed:
      return "the ZooKeeper session is closed";
    case zk::State::kDisconnected:
    case zk::State::kConnecting:
      break;
  }
  return "the ZooKeeper connection is lost, reconnecting";
}

void ShutdownForTest() {
  auto& s = S();
  // Requested before taking setupMu, because a set-up holding that lock may be pausing between
  // attempts, and this ends the pause instead of waiting it out.
  s.stop.request_stop();
  std::lock_guard setup(s.setupMu);
  s.Stop();
  // A stop source cannot be reset once requested. Without a fresh one, a later set-up would give
  // up after its first failed attempt.
  s.stop = std::stop_source();
}

// An empty source makes GetConfigParam read from ZooKeeper again.
void SetParamSourceForTest(ParamSource source) {
  std::lock_guard lock(S().testMu);
  S().testSource = std::move(source);
}

}  // namespace varnix::configstore
