// The texts of the server's error codes and the digest identities of its ACLs.
#include <openssl/evp.h>

#include <string>

#include "shared/zookeeper/client.h"

namespace varnix::zookeeper {

namespace {

// One case per code: a table, kept in one switch however long it grows.
std::string CodeText(int32_t code) {
  // There is no default label, so an unlisted code leaves the switch and reaches the numbered
  // fallback below it. The switch is on a plain int32_t, so a compiler that checks enum switches
  // will not point out a constant that has no case here.
  switch (code) {
    case kSystemError:
      return "zk: system error";
    case kRuntimeInconsistency:
      return "zk: runtime inconsistency";
    case kDataInconsistency:
      return "zk: data inconsistency";
    case kConnectionLoss:
      return "zk: connection loss";
    case kMarshallingError:
      return "zk: marshalling error";
    case kUnimplemented:
      return "zk: unimplemented";
    case kOperationTimeout:
      return "zk: operation timeout";
    case kBadArguments:
      return "zk: invalid arguments";
    case kUnknownSession:
      return "zk: unknown session";
    case kApiError:
      return "zk: api error";
    case kNoNode:
      return "zk: node does not exist";
    case kNoAuth:
      return "zk: not authenticated";
    case kBadVersion:
      return "zk: version conflict";
    case kNoChildrenForEphemerals:
      return "zk: ephemeral nodes may not have children";
    case kNodeExists:
      return "zk: node already exists";
    case kNotEmpty:
      return "zk: node has children";
    case kSessionExpired:
      return "zk: session has been expired by the server";
    case kInvalidCallback:
      return "zk: invalid callback specified";
    case kInvalidACL:
      return "zk: invalid ACL specified";
    case kAuthFailed:
      return "zk: client authentication failed";
    case kClosing:
      return "zk: zookeeper is closing";
    case kNothing:
      return "zk: no server responses to process";
    case kSessionMoved:
      return "zk: session moved to another server, so operation is ignored";
    case kNotReadOnly:
      return "zk: not a read-only call";
    case kThrottled:
      return "zk: request throttled";
    case kNoServer:
      return "zk: could not connect to a server";
    case kConnectionClosed:
      return "zk: connection closed";
    case kInvalidPath:
      return "zk: invalid path";
  }
  return "zk: unknown error code " + std::to_string(code);
}

std::string Base64(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock ends its output with a NUL byte, hence the extra 1. A 20-byte SHA-1 digest
  // needs 4 * ((20 + 2) / 3) + 1 = 29 bytes, of which 28 are text.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  // The returned length leaves out the NUL, so this resize cuts it off.
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

errors::Error ErrorFromCode(int32_t code) {
  // Success is a null error, so no ZkError made here carries kOk.
  if (code == kOk) return nullptr;
  return std::make_shared<ZkError>(code, CodeText(code));
}

bool IsCode(const errors::Error& err, int32_t code) {
  const auto* z = errors::As<ZkError>(err);
  return z != nullptr && z->Code() == code;
}

// The user name is hashed together with the password and also stays readable in front: the result
// is the name, a colon and 28 Base64 characters. One password under two names therefore gives two
// different digests.
std::string DigestId(std::string_view user, std::string_view password) {
  const std::string plain = std::string(user) + ":" + std::string(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The md array has room for the largest digest; len receives the size really written, 20 for
  // SHA-1, and only that many bytes are encoded.
  EVP_Digest(plain.data(), plain.size(), md, &len, EVP_sha1(), nullptr);
  return std::string(user) + ":" + Base64(md, len);
}

std::vector<jute::ACL> DigestACL(int32_t perms, std::string_view user, std::string_view password) {
  return {jute::ACL{perms, jute::Id{"digest", DigestId(user, password)}}};
}

}  // namespace varnix::zookeeper
