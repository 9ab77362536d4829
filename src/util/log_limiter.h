// Rate limiting of repeated log lines of one kind from one source (a peer), so that a flood of bad
// messages cannot turn into a flood of log lines. Each kind may log a burst of lines per window;
// later lines of the window are counted instead, and the next line that is let through reports how
// many were left out. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
    if (!Admit(kind)) return;
    Emit(kind, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  struct Kind {
    std::chrono::steady_clock::time_point windowStart{};
    size_t logged = 0;
    uint64_t suppressed = 0;
  };
  // True when a line of kind may be written now; counts it as suppressed otherwise.
  bool Admit(std::string_view kind);
  void Emit(std::string_view kind, std::string line);

  const size_t burst_;
  const std::chrono::milliseconds window_;
  std::mutex mu_;
  std::unordered_map<std::string, Kind> kinds_;
};

}  // namespace dvnt::util
