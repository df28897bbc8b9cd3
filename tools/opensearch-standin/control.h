// The stand-in program's control port: a plain-HTTP server on 127.0.0.1 through which a test
// run from outside the process injects faults and reads the store, whatever state the
// OpenSearch listener is in.
//
//   POST /fault?kind=status&code=503   every request answered with that status
//   POST /fault?kind=items&code=429    every bulk item fails with that status
//   POST /fault?kind=items400&share=N every bulk item whose _id is in a stable share of ids (its
//                                      FNV-1a hash is 0 modulo N, N >= 1) answered 400
//                                      mapper_parsing_exception; the others applied as usual
//   POST /fault?kind=noitems           every bulk request answered 200 without "items"
//   POST /fault?kind=bulkstatus&code=403[&count=N][&body=TEXT][&content_type=TYPE]
//                                      every bulk request (`/_bulk`, `/INDEX/_bulk`; the next N
//                                      when count is given) answered with that status, as a
//                                      proxy in front of the cluster would: by default a small
//                                      HTML page as text/html; with body, that text as JSON
//                                      unless content_type says otherwise. Other paths (probes
//                                      included) are answered as usual.
//   POST /fault?kind=delay&ms=20000    every answer (all paths, probes included) held until that
//                                      long has passed since its request arrived; a new value
//                                      applies to answers already held, and ms=0 releases them
//                                      and ends the delay alone
//   POST /fault?kind=refuse            the listener goes down (connections refused)
//   POST /fault?kind=accept            the listener comes back on the same port
//   POST /fault?kind=clear             every fault above ends, held answers are released (the
//                                      listener state stays)
// code defaults to 503 wherever it is taken. Several faults may be set at once: the delay holds
// every answer first; then the first set answer (status, noitems, bulkstatus) whose paths match
// decides; bulk items fail only in requests that reach the store. A fault request is answered
// "ok" (200), or 400 for an unknown kind or a number that is not a non-negative integer.
//   POST /docs                         body: lines "index<TAB>id"; answer: one line per asked
//                                      document, its JSON source or "null"
//   GET /refused                       the items refused by kind=items400 since it was last
//                                      set (clearing keeps them): one "index<TAB>id" line each,
//                                      in order, an id as often as it was refused
//   GET /writes?index=NAME             the document writes that index has answered without an
//                                      error (index, create, update, noop, delete), as a decimal
//                                      line; "0" for an absent index. Cheap enough to be asked
//                                      every few milliseconds during a benchmark, and it counts
//                                      updates of one document that a document count cannot.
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
  // kind=bulkstatus: the answer every bulk request gets, by the request's parameters.
  void BulkStatus(const httplib::Request& req, int code, int count);
  // POST /docs: one stored document (or null) for each "index<TAB>id" line.
  void Docs(const httplib::Request& req, httplib::Response& res);
  // GET /refused: the items refused by the share fault.
  void Refused(const httplib::Request& req, httplib::Response& res);
  // GET /writes?index=NAME: the index's write count.
  void Writes(const httplib::Request& req, httplib::Response& res);

  OpenSearchStandin& standin_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace varnix::standin
