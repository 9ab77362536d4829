/*
 * Logs one line into a collecting sink and checks its timestamp and text.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace dvnt::util {
namespace {

TEST(LogTest, LinesCarryDateTimePrefixAndGoToTheSwappedSink) {
  std::vector<std::string> lines;
  LogSink previous = SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Logf("Database opened at {}", "/tmp/x");
  // Restored before the assertions, since a failing ASSERT_EQ returns at once and would leave a
  // sink that refers to the destroyed vector.
  SetLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Database opened at /tmp/x)")))
      << lines[0];
}

}  // namespace
}  // namespace dvnt::util
