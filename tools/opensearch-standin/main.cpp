// opensearch-standin: serves the in-memory OpenSearch stand-in until SIGINT or SIGTERM;
// SIGUSR1 and SIGUSR2 stop and restart its listener.
//   opensearch-standin [--port N] [--host ADDR] [--cert FILE --key FILE --client-ca FILE]
//                      [--control-port N] [--delay-ms N]
// Prints "listening on 127.0.0.1:PORT" once ready, and "control on 127.0.0.1:PORT" first when a
// control port was asked for (see control.h). --delay-ms holds every answer to a bulk request
// (`/_bulk`, `/INDEX/_bulk`) N milliseconds before it is sent, as a real cluster's bulk latency
// for benchmarks; other requests are answered at once.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/opensearch-standin/control.h"
#include "tools/opensearch-standin/standin.h"

namespace {

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--port N] [--host ADDR] [--cert FILE --key FILE --client-ca FILE] "
               "[--control-port N] [--delay-ms N]\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  varnix::standin::StandinOptions options;
  int controlPort = -1;
  options.keepRequestLog = false;  // nobody can read it from outside the process
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(argv[0]);
    if (i + 1 >= argc) return Usage(argv[0]);
    const std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage(argv[0]);
      options.port = static_cast<int>(port);
    } else if (arg == "--control-port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage(argv[0]);
      controlPort = static_cast<int>(port);
    } else if (arg == "--delay-ms") {
      char* end = nullptr;
      const long ms = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || ms < 0 || ms > 3'600'000) return Usage(argv[0]);
      options.bulkDelay = std::chrono::milliseconds(ms);
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--cert") {
      options.certFile = value;
    } else if (arg == "--key") {
      options.keyFile = value;
    } else if (arg == "--client-ca") {
      options.clientCaFile = value;
    } else {
      return Usage(argv[0]);
    }
  }
  const bool anyTls =
      !options.certFile.empty() || !options.keyFile.empty() || !options.clientCaFile.empty();
  if (anyTls &&
      (options.certFile.empty() || options.keyFile.empty() || options.clientCaFile.empty())) {
    std::fprintf(stderr, "--cert, --key and --client-ca go together\n");
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for them on this thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // SIGUSR1 stops the listener and SIGUSR2 starts it again on the same port, keeping the
  // documents: a cluster that goes down and comes back, for the end-to-end tests.
  sigaddset(&stopSignals, SIGUSR1);
  sigaddset(&stopSignals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  varnix::standin::OpenSearchStandin standin(options);
  if (auto err = standin.Start()) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  varnix::standin::ControlServer control(standin);
  if (controlPort >= 0) {
    if (auto err = control.Start(controlPort)) {
      std::fprintf(stderr, "%s\n", err->Error().c_str());
      return 1;
    }
    std::printf("control on 127.0.0.1:%d\n", control.Port());
  }
  std::printf("listening on %s\n", standin.HostPort().c_str());
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (sig == SIGUSR1) {
      standin.StopListener();
      std::printf("listener stopped\n");
    } else if (sig == SIGUSR2) {
      if (auto err = standin.RestartListener()) {
        std::fprintf(stderr, "%s\n", err->Error().c_str());
      } else {
        std::printf("listening on %s\n", standin.HostPort().c_str());
      }
    } else {
      break;
    }
    std::fflush(stdout);
  }
  control.Stop();
  standin.Stop();
  return 0;
}
