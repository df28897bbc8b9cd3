// opensearch-standin: serves the in-memory OpenSearch stand-in until SIGINT or SIGTERM;
// SIGUSR1 and SIGUSR2 stop and restart its listener.
//   opensearch-standin [--port N] [--host ADDR] [--cert FILE --key FILE --client-ca FILE]
//                      [--control-port N] [--latency-ms N] [--delay-ms N]
// Prints "listening on 127.0.0.1:PORT" once ready, and "control on 127.0.0.1:PORT" first when a
// control port was asked for (see control.h, and the usage text for its faults). For benchmarks:
// --latency-ms holds every answer, whatever its path, N milliseconds after its request arrived
// (a remote cluster's round trip); --delay-ms holds answers to bulk requests (`/_bulk`,
// `/INDEX/_bulk`) N milliseconds more (the time a cluster takes to apply them). A bulk answer
// with both waits their sum; other requests are held --latency-ms only. A held answer does not
// hold up answers on other connections.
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
  std::fprintf(
      stderr,
      "usage: %s [--port N] [--host ADDR] [--cert FILE --key FILE --client-ca FILE] "
      "[--control-port N] [--latency-ms N] [--delay-ms N]\n"
      "  --latency-ms N         every answer held N ms (a remote cluster's round trip)\n"
      "  --delay-ms N           bulk answers held N ms more\n"
      "control port (plain HTTP on 127.0.0.1), POST /fault?kind=...:\n"
      "  status&code=C          every request answered with status C\n"
      "  items&code=C           every bulk item fails with status C\n"
      "  items400&share=N       bulk items whose _id hashes (FNV-1a) to 0 mod N answered\n"
      "                         400 mapper_parsing_exception; the others applied\n"
      "  noitems                every bulk request answered 200 without items\n"
      "  bulkstatus&code=C[&count=N][&body=TEXT][&content_type=TYPE]\n"
      "                         every bulk request (or the next N) answered with status C:\n"
      "                         an HTML page by default, else TEXT (JSON unless TYPE)\n"
      "  delay&ms=M             every answer held M ms after its request arrived; the\n"
      "                         value in force applies to held answers, ms=0 releases\n"
      "  refuse | accept        the listener goes down | comes back on the same port\n"
      "  isolate&pid=P          requests from connections of local process P are held\n"
      "                         unanswered; when the isolation ends they are dropped\n"
      "  clear                  every fault above ends, held answers are released\n"
      "POST /docs with lines index<TAB>id: each document's source, or null\n"
      "GET /refused: index<TAB>id of each item items400 refused since it was set\n"
      "GET /writes?index=NAME: the document writes the index has answered\n",
      self);
  return 2;
}

// Reads a number in [lo, hi] from the whole of `text` (an empty text reads as 0).
bool ParseNumber(const std::string& text, long lo, long hi, long& out) {
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && out >= lo && out <= hi;
}

struct Args {
  varnix::standin::StandinOptions options;
  int controlPort = -1;
};

// Reads the command line into `args`; false on anything it does not take.
bool ParseArgs(int argc, char** argv, Args& args) {
  auto& options = args.options;
  options.keepRequestLog = false;  // nobody can read it from outside the process
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || i + 1 >= argc) return false;
    const std::string value = argv[++i];
    long n = 0;
    if (arg == "--port") {
      if (!ParseNumber(value, 0, 65535, n)) return false;
      options.port = static_cast<int>(n);
    } else if (arg == "--control-port") {
      if (!ParseNumber(value, 0, 65535, n)) return false;
      args.controlPort = static_cast<int>(n);
    } else if (arg == "--delay-ms" || arg == "--latency-ms") {
      if (value.empty() || !ParseNumber(value, 0, 3'600'000, n)) return false;
      (arg == "--delay-ms" ? options.bulkDelay : options.latency) = std::chrono::milliseconds(n);
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--cert") {
      options.certFile = value;
    } else if (arg == "--key") {
      options.keyFile = value;
    } else if (arg == "--client-ca") {
      options.clientCaFile = value;
    } else {
      return false;
    }
  }
  return true;
}

// Blocks the stop and listener signals before any thread starts; main waits for them.
sigset_t BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // SIGUSR1 stops the listener and SIGUSR2 starts it again on the same port, keeping the
  // documents: a cluster that goes down and comes back, for the end-to-end tests.
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Stops and restarts the listener on SIGUSR1 and SIGUSR2 until SIGINT or SIGTERM.
void ServeUntilStopped(varnix::standin::OpenSearchStandin& standin, const sigset_t& signals) {
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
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
      return;
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) return Usage(argv[0]);
  const auto& options = args.options;
  const bool anyTls =
      !options.certFile.empty() || !options.keyFile.empty() || !options.clientCaFile.empty();
  if (anyTls &&
      (options.certFile.empty() || options.keyFile.empty() || options.clientCaFile.empty())) {
    std::fprintf(stderr, "--cert, --key and --client-ca go together\n");
    return 2;
  }

  const sigset_t signals = BlockSignals();
  varnix::standin::OpenSearchStandin standin(options);
  if (auto err = standin.Start()) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  varnix::standin::ControlServer control(standin);
  if (args.controlPort >= 0) {
    if (auto err = control.Start(args.controlPort)) {
      std::fprintf(stderr, "%s\n", err->Error().c_str());
      return 1;
    }
    std::printf("control on 127.0.0.1:%d\n", control.Port());
  }
  std::printf("listening on %s\n", standin.HostPort().c_str());
  std::fflush(stdout);

  ServeUntilStopped(standin, signals);
  control.Stop();
  standin.Stop();
  return 0;
}
