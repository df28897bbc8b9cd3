// The Grafana dashboard parses; every query names metrics (and labels of those metrics) that
// the service's metrics page really has, as the metrics module serialises it; every metric of the
// page has a panel; and the data source is chosen one way only, by the dashboard's variable.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <fstream>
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
// Every labelled family gets a sample first: a family shows its series only once it has one.
std::map<std::string, std::set<std::string>> SeriesLabels() {
  metrics::RegisterServiceMetrics();
  static auto batcher = metrics::BatcherCounters("file");
  batcher->Request(analytics::Outcome::Code::kDone, 0.01, 1);
  batcher->Requeued(1);
  batcher->Dropped(1);
  batcher->Held(403);
  batcher->ItemFailed(429);
  metrics::MessageConsumed(metrics::MessageKind::kFile);
  metrics::MessageRefused(metrics::Refusal::kDecode);
  metrics::CacheLookup("chunkUp", metrics::Lookup::kMemoryHit);
  metrics::CacheWrite(true);
  metrics::ZooKeeperState(metrics::ZkState::kConnected);
  metrics::DeadLetterWritten("decode");
  metrics::BuildInfo("1.0.0", "0123abc");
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

// Checks every query against the page: each names at least one metric of the service, and
// every metric and label it names exists there. Collects the names used.
void CheckQueries(const std::vector<Query>& queries, std::set<std::string>& used) {
  const auto series = SeriesLabels();
  // Selectors: a metric name and its optional {label matchers}.
  const std::regex selector(R"(\b((?:varnix|process)_[a-zA-Z0-9_]*)(\{[^}]*\})?)");
  const std::regex matcher(R"(([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=))");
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

  std::set<std::string> used;
  CheckQueries(queries, used);
  // The panels operators look at first.
  for (const char* want :
       {"varnix_consumer_lag_messages", "varnix_consumer_consuming",
        "varnix_messages_consumed_total", "varnix_bulk_request_duration_seconds_bucket",
        "varnix_bulk_pairs_requeued_total", "varnix_bulk_requests_total"}) {
    EXPECT_TRUE(used.count(want)) << "no panel shows " << want;
  }
  // Every family of the page has a panel; a histogram counts by any of its series.
  for (const std::string& family : metrics::FamilyNames()) {
    const bool shown = used.count(family) || used.count(family + "_bucket") ||
                       used.count(family + "_sum") || used.count(family + "_count");
    EXPECT_TRUE(shown) << "no panel shows " << family;
  }
}

// The data source of every panel, query and query variable is the dashboard's own variable
// ${datasource}, a Prometheus data-source variable; no import-time input (DS_...) competes with it.
void ExpectVariableSource(simdjson::dom::element owner, const std::string& what) {
  simdjson::dom::object ds;
  ASSERT_FALSE(owner["datasource"].get(ds)) << what << " names no data source";
  std::string_view type, uid;
  EXPECT_FALSE(ds["type"].get(type)) << what;
  EXPECT_FALSE(ds["uid"].get(uid)) << what;
  EXPECT_EQ(type, "prometheus") << what;
  EXPECT_EQ(uid, "${datasource}") << what;
}

void ExpectPanelSources(simdjson::dom::array panels) {
  for (simdjson::dom::element p : panels) {
    std::string_view type, title;
    ASSERT_FALSE(p["type"].get(type));
    ASSERT_FALSE(p["title"].get(title));
    simdjson::dom::array nested;
    if (!p["panels"].get(nested)) ExpectPanelSources(nested);
    if (type == "row") continue;
    ExpectVariableSource(p, "panel " + std::string(title));
    simdjson::dom::array targets;
    ASSERT_FALSE(p["targets"].get(targets));
    for (simdjson::dom::element t : targets)
      ExpectVariableSource(t, "a query of " + std::string(title));
  }
}

TEST(DashboardTest, OneDataSourceMechanism) {
  std::ifstream in(VARNIX_DASHBOARD);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("${DS_"), std::string::npos) << "an import-time data-source input is used";

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_FALSE(parser.parse(text).get(doc));
  simdjson::dom::array inputs;
  EXPECT_TRUE(doc["__inputs"].get(inputs)) << "the dashboard asks for inputs on import";

  simdjson::dom::array vars;
  ASSERT_FALSE(doc["templating"]["list"].get(vars));
  int sourceVars = 0;
  for (simdjson::dom::element v : vars) {
    std::string_view name, type;
    ASSERT_FALSE(v["name"].get(name));
    ASSERT_FALSE(v["type"].get(type));
    if (type == "datasource") {
      ++sourceVars;
      std::string_view query;
      EXPECT_EQ(name, "datasource");
      EXPECT_FALSE(v["query"].get(query));
      EXPECT_EQ(query, "prometheus");
    } else if (type == "query") {
      ExpectVariableSource(v, "variable " + std::string(name));
    }
  }
  EXPECT_EQ(sourceVars, 1);

  simdjson::dom::array panels;
  ASSERT_FALSE(doc["panels"].get(panels));
  ExpectPanelSources(panels);
}

// The alert rules shipped beside the dashboard watch metrics and labels the page has (a rule
// on a renamed metric would never fire). Their expressions are read from the `expr:` lines.
TEST(AlertRulesTest, EveryRuleNamesExistingMetricsAndLabels) {
  std::ifstream in(VARNIX_RULES);
  ASSERT_TRUE(in) << VARNIX_RULES;
  const std::regex exprLine(R"(^\s*expr:\s*(.+)$)");
  std::vector<Query> queries;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::smatch m;
    if (!std::regex_match(line, m, exprLine)) continue;
    const std::string expr = m[1];
    if (expr.rfind("up{", 0) == 0) continue;  // the scrape's own series
    queries.push_back({"line " + std::to_string(n), expr});
  }
  ASSERT_GT(queries.size(), 0u);
  std::set<std::string> used;
  CheckQueries(queries, used);
}

}  // namespace
}  // namespace varnix
