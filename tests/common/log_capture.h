// Captures the process log for the life of the object, and polls for conditions with a guard.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"

namespace dvnt::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = util::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(20));  // without "YYYY/MM/DD HH:MM:SS "
    });
  }
  ~LogCapture() { util::SetLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without their date-time prefixes.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::string& line) const {
    auto lines = Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // How many lines contain part.
  size_t CountContaining(const std::string& part) const {
    auto lines = Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }

 private:
  util::LogSink previous_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls until cond holds; false when a minute passes first (a guard against a hang, not a wait).
template <typename Cond>
bool Eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace dvnt::testing
