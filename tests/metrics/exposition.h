// A strict reader of the Prometheus text exposition format (version 0.0.4), for tests that scrape
// /metrics: it refuses anything a Prometheus server would refuse, and a little more that the
// format's rules forbid but lenient readers let through (a family split by another, a sample
// before its TYPE, a histogram whose buckets do not add up).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dvnt::testing {

struct Exposition {
  // Family name -> its TYPE ("counter", "gauge", "histogram", "summary", "untyped").
  std::map<std::string, std::string> types;
  // Family name -> its HELP text (unescaped).
  std::map<std::string, std::string> help;
  // Every sample by its series: the sample's name, then its labels sorted by name, as
  // name{a="1",b="2"} (values escaped as in the format), or the bare name without labels.
  std::map<std::string, double> samples;

  // The value of a series, or -1 when the scrape does not have it.
  double Get(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? -1 : it->second;
  }
};

// Parses text; the error names the line and what is wrong with it.
Result<Exposition> ParseExposition(std::string_view text);

}  // namespace dvnt::testing
