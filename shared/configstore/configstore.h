// The configuration store: shared settings and the shared log level, kept in ZooKeeper under
// "/qelvane/zelt/config".
//
// One authenticated session over mutual TLS is opened on first use (ZK_URI names the servers;
// the digest identity comes from ZK_DIGEST_USER and ZK_DIGEST_PASSWORD, or from the file named by
// ZK_DIGEST_FILE holding "user:password"). Set-up makes sure the fixed nodes of the tree exist.
// This module writes no log lines.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"
#include "shared/logging/logging.h"
#include "shared/zookeeper/conn.h"

namespace varnix::configstore {

inline constexpr std::string_view kRootNode = "/qelvane";
inline constexpr std::string_view kFamilyNode = "/qelvane/zelt";
inline constexpr std::string_view kConfigNode = "/qelvane/zelt/config";
inline constexpr std::string_view kLogLevelNode = "/qelvane/zelt/config/loglevel";
inline constexpr std::string_view kRecoveryNode = "/qelvane/zelt/config/recovery";
inline constexpr std::string_view kMediaVolumeNode = "/qelvane/zelt/config/mediavolume";
inline constexpr std::string_view kMediaVolPathNode =
    "/qelvane/zelt/config/mediavolume/mediavolpath";
inline constexpr std::string_view kMediaVolServerNode =
    "/qelvane/zelt/config/mediavolume/servername";
// The generation of the versions chunk documents are written with: a decimal number, 1 when the
// node is created, raised whenever offsets of the topic may start again below ones already used.
inline constexpr std::string_view kVersionGenNode = "/qelvane/zelt/config/chunkversiongen";
// Generations stay below this bound: a document version is the generation shifted left by 40
// bits and must remain a positive signed 64-bit number.
inline constexpr uint64_t kVersionGenLimit = uint64_t{1} << 23;

// Opens the session when there is none: reads ZK_URI and the digest identity, connects (three
// attempts, 3 s apart), authenticates and ensures the eight nodes of the tree. On a failure after
// connecting the session is closed again, so the next call starts over.
[[nodiscard]] errors::Error InitConfigStore();

// Returns the value of one setting by name (lowered; creating its node with the default when
// absent), or an error when the store cannot be reached or the name is unknown
// ("Invalid config parameter").
[[nodiscard]] std::pair<std::string, errors::Error> GetConfigParam(std::string_view name);

// The current value of the log-level node and a queue that receives every later value, one at a
// time, handed over only when taken. A watch task feeds the queue until the node can no longer be
// watched (deleted, or no server reachable), then closes it.
struct LogLevelWatch {
  std::string current;
  std::shared_ptr<logging::LevelQueue> later;
};
[[nodiscard]] std::pair<LogLevelWatch, errors::Error> GetLogLevelW();

// The floor of chunk-document generations, creating its node with "1" (and the digest ACL)
// when absent. An error when the store cannot be reached or the node does not hold a whole
// number from 1 up to below kVersionGenLimit.
[[nodiscard]] std::pair<uint64_t, errors::Error> ReadVersionGeneration();

// The node of one partition's generation: kVersionGenNode + "/" + the partition's number.
std::string PartitionGenerationNode(int32_t partition);
// The generation in force for one partition of the topic: the greater of the floor
// (kVersionGenNode) and the partition's own node, which exists once the partition was raised.
// Raising the floor above every partition's node raises all partitions at once.
[[nodiscard]] std::pair<uint64_t, errors::Error> ReadPartitionGeneration(int32_t partition);
// Raises the partition's generation above `seen`, the value its caller read when the partition
// was handed to it, and returns the generation now in force. When someone else raised it above
// `seen` meanwhile, that value stands and nothing is written, so that raises at the same time
// for the same reason give one new generation, never two. Otherwise the partition's node is set
// to one more than the generation in force, conditional on the node's version as read.
[[nodiscard]] std::pair<uint64_t, errors::Error> RaisePartitionGeneration(int32_t partition,
                                                                          uint64_t seen);

// Whether the store is set up to be used at all: ZK_URI is set and a digest identity is given.
// A deployment without it runs on the environment's settings alone.
bool Configured();

// Makes sure one node exists; when it does not, creates it with `data`, flags 0 and the digest
// ACL. An existing node is left as it is.
[[nodiscard]] errors::Error initzNode(const std::string& path, const std::string& data);
// initzNode for the setting's node config + "/" + name.
[[nodiscard]] errors::Error initConfigParam(const std::string& name,
                                            const std::string& defaultValue);

// Who opens a digest identity file: the process's effective user and the groups it is in, its
// effective group first, then its supplementary groups.
struct FileReader {
  uid_t uid = 0;
  std::vector<gid_t> groups;
};
FileReader CurrentFileReader();

// Why a file with status `st` must not hold the digest identity for `reader`, empty when it may.
// Accepted: a regular file owned by root or by the reader's user, with no access for others, and
// readable by its group only when that group is one of the reader's (chmod 600 owned by the
// service's user; chmod 640 owned by root with the service's group).
std::string IdentityFileRefusal(const struct stat& st, const FileReader& reader);

// The digest identity: ZK_DIGEST_USER and ZK_DIGEST_PASSWORD when either is set (then both must
// be), else the file named by ZK_DIGEST_FILE holding one line "user:password" (the password may
// contain colons), which IdentityFileRefusal must accept for this process. Error texts never
// carry the password.
[[nodiscard]] errors::Error ReadDigestIdentity(std::string& user, std::string& password);

// The dialer every connection to the ensemble goes through: mutual TLS with the certificate
// files and the profile "server", the server verified against the address dialled. For tools
// that reach the store as the service does.
zookeeper::Dialer ZooKeeperDialer();

// Makes the store the logging facade's level source: the level follows the log-level node.
// The service shell calls this once at start, before its first log line.
void AttachLogLevelSource();

// Why the store cannot be reached right now, empty while its session is connected to a server:
// no session yet (or its set-up failed), or the connection lost and being re-established.
std::string SessionProblem();

// Stops the watch tasks, closes the session and forgets it (tests; the service never closes it).
void ShutdownForTest();

// Replaces the store's setting lookup for the lifetime of a test; nullptr restores the store.
using ParamSource = std::function<std::pair<std::string, errors::Error>(std::string_view)>;
void SetParamSourceForTest(ParamSource source);

}  // namespace varnix::configstore
