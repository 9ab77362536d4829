// The strict exposition reader that the scrape tests rely on (it must refuse what Prometheus
// refuses, or those tests prove nothing), and the /proc/self/stat parsing of the process figures.
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/test_util.h"
#include "metrics/dir_size.h"
#include "metrics/process_stats.h"

namespace dvnt::testing {
namespace {

// Gathers the forms that must be accepted: escapes in HELP and in a label value, an exponent, a
// free comment inside a family, a timestamp, a histogram whose count and sum come before its
// buckets, and a sample with no TYPE.
TEST(ExpositionTest, ReadsWellFormedText) {
  const std::string text =
      "# HELP a_total Things, with a \\\\ and a\\nline\n"
      "# TYPE a_total counter\n"
      "a_total{method=\"x\"} 3\n"
      "a_total{method=\"q\\\"uote\"} 1.5e3\n"
      "# a free comment\n"
      "# TYPE g gauge\n"
      "g -2 1700000000000\n"
      "# TYPE h histogram\n"
      "h_count 3\n"
      "h_sum 0.5\n"
      "h_bucket{le=\"0.1\"} 1\n"
      "h_bucket{le=\"1\"} 3\n"
      "h_bucket{le=\"+Inf\"} 3\n"
      "u NaN\n";
  auto parsed = ParseExposition(text);
  // Has to be an ASSERT, since the lines below read the parsed value.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->types.at("a_total"), "counter");
  EXPECT_EQ(parsed->help.at("a_total"), "Things, with a \\ and a\nline");
  EXPECT_EQ(parsed->Get("a_total{method=\"x\"}"), 3);
  // The key holds the backslash before the quote, because label values stay escaped, while the
  // HELP text above is compared unescaped.
  EXPECT_EQ(parsed->Get("a_total{method=\"q\\\"uote\"}"), 1500);
  EXPECT_EQ(parsed->Get("g"), -2);
  EXPECT_EQ(parsed->Get("h_bucket{le=\"+Inf\"}"), 3);
  // NaN equals nothing, itself included, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(parsed->Get("u")));
}

// Each text is meant to break one rule, and part of the message is compared as well, so that a
// refusal for some other reason does not pass for the right one.
TEST(ExpositionTest, RefusesWhatTheFormatForbids) {
  struct Case {
    const char* name;
    std::string text;
    // A piece of the expected message, found anywhere in it.
    std::string why;
  } cases[] = {
      {"no final line feed", "a 1", "line feed"},
      {"bad metric name", "1a 1\n", "bad metric name"},
      {"bad label name", "a{1x=\"v\"} 1\n", "bad label name"},
      {"reserved label", "a{__x=\"v\"} 1\n", "reserved"},
      {"unquoted label value", "a{x=v} 1\n", "label without value"},
      {"unknown escape", "a{x=\"\\t\"} 1\n", "bad escape"},
      {"unterminated value", "a{x=\"v} 1\n", "unterminated"},
      {"label twice", "a{x=\"1\",x=\"2\"} 1\n", "label given twice"},
      {"no value", "a{x=\"1\"}\n", "no value"},
      {"bad value", "a 1,5\n", "bad value"},
      {"bad timestamp", "a 1 soon\n", "bad timestamp"},
      {"series twice", "a{x=\"1\"} 1\na{x=\"1\"} 2\n", "series given twice"},
      {"family split", "a 1\nb 1\na{x=\"1\"} 1\n", "split"},
      {"type after samples", "a 1\n# TYPE a gauge\n", "TYPE after samples"},
      {"second type", "# TYPE a gauge\n# TYPE a gauge\n", "second TYPE"},
      {"unknown type", "# TYPE a meter\n", "unknown type"},
      {"negative counter", "# TYPE c counter\nc -1\n", "counter below zero"},
      {"histogram without +Inf", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",
       "+Inf"},
      {"histogram not cumulative",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
       "cumulative"},
      {"histogram count differs",
       "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n", "_count"},
      {"histogram sample without suffix", "# TYPE h histogram\nh 1\n", "without a suffix"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure; the ASSERT below ends the whole test, so later cases do not run
    // after it.
    SCOPED_TRACE(c.name);
    auto parsed = ParseExposition(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find(c.why), std::string::npos) << parsed.error().message();
  }
}

// The name field holds blanks and closing parentheses of its own, so the fields can only be
// counted from the last ")" on the line.
TEST(ProcessStatsTest, ParsesStatLinesWhoseNameHoldsSpacesAndParentheses) {
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime(14) stime(15) cutime cstime priority nice threads itrealvalue starttime(22) vsize(23)
  // rss(24) ...
  const std::string stat =
      "4242 (dorvante) (node) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 9 0 "
      "1000 123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  // The arguments are clock ticks per second, page size and boot time. CPU time is (250 + 50) /
  // 100 = 3 s, the start is 1000 / 100 = 10 s after boot, and 300 resident pages make 300 * 4096
  // bytes.
  auto parsed = metrics::ParseProcStat(stat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_DOUBLE_EQ(parsed->cpuSeconds, 3.0);
  EXPECT_DOUBLE_EQ(parsed->startTimeSeconds, 1'700'000'010.0);
  EXPECT_EQ(parsed->virtualBytes, 123456789u);
  EXPECT_EQ(parsed->residentBytes, 300u * 4096);

  // Three ways to fail: no parentheses around a name, too few fields, and enough fields but an "x"
  // where utime, field 14, should be a number.
  for (const char* broken : {"4242 no name here", "4242 (n) S 1 2 3",
                             "4242 (n) S 1 2 3 4 5 6 7 8 "
                             "9 10 x 12 13 14 15 16 17 18 "
                             "19 20 21 22"}) {
    EXPECT_FALSE(metrics::ParseProcStat(broken, 100, 4096, 0)) << broken;
  }
}

// The real figures vary from run to run, so only bounds that hold for any live process are
// checked.
TEST(ProcessStatsTest, ReadsTheRunningProcess) {
  auto stats = metrics::ReadProcessStats();
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_GT(stats->residentBytes, 0u);
  EXPECT_GE(stats->virtualBytes, stats->residentBytes);
  EXPECT_GE(stats->openFds, 3u);  // standard input, output and error at least
  // A bound this high shows that the start is given in seconds since the epoch and not since boot.
  EXPECT_GT(stats->startTimeSeconds, 1'500'000'000);
}

TEST(DirectorySizeTest, AddsFilesInSubdirectoriesAndCachesForAWhile) {
  TempDir dir("dirsize");
  std::filesystem::create_directories(dir.path() / "sub");
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the size is taken.
  std::ofstream(dir.path() / "a") << std::string(1000, 'a');
  std::ofstream(dir.path() / "sub" / "b") << std::string(234, 'b');
  // 1000 bytes in the directory itself and 234 in sub; the directories' own sizes are not counted.
  EXPECT_EQ(metrics::DirectorySize(dir.str()), 1234u);
  // A missing directory counts as empty and is no error.
  EXPECT_EQ(metrics::DirectorySize((dir.path() / "missing").string()), 0u);

  metrics::CachedDirectorySize cached(dir.str(), std::chrono::hours(1));
  EXPECT_EQ(cached.Get(), 1234u);
  std::ofstream(dir.path() / "c") << "more";
  EXPECT_EQ(cached.Get(), 1234u);  // still the figure taken a moment ago
  // A new object holds no earlier figure, so it sees the 4 bytes of "more": 1234 + 4 = 1238. This
  // also proves that the unchanged 1234 above came from the cache.
  metrics::CachedDirectorySize fresh(dir.str(), std::chrono::milliseconds(0));
  EXPECT_EQ(fresh.Get(), 1238u);
}

}  // namespace
}  // namespace dvnt::testing
