/*
 * Reads a scrape in one pass over its lines and returns the types, help texts and samples found,
 * or an error for the first rule broken. HELP lines, TYPE lines and samples are each tied to a
 * family, and a running record of the current and the finished families catches one that comes
 * back later. Histogram samples are also gathered by label set on the way and checked once the
 * text has ended. TYPE has to precede the samples it describes, because the declared types decide
 * which family a suffixed name belongs to.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace dvnt::testing {
namespace {

bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
// Digits count only after the first character, so "a1" is a name and "1a" is not.
bool IsNameChar(char c, bool colon) { return IsNameStart(c, colon) || (c >= '0' && c <= '9'); }

// Reads a metric name (colon allowed) or label name at the front of s.
std::string_view TakeName(std::string_view& s, bool colon) {
  size_t n = 0;
  // An empty result means no name starts here, and s is then left as it was; on success the name
  // is cut off the front and s begins at the character that ended it.
  if (s.empty() || !IsNameStart(s[0], colon)) return {};
  while (n < s.size() && IsNameChar(s[n], colon)) ++n;
  std::string_view name = s.substr(0, n);
  s.remove_prefix(n);
  return name;
}

// A float as the format writes one: decimal or exponent notation, NaN, +Inf, -Inf.
std::optional<double> ParseValue(std::string_view text) {
  if (text == "NaN") return std::nan("");
  if (text == "+Inf" || text == "Inf") return INFINITY;
  if (text == "-Inf") return -INFINITY;
  if (text.empty()) return std::nullopt;
  // The character filter comes before strtod because strtod also takes leading blanks, hexadecimal
  // and spellings such as "inf" or "nan", which would slip through otherwise.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text has to be consumed: "1e"
  // parses as 1 with the "e" left over and is refused.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// The family a sample name belongs to, given the declared types: a histogram's _bucket, _sum
// and _count samples belong to it, a summary's _sum and _count likewise.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string_view s(suffix);
    if (name.size() > s.size() && name.ends_with(s)) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      // The suffix is dropped only if the base was declared with a fitting type. With h a
      // histogram, "h_count" gives "h"; without that declaration "h_count" is a family of its own,
      // as is "s_bucket" when s is a summary.
      if (it != types.end() &&
          (it->second == "histogram" || (it->second == "summary" && s != "_bucket"))) {
        return base;
      }
    }
  }
  return name;
}

// What one label set of a histogram has shown so far. The count stays empty and sum stays false
// until their samples are met, which lets the final check tell a missing sample from a zero one.
struct HistogramSeries {
  std::vector<std::pair<double, double>> buckets;  // (le, count) in the order written
  std::optional<double> count;
  bool sum = false;
};

}  // namespace

Result<Exposition> ParseExposition(std::string_view text) {
  Exposition out;
  if (!text.empty() && !text.ends_with('\n')) return Failf("text does not end with a line feed");
  std::set<std::string> finished;  // families whose samples have ended
  std::string current;             // the family of the latest sample or comment
  // Kept apart from finished because the current family may already have samples without having
  // ended; a TYPE line arriving then is caught through this set.
  std::set<std::string> withSamples;
  // histogram family -> series labels (without le) -> what it holds
  std::map<std::string, std::map<std::string, HistogramSeries>> histograms;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    // A line feed is found each time, since the text was checked to end with one, so end is never
    // npos.
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    // Quotes the whole line even after parsing has begun, because the parsing eats from rest and
    // leaves line untouched.
    auto bad = [&](std::string_view why) {
      return Failf("line {}: {}: {:?}", lineNo, why, std::string(line));
    };
    // Makes family the current one, or returns false if it had already ended. For samples of a, b,
    // a: moving to b puts a in finished, and the third line is refused.
    auto enter = [&](const std::string& family) -> bool {
      if (family == current) return true;
      if (finished.contains(family)) return false;  // the family was split by another
      if (!current.empty()) finished.insert(current);
      current = family;
      return true;
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string_view rest = line.substr(1);
      if (!rest.starts_with(" HELP ") && !rest.starts_with(" TYPE ")) continue;  // a comment
      const bool isType = rest.starts_with(" TYPE ");
      // Both keywords take six characters with their blanks, so one length serves for either.
      rest.remove_prefix(6);
      const std::string name(TakeName(rest, true));
      if (name.empty()) return bad("bad metric name");
      if (!enter(name)) return bad("family appears twice");
      if (isType) {
        if (rest.empty() || rest[0] != ' ') return bad("TYPE without a type");
        // The rest of the line is taken as the type, so a trailing blank makes it unknown.
        const std::string type(rest.substr(1));
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
            type != "untyped") {
          return bad("unknown type");
        }
        if (out.types.contains(name)) return bad("second TYPE");
        if (withSamples.contains(name)) return bad("TYPE after samples");
        out.types[name] = type;
      } else {
        if (out.help.contains(name)) return bad("second HELP");
        std::string help;
        // A HELP line with nothing after the name is accepted and stored as an empty text, which
        // still counts as the family's one HELP.
        if (!rest.empty()) {
          if (rest[0] != ' ') return bad("bad HELP");
          rest.remove_prefix(1);
          for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '\\') {
              help.push_back(rest[i]);
              continue;
            }
            // Steps on to the escaped character; a backslash at the end of the line has none, and
            // the check keeps the next read inside the text.
            if (++i == rest.size()) return bad("HELP ends in a backslash");
            if (rest[i] == 'n') {
              help.push_back('\n');
            } else if (rest[i] == '\\') {
              help.push_back('\\');
            } else {
              return bad("bad escape in HELP");
            }
          }
        }
        out.help[name] = help;
      }
      continue;
    }

    std::string_view rest = line;
    const std::string name(TakeName(rest, true));
    if (name.empty()) return bad("bad metric name");
    std::map<std::string, std::string> labels;
    if (!rest.empty() && rest[0] == '{') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest[0] != '}') {
        const std::string label(TakeName(rest, false));
        if (label.empty()) return bad("bad label name");
        if (label.starts_with("__")) return bad("reserved label name");
        if (rest.size() < 2 || rest[0] != '=' || rest[1] != '"') return bad("label without value");
        rest.remove_prefix(2);
        std::string value;
        bool closed = false;
        while (!rest.empty()) {
          const char c = rest[0];
          rest.remove_prefix(1);
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            // Leaves closed false, so a value ending in a lone backslash is reported as
            // unterminated.
            if (rest.empty()) break;
            const char e = rest[0];
            rest.remove_prefix(1);
            if (e != '\\' && e != '"' && e != 'n') return bad("bad escape in label value");
            // The escape is checked but kept as written, so that the series key built below has
            // the same form as the sample's text.
            value.push_back('\\');
            value.push_back(e);
            continue;
          }
          value.push_back(c);
        }
        if (!closed) return bad("unterminated label value");
        // The map sorts labels by name, so the same labels in another order give the same series
        // key.
        if (!labels.emplace(label, value).second) return bad("label given twice");
        if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      }
      if (rest.empty()) return bad("unterminated label set");
      rest.remove_prefix(1);
    }
    if (rest.empty() || rest[0] != ' ') return bad("no value");
    rest.remove_prefix(1);
    const size_t space = rest.find(' ');
    // Without a second blank, space is npos and substr takes all that is left. Two blanks before
    // the value give an empty text, which ParseValue refuses.
    const auto value = ParseValue(rest.substr(0, space));
    if (!value) return bad("bad value");
    if (space != std::string_view::npos) {
      const std::string_view ts = rest.substr(space + 1);
      if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string_view::npos) {
        return bad("bad timestamp");
      }
    }

    const std::string family = FamilyOf(name, out.types);
    if (!enter(family)) return bad("family split by another");
    withSamples.insert(family);
    const std::string type = out.types.contains(family) ? out.types[family] : "untyped";
    // Written as a negated comparison so that NaN is refused too; "< 0" would let it pass.
    if (type == "counter" && !(*value >= 0)) return bad("counter below zero");
    if (type == "histogram" && name == family) return bad("histogram sample without a suffix");

    std::string series = name;
    // The labels other than le, used to bring a histogram's samples together:
    // h_bucket{le="1",method="x"} and h_count{method="x"} both give method="x", with its trailing
    // comma.
    std::string withoutLe;
    if (!labels.empty()) {
      series += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) series += ',';
        first = false;
        series += fmt::format("{}=\"{}\"", k, v);
        if (k != "le") withoutLe += fmt::format("{}=\"{}\",", k, v);
      }
      series += '}';
    }
    // The timestamp is no part of the key, so a series repeated with another timestamp is refused
    // as well.
    if (!out.samples.emplace(series, *value).second) return bad("series given twice");

    if (type == "histogram") {
      HistogramSeries& h = histograms[family][withoutLe];
      if (name.ends_with("_bucket")) {
        auto le = labels.find("le");
        if (le == labels.end()) return bad("bucket without le");
        const auto bound = ParseValue(le->second);
        if (!bound) return bad("bad le");
        h.buckets.emplace_back(*bound, *value);
      } else if (name.ends_with("_count")) {
        h.count = *value;
      } else {
        h.sum = true;
      }
    }
  }

  // These checks wait for the end of the text because a histogram's samples may come in any order.
  // One that was declared but has no samples is not in the map and passes.
  for (const auto& [family, all] : histograms) {
    for (const auto& [labels, h] : all) {
      const std::string where = fmt::format("histogram {}{{{}}}", family, labels);
      if (!h.count || !h.sum) return Failf("{}: no _count or no _sum", where);
      std::vector<std::pair<double, double>> buckets = h.buckets;
      // Sorting by bound puts +Inf last, which the next check relies on, and makes neighbours
      // comparable whatever order they were written in.
      std::sort(buckets.begin(), buckets.end());
      if (buckets.empty() || buckets.back().first != INFINITY) {
        return Failf("{}: no +Inf bucket", where);
      }
      for (size_t i = 1; i < buckets.size(); ++i) {
        if (buckets[i].second < buckets[i - 1].second) {
          return Failf("{}: bucket counts are not cumulative", where);
        }
      }
      if (buckets.back().second != *h.count) return Failf("{}: +Inf bucket != _count", where);
    }
  }
  return out;
}

}  // namespace dvnt::testing
