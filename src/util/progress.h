// A progress line for long work (replays, catch-ups): at most one log line per interval with what
// is done, the rate and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace dvnt::util {

class ProgressLine {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  // Counts from start to end (inclusive), units named like "block".
  ProgressLine(std::string what, uint64_t start, uint64_t end, std::string unit = "block");
  // Logs when the interval has passed since the last line (or the start).
  void Update(uint64_t done);

 private:
  std::string what_;
  std::string unit_;
  uint64_t start_;
  uint64_t end_;
  std::chrono::steady_clock::time_point begun_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace dvnt::util
