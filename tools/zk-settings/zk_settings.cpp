// zk-settings: reads and writes the family's settings in the configuration store, with the
// same connection (ZK_URI, mutual TLS with the certificate files of the working directory, then
// /etc/opt/pravik/zelt) and digest identity (ZK_DIGEST_USER/ZK_DIGEST_PASSWORD or
// ZK_DIGEST_FILE, checked as the service checks it) as the service.
//
//   zk-settings set NAME VALUE [NAME VALUE ...]   creates missing nodes with the digest ACL
//   zk-settings get NAME
//   zk-settings delete NAME
//   zk-settings identity                         reads the digest identity only, as the service
//                                                would, and names its user (never the password)
//
// NAME is a node below /qelvane/zelt/config (for example osuri, kafkauri, loglevel).
// Used by the local run and the end-to-end tests, and shipped in the package as varnix-settings
// (run it as the service's user, so that it reads what the service reads).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/configstore/configstore.h"
#include "shared/zookeeper/client.h"

namespace zk = varnix::zookeeper;
namespace cs = varnix::configstore;

namespace {

// The name the tool was called by, for its messages.
std::string g_name = "zk-settings";

int Fail(const std::string& what, const varnix::errors::Error& err) {
  std::fprintf(stderr, "%s: %s: %s\n", g_name.c_str(), what.c_str(),
               varnix::errors::Text(err).c_str());
  return 1;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0][0] != '\0') {
    g_name = argv[0];
    if (const size_t slash = g_name.rfind('/'); slash != std::string::npos) {
      g_name.erase(0, slash + 1);
    }
  }
  const std::string cmd = argc > 1 ? argv[1] : "";
  const bool ok = (cmd == "set" && argc >= 4 && argc % 2 == 0) ||
                  ((cmd == "get" || cmd == "delete") && argc == 3) ||
                  (cmd == "identity" && argc == 2);
  if (!ok) {
    std::fprintf(stderr,
                 "usage: %s set NAME VALUE [NAME VALUE ...] | get NAME | delete NAME | identity\n",
                 g_name.c_str());
    return 2;
  }
  if (cmd == "identity") {
    std::string user, password;
    if (auto err = cs::ReadDigestIdentity(user, password)) return Fail("digest identity", err);
    std::printf("digest identity of the user %s\n", user.c_str());
    return 0;
  }
  const char* uri = std::getenv("ZK_URI");
  if (uri == nullptr || *uri == '\0') {
    std::fprintf(stderr, "%s: ZK_URI is not set\n", g_name.c_str());
    return 2;
  }
  std::string user, password;
  if (auto err = cs::ReadDigestIdentity(user, password)) return Fail("digest identity", err);

  std::shared_ptr<zk::Client> client;
  if (auto err =
          zk::Client::Connect(Split(uri), std::chrono::seconds(10), cs::ZooKeeperDialer(), client))
    return Fail("connect", err);
  int status = 0;
  if (auto err = client->AddAuth("digest", user + ":" + password)) {
    status = Fail("authenticate", err);
  } else if (cmd == "get") {
    std::string data;
    if (auto err = client->Get(std::string(cs::kConfigNode) + "/" + argv[2], data)) {
      status = Fail(argv[2], err);
    } else {
      std::printf("%s\n", data.c_str());
    }
  } else if (cmd == "delete") {
    if (auto err = client->Delete(std::string(cs::kConfigNode) + "/" + argv[2]);
        err && !zk::IsCode(err, zk::kNoNode))
      status = Fail(argv[2], err);
  } else {
    const auto acl = zk::DigestACL(zk::kPermAll, user, password);
    for (std::string_view node : {cs::kRootNode, cs::kFamilyNode, cs::kConfigNode}) {
      auto err = client->Create(std::string(node), "", 0, acl);
      if (err && !zk::IsCode(err, zk::kNodeExists)) {
        status = Fail(std::string(node), err);
        break;
      }
    }
    for (int i = 2; status == 0 && i + 1 < argc; i += 2) {
      const std::string path = std::string(cs::kConfigNode) + "/" + argv[i];
      auto err = client->Create(path, argv[i + 1], 0, acl);
      if (err && zk::IsCode(err, zk::kNodeExists)) err = client->Set(path, argv[i + 1]);
      if (err) status = Fail(path, err);
    }
  }
  client->Close();
  return status;
}
