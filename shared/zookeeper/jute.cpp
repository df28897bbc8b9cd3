/*
 * Turns records into big-endian bytes and back, and cuts the incoming byte stream into frames.
 * Each Encode appends its fields to a Writer, whose Frame then adds the length prefix; in the
 * other direction FrameReader yields a frame, and each Decode reads it through a Reader. The wire
 * carries no field names or tags, so the order of calls in each Encode and Decode is the format
 * itself. Reader failures are sticky, so a Decode can read all its fields and check Ok() once at
 * the end.
 */
#include "shared/zookeeper/jute.h"

#include <cstring>

namespace varnix::zookeeper::jute {

void Writer::Int(int32_t v) {
  // Shifting the unsigned value gives the two's complement bytes: 258 becomes 00 00 01 02 and -1
  // becomes FF FF FF FF.
  const auto u = static_cast<uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  out_.append(b, 4);
}

void Writer::Long(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  Int(static_cast<int32_t>(static_cast<uint32_t>(u >> 32)));
  Int(static_cast<int32_t>(static_cast<uint32_t>(u)));
}

void Writer::Bool(bool v) {
  out_.push_back(v ? 1 : 0);
}

void Writer::Buffer(std::string_view b) {
  Int(static_cast<int32_t>(b.size()));
  out_.append(b);
}

void Writer::NullBuffer() {
  // Differs on the wire from an empty Buffer, which writes length 0, though Reader::Buffer returns
  // an empty string for both.
  Int(-1);
}

void Writer::StringVector(const std::vector<std::string>& v) {
  Int(static_cast<int32_t>(v.size()));
  for (const auto& s : v) String(s);
}

std::string Writer::Frame() const {
  Writer w;
  // The length does not count its own 4 bytes: an 8-byte request header becomes 12 bytes starting
  // 00 00 00 08.
  w.Int(static_cast<int32_t>(out_.size()));
  return w.out_ + out_;
}

bool Reader::Take(size_t n, const char*& p) {
  // Comparing with the bytes left, instead of adding n to pos_, cannot overflow, and pos_ never
  // passes the end.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  p = data_.data() + pos_;
  pos_ += n;
  return true;
}

int32_t Reader::Int() {
  const char* p;
  if (!Take(4, p)) return 0;
  // Read as unsigned, since a plain char of 0x80 or more could be negative and spread its sign
  // into the higher bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
                              (uint32_t{u[2]} << 8) | uint32_t{u[3]});
}

int64_t Reader::Long() {
  // Two statements fix the order, high half first. Both stay unsigned, so a low half with its top
  // bit set does not alter the high one.
  const auto hi = static_cast<uint32_t>(Int());
  const auto lo = static_cast<uint32_t>(Int());
  if (!ok_) return 0;
  return static_cast<int64_t>((uint64_t{hi} << 32) | lo);
}

bool Reader::Bool() {
  const char* p;
  if (!Take(1, p)) return false;
  return *p != 0;
}

std::string Reader::Buffer() {
  const int32_t n = Int();
  if (!ok_) return {};
  if (n == -1) return {};
  const char* p;
  if (n < 0 || !Take(static_cast<size_t>(n), p)) {
    ok_ = false;
    return {};
  }
  return std::string(p, static_cast<size_t>(n));
}

std::vector<std::string> Reader::StringVector() {
  const int32_t n = Int();
  if (!ok_ || n == -1) return {};
  // Every element takes at least its 4-byte length, so a count beyond that cannot be right.
  if (n < 0 || static_cast<size_t>(n) > Remaining() / 4) {
    ok_ = false;
    return {};
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n && ok_; ++i) out.push_back(String());
  // A vector cut short is dropped whole, not returned in part.
  if (!ok_) return {};
  return out;
}

void ConnectRequest::Encode(Writer& w) const {
  w.Int(protocolVersion);
  w.Long(lastZxidSeen);
  w.Int(timeOut);
  w.Long(sessionId);
  w.Buffer(passwd);
  w.Bool(readOnly);
}

bool ConnectResponse::Decode(Reader& r) {
  protocolVersion = r.Int();
  timeOut = r.Int();
  sessionId = r.Long();
  passwd = r.Buffer();
  // Servers of 3.4 and later add the read-only flag; older ones end here.
  if (r.Ok() && r.Remaining() >= 1) readOnly = r.Bool();
  return r.Ok();
}

void RequestHeader::Encode(Writer& w) const {
  w.Int(xid);
  w.Int(type);
}

bool ReplyHeader::Decode(Reader& r) {
  xid = r.Int();
  zxid = r.Long();
  err = r.Int();
  return r.Ok();
}

bool Stat::Decode(Reader& r) {
  czxid = r.Long();
  mzxid = r.Long();
  ctime = r.Long();
  mtime = r.Long();
  version = r.Int();
  cversion = r.Int();
  aversion = r.Int();
  ephemeralOwner = r.Long();
  dataLength = r.Int();
  numChildren = r.Int();
  pzxid = r.Long();
  return r.Ok();
}

void PathWatchRequest::Encode(Writer& w) const {
  w.String(path);
  w.Bool(watch);
}

void CreateRequest::Encode(Writer& w) const {
  w.String(path);
  w.Buffer(data);
  w.Int(static_cast<int32_t>(acl.size()));
  for (const auto& a : acl) {
    w.Int(a.perms);
    w.String(a.id.scheme);
    w.String(a.id.id);
  }
  w.Int(flags);
}

void SetDataRequest::Encode(Writer& w) const {
  w.String(path);
  w.Buffer(data);
  w.Int(version);
}

void DeleteRequest::Encode(Writer& w) const {
  w.String(path);
  w.Int(version);
}

void AuthPacket::Encode(Writer& w) const {
  w.Int(type);
  w.String(scheme);
  w.Buffer(auth);
}

void SetWatches::Encode(Writer& w) const {
  w.Long(relativeZxid);
  w.StringVector(dataWatches);
  w.StringVector(existWatches);
  w.StringVector(childWatches);
}

bool WatcherEvent::Decode(Reader& r) {
  type = r.Int();
  state = r.Int();
  path = r.String();
  return r.Ok();
}

bool GetDataResponse::Decode(Reader& r) {
  // If the buffer is malformed, the reads in stat.Decode yield zeros and it returns false, so no
  // check is needed between the two.
  data = r.Buffer();
  return stat.Decode(r);
}

bool CreateResponse::Decode(Reader& r) {
  path = r.String();
  return r.Ok();
}

void FrameReader::Feed(std::string_view bytes) {
  if (failed_) return;
  // Drop what was handed out before growing the buffer.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

bool FrameReader::Next(std::string& frame) {
  if (failed_ || Buffered() < 4) return false;
  Reader r(std::string_view(buf_).substr(pos_, 4));
  const int32_t n = r.Int();
  // Frames have no marker to search for, so after a bad length the start of the next one cannot be
  // found. Zero is valid and gives an empty frame.
  if (n < 0 || n > kMaxFrame) {
    failed_ = true;
    return false;
  }
  // Nothing has been consumed yet, so the same length is read again after the next Feed. A length
  // of 10 needs 14 buffered bytes.
  if (Buffered() - 4 < static_cast<size_t>(n)) return false;
  frame.assign(buf_, pos_ + 4, static_cast<size_t>(n));
  pos_ += 4 + static_cast<size_t>(n);
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return true;
}

}  // namespace varnix::zookeeper::jute
