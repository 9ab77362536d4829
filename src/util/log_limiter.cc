/*
 * Counts lines per kind in fixed windows, each opened by the first line to arrive after the last
 * one expired.
 */
#include "util/log_limiter.h"

namespace dvnt::util {

std::optional<uint64_t> LogLimiter::Admit(std::string_view kind) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it = kinds_.find(std::string(kind));
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{now, 0, 0}).first;
  Kind& k = it->second;
  if (now - k.windowStart >= window_) {
    k.windowStart = now;
    // The suppressed count survives the new window: with a burst of 5, 12 lines leave 7 for the
    // next admitted line to report.
    k.logged = 0;
  }
  if (k.logged >= burst_) {
    ++k.suppressed;
    return std::nullopt;
  }
  ++k.logged;
  return std::exchange(k.suppressed, 0);
}

void LogLimiter::Emit(std::string line, uint64_t suppressed) {
  if (suppressed > 0) line += fmt::format(" ({} similar lines suppressed)", suppressed);
  util::Log(line);
}

void LogLimiter::Log(std::string_view kind, std::string_view line) {
  if (auto suppressed = Admit(kind)) Emit(std::string(line), *suppressed);
}

}  // namespace dvnt::util
