// The Grafana dashboard parses, and every query names metrics (and labels of those metrics) that
// the service's metrics page really has, as the metrics module serialises it.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reporting/varnix/common/service_metrics.h"
#include "shared/metrics/metrics.h"

namespace varnix {
namespace {

// Series name -> label names, from the page (histograms by their _bucket, _sum and _count).
std::map<std::string, std::set<std::string>> SeriesLabels() {
  metrics::RegisterServiceMetrics();
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(metrics::Serialize());
  std::string line;
  const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)=")");
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t end = line.find_first_of("{ ");
    auto& labels = out[line.substr(0, end)];
    if (line[end] != '{') continue;
    const std::string inside = line.substr(end, line.rfind('}') - end);
    for (std::sregex_iterator it(inside.begin(), inside.end(), label), last; it != last; ++it)
      labels.insert((*it)[1]);
  }
  return out;
}

struct Query {
  std::string panel;
  std::string expr;
};

void CollectQueries(simdjson::dom::array panels, std::vector<Query>& out, int& panelCount) {
  for (simdjson::dom::element p : panels) {
    std::string_view type;
    ASSERT_FALSE(p["type"].get(type));
    std::string_view title;
    ASSERT_FALSE(p["title"].get(title)) << "a panel without a title";
    simdjson::dom::array nested;
    if (!p["panels"].get(nested)) CollectQueries(nested, out, panelCount);
    if (type == "row") continue;
    ++panelCount;
    simdjson::dom::array targets;
    ASSERT_FALSE(p["targets"].get(targets)) << "panel without queries: " << title;
    EXPECT_GT(targets.size(), 0u) << title;
    for (simdjson::dom::element t : targets) {
      std::string_view expr;
      ASSERT_FALSE(t["expr"].get(expr)) << title;
      out.push_back({std::string(title), std::string(expr)});
    }
  }
}

TEST(DashboardTest, EveryQueryNamesExistingMetricsAndLabels) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_FALSE(parser.load(VARNIX_DASHBOARD).get(doc)) << "the dashboard is not valid JSON";
  std::string_view title;
  ASSERT_FALSE(doc["title"].get(title));
  simdjson::dom::array panels;
  ASSERT_FALSE(doc["panels"].get(panels));
  std::vector<Query> queries;
  int panelCount = 0;
  CollectQueries(panels, queries, panelCount);
  ASSERT_GT(panelCount, 0);

  const auto series = SeriesLabels();
  // Selectors: a metric name and its optional {label matchers}.
  const std::regex selector(R"(\b((?:varnix|process)_[a-zA-Z0-9_]*)(\{[^}]*\})?)");
  const std::regex matcher(R"(([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=))");
  std::set<std::string> used;
  for (const auto& q : queries) {
    SCOPED_TRACE(q.panel + ": " + q.expr);
    int names = 0;
    for (std::sregex_iterator it(q.expr.begin(), q.expr.end(), selector), last; it != last; ++it) {
      const std::string name = (*it)[1];
      ++names;
      used.insert(name);
      const auto found = series.find(name);
      if (found == series.end()) {
        ADD_FAILURE() << "no such metric on the page: " << name;
        continue;
      }
      const std::string matchers = (*it)[2];
      for (std::sregex_iterator m(matchers.begin(), matchers.end(), matcher), mlast; m != mlast;
           ++m) {
        const std::string label = (*m)[1];
        if (label == "job" || label == "instance") continue;  // added by Prometheus
        EXPECT_TRUE(found->second.count(label)) << name << " has no label " << label;
      }
    }
    EXPECT_GT(names, 0) << "the query names no metric of the service";
  }
  // The panels operators look at first.
  for (const char* want :
       {"varnix_consumer_lag_messages", "varnix_consumer_consuming",
        "varnix_messages_consumed_total", "varnix_bulk_request_duration_seconds_bucket",
        "varnix_bulk_pairs_requeued_total", "varnix_bulk_requests_total"}) {
    EXPECT_TRUE(used.count(want)) << "no panel shows " << want;
  }
}

}  // namespace
}  // namespace varnix
