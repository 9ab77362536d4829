// Rate limiting of repeated log lines of one kind from one source (a peer), so that a flood of bad
// messages cannot turn into a flood of log lines. Each kind may log a burst of lines per window;
// later lines of the window are counted instead, and the next line that is let through reports how
// many were left out. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/log.h"

namespace dvnt::util {

class LogLimiter {
 public:
  explicit LogLimiter(size_t burst = 5, std::chrono::milliseconds window = std::chrono::minutes(1))
      : burst_(burst), window_(window) {}

  // Logs line unless kind has used up its burst in the current window. A line let through after
  // suppressed ones ends with " (N similar lines suppressed)".
  void Log(std::string_view kind, std::string_view line);

  template <typename... Args>
  void Logf(std::string_view kind, fmt::format_string<Args...> format, Args&&... args) {
    auto suppressed = Admit(kind);
    if (!suppressed) return;
    Emit(fmt::format(format, std::forward<Args>(args)...), *suppressed);
  }

 private:
  struct Kind {
    std::chrono::steady_clock::time_point windowStart{};
    size_t logged = 0;
    uint64_t suppressed = 0;
  };
  // When a line of kind may be written now, the number of its lines suppressed since the last
  // one written; nothing (and the line counted as suppressed) otherwise.
  std::optional<uint64_t> Admit(std::string_view kind);
  static void Emit(std::string line, uint64_t suppressed);

  const size_t burst_;
  const std::chrono::milliseconds window_;
  std::mutex mu_;
  std::unordered_map<std::string, Kind> kinds_;
};

}  // namespace dvnt::util
