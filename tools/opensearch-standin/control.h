// The stand-in program's control port: a plain-HTTP server on 127.0.0.1 through which a test
// run from outside the process injects faults and reads the store, whatever state the
// OpenSearch listener is in.
//
//   POST /fault?kind=status&code=503   every request answered with that status
//   POST /fault?kind=items&code=429    every bulk item fails with that status
//   POST /fault?kind=noitems           every bulk request answered 200 without "items"
//   POST /fault?kind=delay&ms=20000    every answer held that long
//   POST /fault?kind=refuse            the listener goes down (connections refused)
//   POST /fault?kind=accept            the listener comes back on the same port
//   POST /fault?kind=clear             every fault above ends (the listener state stays)
//   POST /docs                         body: lines "index<TAB>id"; answer: one line per asked
//                                      document, its JSON source or "null"
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "shared/errors/errors.h"
#include "tools/opensearch-standin/standin.h"  // also declares the httplib types used here

namespace varnix::standin {

class ControlServer {
 public:
  explicit ControlServer(OpenSearchStandin& standin);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and starts serving.
  [[nodiscard]] errors::Error Start(int port);
  void Stop();
  int Port() const { return port_; }

 private:
  // POST /fault?kind=...: sets or clears a fault of the stand-in.
  void Fault(const httplib::Request& req, httplib::Response& res);
  // POST /docs: one stored document (or null) for each "index<TAB>id" line.
  void Docs(const httplib::Request& req, httplib::Response& res);

  OpenSearchStandin& standin_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace varnix::standin
