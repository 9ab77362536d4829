// The Grafana dashboard the package installs beside the documentation, against a real node: the
// file parses, imports with one Prometheus data source, every panel queries something, and every
// series its PromQL names is one that a freshly started testnet node exports. A panel over a
// series the node never had (or has renamed) shows "No data" and no error in Grafana, so this is
// where such a slip has to be caught.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "integration/metrics_node.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One instant or range vector selector of a PromQL expression: its metric name and the label
// matchers of the form label="value" (the ones that name a value the node must export).
struct Selector {
  std::string name;
  std::vector<std::pair<std::string, std::string>> equals;
  bool operator==(const Selector&) const = default;
};

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) {
  return IsIdentStart(c) || c == ':' || std::isdigit(static_cast<unsigned char>(c));
}

// Skips a quoted string starting at s[i] (", ' or `, with backslash escapes); the index after it.
size_t SkipString(std::string_view s, size_t i) {
  const char quote = s[i++];
  while (i < s.size() && s[i] != quote) i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The selectors of expr, in order. This is not a PromQL parser, only what the dashboard's queries
// need: function and aggregation names (followed by "("), keywords, the label lists of by/without/
// on/ignoring/group_left/group_right, numbers and durations, ranges and Grafana's variables are
// skipped; every other identifier is a metric name, and a "{...}" after it holds its matchers.
std::vector<Selector> SelectorsOf(std::string_view s) {
  static const std::set<std::string, std::less<>> kLabelLists = {
      "by", "without", "on", "ignoring", "group_left", "group_right"};
  static const std::set<std::string, std::less<>> kKeywords = {
      "sum",   "min",          "max",    "avg",     "group",    "stddev", "stdvar",
      "count", "count_values", "topk",   "bottomk", "quantile", "bool",   "offset",
      "and",   "or",           "unless", "inf",     "nan"};
  std::vector<Selector> out;
  bool afterName = false;  // a "{" now belongs to the selector just read
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = SkipString(s, i);
      afterName = false;
    } else if (c == '[') {
      i = s.find(']', i);
      i = i == std::string_view::npos ? s.size() : i + 1;
    } else if (c == '{') {
      if (!afterName) out.push_back({});  // a selector without a name: the caller refuses it
      Selector& sel = out.back();
      ++i;
      while (i < s.size() && s[i] != '}') {
        if (!IsIdentStart(s[i])) {
          ++i;
          continue;
        }
        const size_t start = i;
        while (i < s.size() && IsIdentChar(s[i])) ++i;
        const std::string label(s.substr(start, i - start));
        while (i < s.size() && s[i] == ' ') ++i;
        const size_t op = i;
        while (i < s.size() && (s[i] == '=' || s[i] == '!' || s[i] == '~')) ++i;
        const std::string_view oper = s.substr(op, i - op);
        while (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) break;
        const size_t end = SkipString(s, i);
        const std::string value(s.substr(i + 1, end - i - 2));
        if (oper == "=" && value.find('$') == std::string::npos)
          sel.equals.emplace_back(label, value);
        i = end;
      }
      ++i;
      afterName = false;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < s.size() &&
                std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      while (i < s.size() && (IsIdentChar(s[i]) || s[i] == '.')) ++i;  // 1e8, 0x1f, 5m
      afterName = false;
    } else if (c == '$') {
      ++i;
      while (i < s.size() && IsIdentChar(s[i])) ++i;
      afterName = false;
    } else if (IsIdentStart(c)) {
      const size_t start = i;
      while (i < s.size() && IsIdentChar(s[i])) ++i;
      const std::string ident(s.substr(start, i - start));
      size_t next = i;
      while (next < s.size() && std::isspace(static_cast<unsigned char>(s[next]))) ++next;
      std::string lower = ident;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      afterName = false;
      if (kLabelLists.contains(ident)) {
        if (next < s.size() && s[next] == '(') {
          const size_t close = s.find(')', next);
          i = close == std::string_view::npos ? s.size() : close + 1;
        }
      } else if (!kKeywords.contains(lower) && (next >= s.size() || s[next] != '(')) {
        out.push_back({ident, {}});
        afterName = true;
      }
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) afterName = false;
      ++i;
    }
  }
  return out;
}

struct SelectorCase {
  const char* expr;
  std::vector<Selector> want;
};

TEST(DashboardTest, ReadsTheSeriesOutOfPromQl) {
  const SelectorCase cases[] = {
      {"histogram_quantile(0.95, sum by (instance, method, le) "
       "(rate(dvnt_x_seconds_bucket{instance=~\"$instance\"}[$__rate_interval])))",
       {{"dvnt_x_seconds_bucket", {}}}},
      {"clamp_min(dvnt_a{instance=~\"$instance\"} - dvnt_b, 0) / 1e8 > bool 2",
       {{"dvnt_a", {}}, {"dvnt_b", {}}}},
      {"sum without (le) (rate(dvnt_c_total{direction=\"in\", command!=\"tx\", job='n'}[5m] "
       "offset 1h)) and on (instance) group_left (version) dvnt_info",
       {{"dvnt_c_total", {{"direction", "in"}, {"job", "n"}}}, {"dvnt_info", {}}}},
      {"sum(label_replace(dvnt_d, \"x\", \"$1\", \"y\", \"(.*)\")) by (x) + Inf", {{"dvnt_d", {}}}},
      {"{__name__=\"dvnt_e\"}", {{"", {{"__name__", "dvnt_e"}}}}},
  };
  for (const SelectorCase& c : cases) {
    EXPECT_EQ(SelectorsOf(c.expr), c.want) << c.expr;
  }
}

// Why a selector's series is not in the scrape, or empty when it is.
std::string Missing(const Selector& sel, const Exposition& scrape,
                    const std::set<std::string>& sampleNames) {
  if (sel.name.empty()) return "a selector without a metric name";
  if (!sampleNames.contains(sel.name)) {
    auto type = scrape.types.find(sel.name);
    if (type != scrape.types.end() && type->second == "histogram") {
      return sel.name + " is a histogram: query its _bucket, _sum or _count series";
    }
    return sel.name + " is not exported";
  }
  if (sel.name.ends_with("_bucket")) {
    auto type = scrape.types.find(sel.name.substr(0, sel.name.size() - 7));
    if (type == scrape.types.end() || type->second != "histogram") {
      return sel.name + " is not the bucket series of a histogram";
    }
  }
  for (const auto& [label, value] : sel.equals) {
    // instance and job are the labels Prometheus adds to what it scrapes.
    if (label == "instance" || label == "job") continue;
    const std::string matcher = label + "=\"" + value + "\"";
    bool found = false;
    for (const auto& [series, v] : scrape.samples) {
      if (series.starts_with(sel.name + "{") && (series.find("{" + matcher) != std::string::npos ||
                                                 series.find("," + matcher) != std::string::npos)) {
        found = true;
        break;
      }
    }
    if (!found) return sel.name + " has no series with " + matcher;
  }
  return "";
}

Json ReadDashboard() {
  std::ifstream in(DVNT_DASHBOARD_JSON);
  EXPECT_TRUE(in) << "cannot open " << DVNT_DASHBOARD_JSON;
  std::stringstream text;
  text << in.rdbuf();
  Json dashboard = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(dashboard.is_object()) << DVNT_DASHBOARD_JSON << " is not a JSON object";
  return dashboard.is_object() ? dashboard : Json::object();
}

// Every panel that is not a row, also those inside collapsed rows.
std::vector<Json> Panels(const Json& dashboard) {
  std::vector<Json> out;
  for (const Json& panel : dashboard.value("panels", Json::array())) {
    if (panel.value("type", "") != "row") out.push_back(panel);
    for (const Json& inner : panel.value("panels", Json::array())) out.push_back(inner);
  }
  return out;
}

bool IsPrometheusInput(const Json& datasource) {
  return datasource.is_object() && datasource.value("type", "") == "prometheus" &&
         datasource.value("uid", "") == "${DS_PROMETHEUS}";
}

TEST(DashboardTest, EveryPanelQueriesSeriesTheNodeExports) {
  const Json dashboard = ReadDashboard();
  // Grafana's import asks for the data source named by the one input and puts it in place of
  // ${DS_PROMETHEUS} wherever that appears.
  const Json inputs = dashboard.value("__inputs", Json::array());
  ASSERT_EQ(inputs.size(), 1u) << inputs.dump();
  EXPECT_EQ(inputs[0].value("name", ""), "DS_PROMETHEUS");
  EXPECT_EQ(inputs[0].value("type", ""), "datasource");
  EXPECT_EQ(inputs[0].value("pluginId", ""), "prometheus");

  MetricsNode node;
  ASSERT_TRUE(node.process->WaitForStderr("[metrics] serving", 120s)) << node.process->Stderr();
  const Exposition scrape = node.Scrape();
  ASSERT_FALSE(scrape.samples.empty());
  std::set<std::string> sampleNames;
  for (const auto& [series, value] : scrape.samples) {
    sampleNames.insert(series.substr(0, series.find('{')));
  }
  auto check = [&](const std::string& where, const std::string& expr) {
    const std::vector<Selector> selectors = SelectorsOf(expr);
    EXPECT_FALSE(selectors.empty()) << where << ": no series in " << expr;
    for (const Selector& sel : selectors) {
      const std::string why = Missing(sel, scrape, sampleNames);
      EXPECT_TRUE(why.empty()) << where << ": " << why << ", in " << expr;
    }
  };

  const std::vector<Json> panels = Panels(dashboard);
  ASSERT_FALSE(panels.empty());
  std::set<int> ids;
  for (const Json& panel : panels) {
    const std::string title = panel.value("title", "");
    SCOPED_TRACE("panel \"" + title + "\"");
    EXPECT_TRUE(ids.insert(panel.value("id", -1)).second) << "id used twice";
    EXPECT_TRUE(IsPrometheusInput(panel.value("datasource", Json()))) << panel.dump();
    const Json targets = panel.value("targets", Json::array());
    EXPECT_FALSE(targets.empty()) << "no targets";
    for (const Json& target : targets) {
      EXPECT_TRUE(IsPrometheusInput(target.value("datasource", Json()))) << target.dump();
      check(title, target.value("expr", ""));
    }
  }
  // The node picker's query: label_values(<series>, <label>).
  for (const Json& variable :
       dashboard.value("templating", Json::object()).value("list", Json::array())) {
    if (variable.value("type", "") != "query") continue;
    EXPECT_TRUE(IsPrometheusInput(variable.value("datasource", Json()))) << variable.dump();
    std::string query = variable.value("query", "");
    if (query.starts_with("label_values(") && query.find(',') != std::string::npos) {
      query = query.substr(13, query.rfind(',') - 13);
    }
    check("variable " + variable.value("name", ""), query);
  }
  node.Stop();
}

}  // namespace
}  // namespace dvnt::testing
