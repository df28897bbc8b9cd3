// Cluster calls: the root information and refresh (a no-op: every write is visible at once).
#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

namespace {

// HandleRootInfo sends this text byte for byte, so the line breaks and indentation are part of the
// body and the JSON has to be kept valid by hand.
constexpr std::string_view kRootInfo =
    "{\n"
    "  \"name\" : \"opensearch-standin\",\n"
    "  \"cluster_name\" : \"opensearch\",\n"
    "  \"cluster_uuid\" : \"c2FuZGJveC1jbHVzdGVyLXV1\",\n"
    "  \"version\" : {\n"
    "    \"distribution\" : \"opensearch\",\n"
    "    \"number\" : \"2.11.0\",\n"
    "    \"build_type\" : \"tar\",\n"
    "    \"build_hash\" : \"4dcad6dd1fd45b6bd91f041a041829c8687278fa\",\n"
    "    \"build_date\" : \"2023-10-13T02:55:55.511945994Z\",\n"
    "    \"build_snapshot\" : false,\n"
    "    \"lucene_version\" : \"9.7.0\",\n"
    "    \"minimum_wire_compatibility_version\" : \"7.10.0\",\n"
    "    \"minimum_index_compatibility_version\" : \"7.0.0\"\n"
    "  },\n"
    "  \"tagline\" : \"The OpenSearch Project: https://opensearch.org/\"\n"
    "}\n";

}  // namespace

Reply HandleRootInfo(Store&, const Request&) {
  Reply r;
  r.body = std::string(kRootInfo);
  return r;
}

// Neither argument is read: no lock is taken, and a refresh of an index the store does not hold
// gets the same answer as any other, not an index-not-found error.
Reply HandleRefresh(Store&, const Request&) {
  Reply r;
  r.body = R"({"_shards":{"total":2,"successful":1,"failed":0})";
  return r;
}

}  // namespace varnix::standin
