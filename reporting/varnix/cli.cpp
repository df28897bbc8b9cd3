#include "reporting/varnix/cli.h"

#include "reporting/varnix/version.h"

namespace varnix::shell {

Invocation ParseArguments(const std::vector<std::string_view>& args) {
  if (args.empty()) return {Command::kRun, ""};
  if (args.size() > 1) {
    return {Command::kUsageError,
            "expected at most one argument, got " + std::to_string(args.size())};
  }
  const std::string_view a = args[0];
  if (a == "--help" || a == "-h") return {Command::kHelp, ""};
  if (a == "--version") return {Command::kVersion, ""};
  if (a == "--check") return {Command::kCheck, ""};
  return {Command::kUsageError, "unknown argument \"" + std::string(a) + "\""};
}

std::string UsageText() {
  return R"(Usage: varnix [--help | --version | --check]

Consumes the Kafka topic ReportingEvents and keeps the reporting indices of the OpenSearch
cluster current. Without arguments the service runs until SIGINT or SIGTERM.

  --help     print this text and exit
  --version  print the version and source revision and exit
  --check    read the settings as the service does, print the values in effect (secrets
             masked), try the TLS files, each ZooKeeper server, a ZooKeeper session, each
             Kafka broker and each OpenSearch address with the service's TLS set-up, one line
             per check; exit status 0 only when every check passes, else 1

Environment: ZK_URI; ZK_DIGEST_USER and ZK_DIGEST_PASSWORD, or ZK_DIGEST_FILE; used when
ZooKeeper holds no value: OS_URI, OS_SECURE_MODE, KAFKA_URI, KAFKA_SECURE_MODE,
KAFKA_PARTITIONS; the endpoints' addresses, host:port with an empty host for every interface:
VARNIX_LIVENESS_ADDRESS (default 0.0.0.0:8089), VARNIX_PROFILING_ADDRESS (default :6060).
Files: certs/rootCAs/SSCert.pem, certs/servercert.pem, certs/serverkey.pem (working directory,
else /etc/opt/pravik/zelt/); TLS profile /etc/opt/pravik/zelt/tls.config.
Endpoints (default ports): POST :8089/api/v1/varnix/isalive; GET :6060/healthz, /readyz,
/metrics, /debug/pprof/.
)";
}

int RunCommandLine(int argc, const char* const* argv, const Commands& commands, std::ostream& out,
                   std::ostream& err) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const Invocation inv = ParseArguments(args);
  switch (inv.command) {
    case Command::kRun:
      return commands.run();
    case Command::kHelp:
      out << UsageText() << std::flush;
      return 0;
    case Command::kVersion:
      out << VersionLine() << "\n" << std::flush;
      return 0;
    case Command::kCheck:
      return commands.check(out);
    case Command::kUsageError:
      break;
  }
  err << "varnix: " << inv.problem << "\n\n" << UsageText() << std::flush;
  return 2;
}

}  // namespace varnix::shell
