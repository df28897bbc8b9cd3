// The stand-in's search store: the in-memory indices and the OpenSearch 2.x answers to the calls
// made on them, independent of the HTTP server that carries them (so it can be benchmarked on its
// own). One mutex guards the store; each call holds it once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/opensearch-standin/json_value.h"

namespace varnix::standin {

// One HTTP request as the store sees it.
struct Call {
  std::string_view method;  // "GET", "HEAD", "POST", ...
  std::string_view target;  // raw request target: the path as sent (percent-encoded) and query
  std::optional<std::string_view> contentType;  // the Content-Type header, absent when not sent
  std::string_view body;
};

// The answer to a Call. The content type is always "application/json; charset=UTF-8".
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Location, Allow)
};

inline constexpr std::string_view kContentType = "application/json; charset=UTF-8";

class Engine {
 public:
  Engine();

  // Answers one call as OpenSearch 2.x would.
  Reply Handle(const Call& call);

  // The next `count` bulk items (only those for `index` when it is not empty) fail with this
  // status and error type instead of being applied. An empty reason picks a typical one.
  void FailNextBulkItems(int count, int status, std::string type, std::string index = {},
                         std::string reason = {});
  // Until cleared, every bulk item whose `_id` falls in a stable share of all ids (its FNV-1a
  // hash is 0 modulo `share`) fails with this status and error type instead of being applied;
  // the other items are applied as usual. Each refused item is remembered as (index, id), in
  // order, until the next call; clearing ends the refusals but keeps the list.
  void RefuseShareOfItems(uint32_t share, int status, std::string type);
  // The items refused by RefuseShareOfItems since it was last called.
  std::vector<std::pair<std::string, std::string>> RefusedItems() const;
  // Whether an id is in the share RefuseShareOfItems(share, ...) refuses.
  static bool InRefusedShare(std::string_view id, uint32_t share);
  void ClearBulkItemFailures();

  // Inspection for tests: the stored source of a live document, the number of live documents of
  // an index (0 when the index is absent), the index names in order, whether an index exists.
  std::optional<std::string> GetDocument(std::string_view index, std::string_view id) const;
  size_t DocumentCount(std::string_view index) const;
  std::vector<std::string> Indices() const;
  bool HasIndex(std::string_view index) const;
  // The document writes an index has answered without an error since it was created (see
  // Index::writes); 0 when the index is absent.
  uint64_t WriteCount(std::string_view index) const;
  // The stored create-index body parts of an index ("mappings" and "settings" as sent).
  std::optional<std::string> IndexMappings(std::string_view index) const;
  // Drops every index and pending failure.
  void Reset();

  struct Doc {
    std::string source;  // as stored: the bytes indexed, or the merged document re-serialised
    Value parsed;        // parse of `source`, kept for merges and queries
    int64_t version = 0;
    int64_t seqNo = 0;
    bool live = false;
  };
  struct Index {
    std::string name;
    std::string uuid;
    std::string mappings = "{}";
    std::string settings = "{}";
    std::string aliases = "{}";
    int64_t creationDate = 0;
    int64_t nextSeqNo = 0;
    // Document writes answered without an error (index, create, update, noop, and deletes found
    // or not), through any API: what a benchmark counts when several writes land on one document.
    uint64_t writes = 0;
    std::unordered_map<std::string, size_t> byId;
    std::vector<std::pair<std::string, Doc>> docs;  // in order of first write
  };

  struct ItemFault {
    int count = 0;
    int status = 0;
    std::string type;
    std::string index;
    std::string reason;
  };
  struct ShareFault {
    uint32_t share = 0;  // 0: none
    int status = 0;
    std::string type;
  };

 private:
  friend struct Store;  // the API handlers' access (engine_internal.h)
  mutable std::mutex mu_;
  std::map<std::string, Index, std::less<>> indices_;
  std::deque<ItemFault> itemFaults_;
  ShareFault shareFault_;
  std::vector<std::pair<std::string, std::string>> refused_;  // by shareFault_
  uint64_t idCounter_ = 0;
};

}  // namespace varnix::standin
