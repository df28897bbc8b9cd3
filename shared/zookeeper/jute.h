// The jute wire format of ZooKeeper: big-endian integers, length-prefixed byte buffers and
// strings, counted vectors, and the records this client exchanges with the server. Every frame on
// the connection is a 4-byte big-endian length followed by that many bytes of records.
//
// Decoding never trusts a length: every buffer, string and vector count is checked against the
// bytes that remain in the frame, and a frame longer than kMaxFrame ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::zookeeper::jute {

// The largest frame accepted from a server: node data is limited to about 1 MiB by the server
// (jute.maxbuffer), so anything far above that is a broken or hostile peer.
inline constexpr int32_t kMaxFrame = 4 * 1024 * 1024;

class Writer {
 public:
  void Int(int32_t v);
  void Long(int64_t v);
  void Bool(bool v);
  // A byte buffer: its length, then its bytes.
  void Buffer(std::string_view b);
  // An absent buffer (length -1).
  void NullBuffer();
  void String(std::string_view s) { Buffer(s); }
  void StringVector(const std::vector<std::string>& v);

  const std::string& Bytes() const { return out_; }
  // The bytes with the 4-byte length prefix of a frame in front.
  std::string Frame() const;

 private:
  std::string out_;
};

// Reads records from one frame. The first malformed field makes the reader fail; every later
// read then yields zero values and Ok() stays false.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  int32_t Int();
  int64_t Long();
  bool Bool();
  // A byte buffer or string; a length of -1 reads as empty.
  std::string Buffer();
  std::string String() { return Buffer(); }
  std::vector<std::string> StringVector();

  bool Ok() const { return ok_; }
  size_t Remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  // Fails the reader (a record found invalid by its caller).
  void Fail() { ok_ = false; }

 private:
  bool Take(size_t n, const char*& p);
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Operation codes.
enum OpCode : int32_t {
  kOpNotification = 0,
  kOpCreate = 1,
  kOpDelete = 2,
  kOpExists = 3,
  kOpGetData = 4,
  kOpSetData = 5,
  kOpGetChildren = 8,
  kOpPing = 11,
  kOpCloseSession = -11,
  kOpAuth = 100,
  kOpSetWatches = 101,
};

// Request identifiers with a fixed meaning.
inline constexpr int32_t kXidNotification = -1;
inline constexpr int32_t kXidPing = -2;
inline constexpr int32_t kXidAuth = -4;
inline constexpr int32_t kXidSetWatches = -8;

struct ConnectRequest {
  int32_t protocolVersion = 0;
  int64_t lastZxidSeen = 0;
  int32_t timeOut = 0;
  int64_t sessionId = 0;
  std::string passwd;
  bool readOnly = false;
  void Encode(Writer& w) const;
};

struct ConnectResponse {
  int32_t protocolVersion = 0;
  int32_t timeOut = 0;
  int64_t sessionId = 0;
  std::string passwd;
  bool readOnly = false;
  bool Decode(Reader& r);
};

struct RequestHeader {
  int32_t xid = 0;
  int32_t type = 0;
  void Encode(Writer& w) const;
};

struct ReplyHeader {
  int32_t xid = 0;
  int64_t zxid = 0;
  int32_t err = 0;
  bool Decode(Reader& r);
};

struct Stat {
  int64_t czxid = 0;
  int64_t mzxid = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int32_t version = 0;
  int32_t cversion = 0;
  int32_t aversion = 0;
  int64_t ephemeralOwner = 0;
  int32_t dataLength = 0;
  int32_t numChildren = 0;
  int64_t pzxid = 0;
  bool Decode(Reader& r);
};

struct Id {
  std::string scheme;
  std::string id;
};

struct ACL {
  int32_t perms = 0;
  Id id;
};

// A path and whether the server should leave a watch on it (exists, getData).
struct PathWatchRequest {
  std::string path;
  bool watch = false;
  void Encode(Writer& w) const;
};

struct CreateRequest {
  std::string path;
  std::string data;
  std::vector<ACL> acl;
  int32_t flags = 0;
  void Encode(Writer& w) const;
};

struct SetDataRequest {
  std::string path;
  std::string data;
  int32_t version = -1;
  void Encode(Writer& w) const;
};

struct DeleteRequest {
  std::string path;
  int32_t version = -1;
  void Encode(Writer& w) const;
};

struct AuthPacket {
  int32_t type = 0;
  std::string scheme;
  std::string auth;
  void Encode(Writer& w) const;
};

struct SetWatches {
  int64_t relativeZxid = 0;
  std::vector<std::string> dataWatches;
  std::vector<std::string> existWatches;
  std::vector<std::string> childWatches;
  void Encode(Writer& w) const;
};

struct WatcherEvent {
  int32_t type = 0;
  int32_t state = 0;
  std::string path;
  bool Decode(Reader& r);
};

struct GetDataResponse {
  std::string data;
  Stat stat;
  bool Decode(Reader& r);
};

struct CreateResponse {
  std::string path;
  bool Decode(Reader& r);
};

// Splits a byte stream into frames. Feed it what the connection delivers; Next hands out one
// complete frame at a time. A negative or oversized length makes it fail for good.
class FrameReader {
 public:
  void Feed(std::string_view bytes);
  // True when a complete frame was taken into `frame`.
  bool Next(std::string& frame);
  bool Failed() const { return failed_; }
  // How many bytes are buffered but not yet handed out.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace varnix::zookeeper::jute
