/*
 * Exercises the client from outside, against a real ZooKeeper server over mutual TLS and against a
 * scripted loopback server for answers a real one would not give. The live tests share one server
 * and keep apart by random root paths; the restart test runs a server of its own, since it stops
 * it. In the scripted tests a callback on the server's thread plays one connection at a time,
 * reading request frames and sending replies built field by field, while the test thread makes
 * blocking client calls. What both threads touch is atomic. Connecting returns before any session
 * exists, so the first request in a test is also what waits for the session.
 */
#include "shared/zookeeper/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "shared/tlscipher/tls_config.h"
#include "shared/zookeeper/testing/zk_server.h"

namespace varnix::zookeeper {
namespace {

using namespace std::chrono_literals;
using testing::ServerInfo;

// A fresh node path under the test's own root, so runs against one server do not meet.
std::string UniqueRoot() {
  // Seeded once per process from the system's random source; later calls draw the next number, so
  // two tests in one run and two runs against the same server get different roots.
  static std::mt19937_64 rng(std::random_device{}());
  return "/zktest-" + std::to_string(rng());
}

class LiveServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so without Java no test
    // sees an empty server_. The fatal assertion below has the same effect when the server fails
    // to start.
    if (!testing::JavaAvailable()) GTEST_SKIP() << "Java is not installed: no ZooKeeper server";
    auto err = testing::SharedServer(server_);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
  }

  // Without an argument it dials with the certificates of the shared server. A non-fatal EXPECT is
  // used because ASSERT macros return without a value and cannot stand in a function that returns
  // one; after a failure the caller gets a null pointer.
  std::shared_ptr<Client> Connect(Dialer dialer = nullptr) {
    std::shared_ptr<Client> c;
    auto err = Client::Connect({server_.uri}, 1s,
                               dialer ? dialer : testing::TlsDialer(server_.certsDir), c);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    return c;
  }

  ServerInfo server_;
};

TEST_F(LiveServerTest, NodesOverMutualTlsWithDigestAcl) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->AddAuth("digest", "alice:secret"), nullptr);
  const std::string root = UniqueRoot();
  // Must use the same user and password as AddAuth above: the entry holds only their digest, and
  // the server compares it with the digest of the identity the session sent.
  const auto acl = DigestACL(kPermAll, "alice", "secret");

  bool exists = true;
  ASSERT_EQ(c->Exists(root, exists), nullptr);
  EXPECT_FALSE(exists);
  std::string created;
  ASSERT_EQ(c->Create(root, "v1", 0, acl, &created), nullptr);
  EXPECT_EQ(created, root);
  EXPECT_TRUE(IsCode(c->Create(root, "", 0, acl), kNodeExists));
  // Create makes no missing parents: "/missing" does not exist under the root, so the answer is
  // kNoNode and nothing is created.
  EXPECT_TRUE(IsCode(c->Create(root + "/missing/child", "", 0, acl), kNoNode));
  ASSERT_EQ(c->Exists(root, exists), nullptr);
  EXPECT_TRUE(exists);

  std::string data;
  jute::Stat st;
  ASSERT_EQ(c->Get(root, data, &st), nullptr);
  EXPECT_EQ(data, "v1");
  EXPECT_EQ(st.dataLength, 2);
  EXPECT_TRUE(IsCode(c->Get(root + "/nope", data), kNoNode));
  EXPECT_GT(c->SessionID(), 0);

  // Another identity cannot read the node; a session with none cannot either.
  auto other = Connect();
  // Succeeds although nobody has set up this identity: the digest scheme only hashes what it is
  // given. The refusal comes later, when Get compares the identity with the node's access list.
  ASSERT_EQ(other->AddAuth("digest", "mallory:guess"), nullptr);
  EXPECT_TRUE(IsCode(other->Get(root, data), kNoAuth));
  auto anonymous = Connect();
  EXPECT_TRUE(IsCode(anonymous->Get(root, data), kNoAuth));
  EXPECT_TRUE(IsCode(anonymous->Set(root, "x"), kNoAuth));

  ASSERT_EQ(c->Delete(root), nullptr);
}

TEST_F(LiveServerTest, DataWatchFiresOnChangeAndOnDeletion) {
  auto c = Connect();
  ASSERT_EQ(c->AddAuth("digest", "alice:secret"), nullptr);
  const std::string root = UniqueRoot();
  ASSERT_EQ(c->Create(root, "a", 0, DigestACL(kPermAll, "alice", "secret")), nullptr);

  std::string data;
  WatchPtr w;
  // The read and the watch are one request, so no change can slip in between the data returned and
  // the start of the watch.
  ASSERT_EQ(c->GetW(root, data, w), nullptr);
  EXPECT_EQ(data, "a");
  EXPECT_FALSE(w->Fired());
  // A change by another session of the same identity fires it once.
  auto writer = Connect();
  ASSERT_EQ(writer->AddAuth("digest", "alice:secret"), nullptr);
  ASSERT_EQ(writer->Set(root, "b"), nullptr);
  Event ev;
  ASSERT_TRUE(w->WaitFor(ev, 10s));
  EXPECT_EQ(ev.type, kEventNodeDataChanged);
  EXPECT_EQ(ev.path, root);
  EXPECT_EQ(ev.err, nullptr);

  WatchPtr w2;
  // The first watch is spent once fired, so a new one is needed to see the deletion. The read also
  // shows that the data is now the writer's.
  ASSERT_EQ(c->GetW(root, data, w2), nullptr);
  EXPECT_EQ(data, "b");
  ASSERT_EQ(writer->Delete(root), nullptr);
  ASSERT_TRUE(w2->WaitFor(ev, 10s));
  EXPECT_EQ(ev.type, kEventNodeDeleted);
  // No watch is left on a node that does not exist.
  WatchPtr w3;
  EXPECT_TRUE(IsCode(c->GetW(root, data, w3), kNoNode));
  EXPECT_FALSE(w3);
}

TEST_F(LiveServerTest, CloseFiresHeldWatchesWithAnErrorAndFailsLaterCalls) {
  auto c = Connect();
  ASSERT_EQ(c->AddAuth("digest", "alice:secret"), nullptr);
  const std::string root = UniqueRoot();
  ASSERT_EQ(c->Create(root, "", 0, DigestACL(kPermAll, "alice", "secret")), nullptr);
  std::string data;
  WatchPtr w;
  ASSERT_EQ(c->GetW(root, data, w), nullptr);
  ASSERT_EQ(c->Delete(root), nullptr);  // fires w: deletion
  Event ev;
  ASSERT_TRUE(w->WaitFor(ev, 10s));
  ASSERT_EQ(c->Create(root, "", 0, DigestACL(kPermAll, "alice", "secret")), nullptr);
  // Replaces the spent watch in w with a fresh one, showing that a deleted and recreated node can
  // be watched again. The deletion below comes from the watching session itself, which gets the
  // event like any other.
  ASSERT_EQ(c->GetW(root, data, w), nullptr);
  ASSERT_EQ(c->Delete(root), nullptr);
  ASSERT_TRUE(w->WaitFor(ev, 10s));

  ASSERT_EQ(c->Create(root, "", 0, DigestACL(kPermAll, "alice", "secret")), nullptr);
  WatchPtr held;
  ASSERT_EQ(c->GetW(root, data, held), nullptr);
  // A failed delete on a neighbouring path must leave the held watch alone. Had it fired here, the
  // event read after Close would carry no kClosing error.
  EXPECT_TRUE(IsCode(c->Delete(root + "x"), kNoNode));
  c->Close();
  ASSERT_TRUE(held->Fired());
  // A limit of zero is enough because Close fires the held watches before it returns. Fired only
  // looks, so the event is still there to be read.
  ASSERT_TRUE(held->WaitFor(ev, 0ms));
  EXPECT_TRUE(IsCode(ev.err, kClosing));
  EXPECT_TRUE(IsCode(c->Get(root, data), kClosing));
  EXPECT_EQ(c->CurrentState(), State::kClosed);
  // The node (persistent) outlives the session.
  auto d = Connect();
  ASSERT_EQ(d->AddAuth("digest", "alice:secret"), nullptr);
  EXPECT_EQ(d->Delete(root), nullptr);
}

// Dialers that break one of the TLS rules: each must be refused, so nothing is ever answered.
TEST_F(LiveServerTest, PeersThatBreakTheTlsRulesAreRefused) {
  const std::string certs = server_.certsDir;
  auto dialWith = [](tlscipher::ClientTlsSettings s, std::string verifyAs) -> Dialer {
    // Captures by value, since the dialer is called from the client's connection task long after
    // dialWith has returned and its parameters are gone.
    return [s, verifyAs](std::string_view, const std::string& address,
                         std::chrono::milliseconds timeout, std::unique_ptr<Connection>& out) {
      std::string host, port;
      if (auto err = SplitHostPort(address, host, port)) return err;
      tlscipher::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      X509_STORE_load_file(store, s.caFile.c_str());
      if (!s.certFile.empty()) {
        SSL_CTX_use_certificate_chain_file(ctx.get(), s.certFile.c_str());
        SSL_CTX_use_PrivateKey_file(ctx.get(), s.keyFile.c_str(), SSL_FILETYPE_PEM);
      }
      // An OpenSSL client context does not verify the server by default. Without this line the
      // handshake would go on past a certificate that fails the check, and the cases with a wrong
      // root or a wrong name would connect.
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      UniqueFd fd;
      if (auto err = DialTcp(address, timeout, fd)) return err;
      const std::string name = verifyAs.empty() ? host : verifyAs;
      return StartTls(
          std::move(fd), ctx.get(), [&](SSL* ssl) { return tlscipher::SetPeerHost(ssl, name); },
          std::chrono::steady_clock::now() + timeout, out);
    };
  };
  const std::string ca = certs + "/certs/rootCAs/SSCert.pem";
  const std::string cert = certs + "/certs/servercert.pem";
  const std::string key = certs + "/certs/serverkey.pem";
  struct Case {
    const char* name;
    Dialer dialer;
  };
  // Each case breaks one rule and keeps the other settings good, so a refusal points at that rule.
  const Case cases[] = {
      // The server demands a client certificate.
      {"client without certificate", dialWith({ca, "", "", "", {}}, "")},
      // The server's certificate is not signed by the trusted bundle (our own leaf as the root).
      {"server not signed by our CA", dialWith({cert, cert, key, "", {}}, "")},
      // The server's certificate does not name the address being dialled.
      {"server certificate for another address", dialWith({ca, cert, key, "", {}}, "10.9.8.7")},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Client> client;
    ClientOptions opts;
    opts.roundPause = 50ms;
    ASSERT_EQ(Client::Connect({server_.uri}, 1s, c.dialer, client, opts), nullptr);
    std::string data;
    // The root node exists on every server, so the failure can only come from the connection.
    // Checking at this level also covers TLS 1.3, where a client may finish its handshake before
    // the server turns down its missing certificate; the session id of 0 shows that no session was
    // set up either way.
    EXPECT_TRUE(IsCode(client->Get("/", data), kNoServer)) << c.name;
    EXPECT_EQ(client->SessionID(), 0) << c.name;
  }
}

TEST(ClientConnectTest, ServerListRules) {
  struct Case {
    std::vector<std::string> servers;
    bool ok;
    std::vector<std::string> addrs;  // sorted
  };
  // Port 2181 is added only to the entry without a colon; "[::1]:5" has colons and stays as it is.
  // One bad entry fails the whole list, even after a good one, and so does an empty list.
  const Case cases[] = {
      {{"127.0.0.1"}, true, {"127.0.0.1:2181"}},
      {{"127.0.0.1:1234", "127.0.0.2:99"}, true, {"127.0.0.1:1234", "127.0.0.2:99"}},
      {{"[::1]:5"}, true, {"[::1]:5"}},
      {{"127.0.0.1:1", ""}, false, {}},  // an empty entry cannot be resolved
      {{"no-such-host.invalid:2181"}, false, {}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Client> client;
    ClientOptions opts;
    // Nothing needs to listen on these addresses: Connect only resolves them, and the dialing that
    // fails in the background does not affect its result.
    opts.roundPause = 10ms;
    auto err = Client::Connect(c.servers, 1s, PlainDialer(), client, opts);
    EXPECT_EQ(err == nullptr, c.ok)
        << (c.servers.empty() ? "" : c.servers[0]) << " " << errors::Text(err);
    if (!c.ok) {
      EXPECT_FALSE(client);
      continue;
    }
    auto addrs = client->Addresses();
    // Connect shuffles the addresses, so they are sorted before the comparison.
    std::sort(addrs.begin(), addrs.end());
    EXPECT_EQ(addrs, c.addrs);
  }
}

// ---- A scripted server over plain TCP for answers a real server never gives ----

class ScriptedServer {
 public:
  using Script = std::function<void(int fd, int connection)>;
  // Binds with port 0, so the system picks a free one and tests do not collide; getsockname then
  // reads it back for Address. Connections are served one after another, and the script gets their
  // number counted from 0. A script must return for the next connection to be accepted, and its
  // descriptor is closed for it.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int n = 0;; ++n) {
        pollfd p{fd_, POLLIN, 0};
        // Polls in steps of 20 ms instead of blocking in accept, so that the thread notices stop_
        // soon when no client connects.
        while (!stop_ && ::poll(&p, 1, 20) == 0) {
        }
        if (stop_) return;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        script_(c, n);
        ::close(c);
      }
    });
  }
  ~ScriptedServer() {
    // The flag is seen only between connections, so the join also waits for a running script to
    // return. The listening socket is closed after the join because the thread still uses it until
    // then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reads one frame (up to 2 s) through the connection's frame reader; empty when the peer
  // closed.
  static std::string ReadFrame(int fd, jute::FrameReader& fr) {
    std::string frame;
    char buf[4096];
    // One read may bring part of a frame or more than one, and the rest stays in fr; a script must
    // therefore use the same reader for the whole connection. The 2 s limit starts anew with each
    // read, and running into it gives an empty string, as a read error does.
    while (!fr.Next(frame)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return {};
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return {};
      fr.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    return frame;
  }
  static void Send(int fd, const std::string& bytes) {
    // The client may already have hung up. MSG_NOSIGNAL turns that into an error result instead of
    // a SIGPIPE that would end the test process, and the result is dropped because the script's
    // next read notices the closed connection.
    [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Writes protocol version, timeout, session id, a 16-byte password and the read-only flag, in
  // the order of the handshake answer. Timeout 0 with session 0 is how a server says that the
  // session expired.
  static std::string ConnectAnswer(int32_t timeout, int64_t session) {
    jute::Writer w;
    w.Int(0);
    w.Int(timeout);
    w.Long(session);
    w.Buffer(std::string(16, 'p'));
    w.Bool(false);
    return w.Frame();
  }
  static std::string Reply(int32_t xid, int32_t err, const std::string& body = {}) {
    jute::Writer h;
    h.Int(xid);
    h.Long(5);
    h.Int(err);
    jute::Writer len;
    // The header is 4 + 8 + 4 = 16 bytes, so a 4-byte body gives a length of 20. The length is
    // right even when the body is broken, so such a reply arrives as a whole frame and fails only
    // when its fields are decoded.
    len.Int(static_cast<int32_t>(h.Bytes().size() + body.size()));
    return len.Bytes() + h.Bytes() + body;
  }
  // Reads a request frame and returns its xid and op.
  static std::pair<int32_t, int32_t> Header(const std::string& frame) {
    jute::Reader r(frame);
    const int32_t xid = r.Int();
    const int32_t op = r.Int();
    return {xid, op};
  }

 private:
  Script script_;
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each answer is broken in its own way: the client must drop the connection and fail the call
// with an error, never crash or allocate what the length claims.
TEST(ClientMalformedAnswerTest, BrokenAnswersEndTheConnection) {
  struct Case {
    const char* name;
    // Takes the xid of the request so that a reply can match the waiting call and be wrong only in
    // the way the case names.
    std::function<std::string(int32_t xid)> answer;  // after a good handshake
  };
  const Case cases[] = {
      {"negative frame length", [](int32_t) { return std::string("\xff\xff\xff\xf0", 4); }},
      {"frame length far beyond the limit",
       [](int32_t) { return std::string("\x7f\xff\xff\xff", 4); }},
      {"answer for a request never sent",
       [](int32_t xid) { return ScriptedServer::Reply(xid + 100, 0); }},
      {"data longer than the frame",
       [](int32_t xid) {
         // Claims 0x00100000 = 1048576 bytes of data while the frame ends right after the length.
         return ScriptedServer::Reply(xid, 0, std::string("\x00\x10\x00\x00", 4));
       }},
      {"truncated header", [](int32_t) { return std::string("\x00\x00\x00\x02\x00\x01", 6); }},
      {"stat cut short",
       [](int32_t xid) {
         // The data "x" is complete, but only 8 of the 68 bytes of the stat follow. The test's Get
         // does not ask for the stat, and the reply must be refused all the same.
         jute::Writer w;
         w.Buffer("x");
         w.Long(1);
         return ScriptedServer::Reply(xid, 0, w.Bytes());
       }},
  };
  for (const auto& c : cases) {
    // Declared before the server so that it outlives the thread that counts in it.
    std::atomic<int> connections{0};
    ScriptedServer srv([&](int fd, int) {
      jute::FrameReader fr;
      ++connections;
      if (ScriptedServer::ReadFrame(fd, fr).empty()) return;
      ScriptedServer::Send(fd, ScriptedServer::ConnectAnswer(3000, 77));
      const std::string req = ScriptedServer::ReadFrame(fd, fr);
      if (req.empty()) return;
      ScriptedServer::Send(fd, c.answer(ScriptedServer::Header(req).first));
      // Keeps the socket open after the broken answer. Returning at once would close it, and the
      // call could then fail because of the hang-up instead of the answer.
      ScriptedServer::ReadFrame(fd, fr);  // until the client hangs up
    });
    std::shared_ptr<Client> client;
    ClientOptions opts;
    opts.roundPause = 20ms;
    ASSERT_EQ(Client::Connect({srv.Address()}, 1s, PlainDialer(), client, opts), nullptr);
    std::string data;
    auto err = client->Get("/a", data);
    // The code is left open, since the cases break at different stages. The data must stay empty
    // even where the reply held a readable value.
    EXPECT_NE(err, nullptr) << c.name;
    EXPECT_TRUE(data.empty()) << c.name;
    client->Close();
    // At least one, not exactly one: the client dials again after a dropped connection.
    EXPECT_GE(connections.load(), 1) << c.name;
  }
}

// A server's session timeout out of bounds is kept within them (and noted), so the client
// neither pings without pause nor overflows its timers.
TEST(ClientSessionTest, ServerSessionTimeoutKeptWithinBounds) {
  struct Case {
    int32_t given;
    int32_t used;
  };
  // Covers both sides of the limits: 1999 is just below the minimum and is raised to 2000, 600000
  // is exactly the maximum and stays, and larger values are cut to it.
  const Case cases[] = {
      {3, 2000},        {1999, 2000},      {4000, 4000},
      {600000, 600000}, {1 << 30, 600000}, {INT32_MAX, 600000},
  };
  for (const auto& c : cases) {
    std::atomic<int> pings{0};
    ScriptedServer srv([&](int fd, int) {
      jute::FrameReader fr;
      if (ScriptedServer::ReadFrame(fd, fr).empty()) return;
      ScriptedServer::Send(fd, ScriptedServer::ConnectAnswer(c.given, 7));
      for (;;) {
        const std::string req = ScriptedServer::ReadFrame(fd, fr);
        if (req.empty()) return;
        const auto [xid, op] = ScriptedServer::Header(req);
        if (op == jute::kOpPing) ++pings;
        // For Exists, kNoNode is an answer and not a failure: the call succeeds and sets exists to
        // false.
        ScriptedServer::Send(fd, ScriptedServer::Reply(xid, op == jute::kOpExists ? kNoNode : 0));
        if (op == jute::kOpCloseSession) return;
      }
    });
    std::shared_ptr<Client> client;
    ASSERT_EQ(Client::Connect({srv.Address()}, 1s, PlainDialer(), client), nullptr);
    bool exists = true;
    ASSERT_EQ(client->Exists("/n", exists), nullptr) << c.given;
    EXPECT_EQ(client->SessionTimeout(), std::chrono::milliseconds(c.used)) << c.given;
    // With the lowest timeout in use, 2000 ms, the first ping is due after about 666 ms, well
    // beyond this pause. A client that took the given 3 ms as it is would ping about every
    // millisecond and be caught here.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pings.load(), 0) << c.given;  // the first ping is due after a third of it
    const auto notices = client->TakeNotices();
    if (c.given == c.used) {
      EXPECT_TRUE(notices.empty()) << c.given;
    } else {
      ASSERT_EQ(notices.size(), 1u) << c.given;
      EXPECT_EQ(notices[0], "zk: the session timeout of " + std::to_string(c.given) +
                                " ms given by " + srv.Address() + " is out of bounds; using " +
                                std::to_string(c.used) + " ms");
    }
    // The first call took the notices away, so nothing is reported twice.
    EXPECT_TRUE(client->TakeNotices().empty());
    client->Close();
  }
}

// The session expires while the client is away: the held watch fires with the expiry, a new
// session is opened, and the identity is sent again before anything else.
TEST(ClientSessionTest, ExpiredSessionFiresWatchesAndStartsAfreshWithAuth) {
  std::atomic<int64_t> resumedId{-1};
  std::atomic<int32_t> firstOpOnNewSession{0};
  std::atomic<bool> answeredAfterExpiry{false};
  // Connection 0 sets up session 42 and drops, connection 1 refuses to resume it, and later ones
  // set up session 43.
  ScriptedServer srv([&](int fd, int n) {
    jute::FrameReader fr;
    const std::string hello = ScriptedServer::ReadFrame(fd, fr);
    if (hello.empty()) return;
    jute::Reader r(hello);
    // Skips protocol version, last seen zxid and timeout to reach the session id, which is 0 when
    // the client asks for a new session.
    r.Int();
    r.Long();
    r.Int();
    const int64_t sid = r.Long();
    if (n == 0) {
      ScriptedServer::Send(fd, ScriptedServer::ConnectAnswer(3000, 42));
      // auth, then getData with a watch; then the connection drops.
      for (int i = 0; i < 2; ++i) {
        const std::string req = ScriptedServer::ReadFrame(fd, fr);
        const auto [xid, op] = ScriptedServer::Header(req);
        if (op == jute::kOpGetData) {
          jute::Writer w;
          w.Buffer("v");
          // The stat that follows the data: four longs, three ints, the ephemeral owner, the data
          // length (1, for "v"), the number of children and a last long, 68 bytes in all.
          for (int k = 0; k < 4; ++k) w.Long(0);
          for (int k = 0; k < 3; ++k) w.Int(0);
          w.Long(0);
          w.Int(1);
          w.Int(0);
          w.Long(0);
          ScriptedServer::Send(fd, ScriptedServer::Reply(xid, 0, w.Bytes()));
        } else {
          ScriptedServer::Send(fd, ScriptedServer::Reply(xid, 0));
        }
      }
      return;
    }
    if (n == 1) {
      resumedId = sid;
      ScriptedServer::Send(fd, ScriptedServer::ConnectAnswer(0, 0));  // expired
      return;
    }
    // After the expiry the client must have forgotten 42. If it still offered the old id, the
    // connection would be dropped and the test would not get its new session.
    if (sid != 0) return;
    ScriptedServer::Send(fd, ScriptedServer::ConnectAnswer(3000, 43));
    for (;;) {
      const std::string req = ScriptedServer::ReadFrame(fd, fr);
      if (req.empty()) return;
      const auto [xid, op] = ScriptedServer::Header(req);
      // Pings depend on timing and are answered apart, so that one cannot be taken for the first
      // operation of the new session.
      if (op == jute::kOpPing) {
        ScriptedServer::Send(fd, ScriptedServer::Reply(xid, 0));
        continue;
      }
      if (firstOpOnNewSession == 0) firstOpOnNewSession = op;
      if (op == jute::kOpCloseSession) {
        ScriptedServer::Send(fd, ScriptedServer::Reply(xid, 0));
        return;
      }
      ScriptedServer::Send(fd, ScriptedServer::Reply(xid, op == jute::kOpAuth ? 0 : kNoNode));
      if (op == jute::kOpExists) answeredAfterExpiry = true;
    }
  });

  std::shared_ptr<Client> client;
  ClientOptions opts;
  opts.roundPause = 20ms;
  ASSERT_EQ(Client::Connect({srv.Address()}, 1s, PlainDialer(), client, opts), nullptr);
  ASSERT_EQ(client->AddAuth("digest", "u:p"), nullptr);
  std::string data;
  WatchPtr w;
  ASSERT_EQ(client->GetW("/n", data, w), nullptr);
  EXPECT_EQ(data, "v");
  Event ev;
  // Waiting for the watch first makes sure that the expiry has been handled before Exists is sent.
  ASSERT_TRUE(w->WaitFor(ev, 10s));
  EXPECT_TRUE(IsCode(ev.err, kSessionExpired));
  EXPECT_EQ(ev.state, kStateExpired);
  bool exists = true;
  ASSERT_EQ(client->Exists("/n", exists), nullptr);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(answeredAfterExpiry);
  // The client first tried to resume its old session and did not simply ask for a new one.
  EXPECT_EQ(resumedId.load(), 42);
  EXPECT_EQ(firstOpOnNewSession.load(), jute::kOpAuth);
  EXPECT_EQ(client->SessionID(), 43);
  client->Close();
}

// The real server restarts under a connected client: the client reconnects by itself and later
// requests work; its data watch is either kept (session resumed) or fires with an error.
TEST(ClientRestartTest, ReconnectsAfterTheServerRestarts) {
  if (!testing::JavaAvailable()) GTEST_SKIP() << "Java is not installed: no ZooKeeper server";
  testing::PrivateServer srv;
  auto err = srv.Start();
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  std::shared_ptr<Client> c;
  ASSERT_EQ(Client::Connect({srv.Info().uri}, 1s, testing::TlsDialer(srv.Info().certsDir), c),
            nullptr);
  ASSERT_EQ(c->AddAuth("digest", "alice:secret"), nullptr);
  const auto acl = DigestACL(kPermAll, "alice", "secret");
  ASSERT_EQ(c->Create("/r", "before", 0, acl), nullptr);
  std::string data;
  WatchPtr w;
  ASSERT_EQ(c->GetW("/r", data, w), nullptr);

  ASSERT_EQ(srv.Stop(), nullptr);
  // Requests made while the server is down fail once every address was tried.
  EXPECT_NE(c->Get("/r", data), nullptr);
  err = srv.Restart();
  ASSERT_EQ(err, nullptr) << errors::Text(err);

  // Reads work again (the identity was sent again: the node is readable only with it).
  errors::Error getErr;
  // Calls fail while the server is still unreachable, so the read is repeated, up to 100 times
  // with 100 ms between tries: about 10 s plus the time of the calls.
  for (int i = 0; i < 100; ++i) {
    getErr = c->Get("/r", data);
    if (!getErr) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(getErr, nullptr) << errors::Text(getErr);
  EXPECT_EQ(data, "before");
  // Fires the watch if the session was resumed and the watch set again. If the session expired
  // during the stop, the watch has fired with that error instead, and both outcomes are accepted
  // below.
  EXPECT_EQ(c->Set("/r", "after"), nullptr);
  Event ev;
  ASSERT_TRUE(w->WaitFor(ev, 10s));
  if (ev.err) {
    EXPECT_TRUE(IsCode(ev.err, kSessionExpired)) << errors::Text(ev.err);
  } else {
    EXPECT_EQ(ev.type, kEventNodeDataChanged);
  }
  c->Close();
}

}  // namespace
}  // namespace varnix::zookeeper
