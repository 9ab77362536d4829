/*
 * Checks against captured output that repeated lines are limited separately for each kind, and
 * that the number held back is reported later.
 */
#include "util/log_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log_capture.h"

namespace dvnt::util {
namespace {

using namespace std::chrono_literals;

TEST(LogLimiterTest, EachKindLogsABurstPerWindowThenCountsWhatItLeftOut) {
  dvnt::testing::LogCapture log;
  // Two lines per kind in 200 ms: "a" 0 and 1 pass, while 2, 3 and 4 become the count of 3 below.
  LogLimiter limiter(2, 200ms);
  for (int i = 0; i < 5; ++i) limiter.Logf("a", "a {}", i);
  limiter.Log("b", "b 0");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a 0", "a 1", "b 0"}));

  std::this_thread::sleep_for(250ms);  // the window is what is under test
  limiter.Logf("a", "a {}", 5);
  EXPECT_EQ(log.Lines().back(), "a 5 (3 similar lines suppressed)");
}

}  // namespace
}  // namespace dvnt::util
