// The process logger: one "YYYY/MM/DD HH:MM:SS message" line per call, written under a lock to
// standard error. Tests swap the sink to capture lines. Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace dvnt::util {

// Receives each finished line, prefix included, without the trailing newline.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty sink restores standard error. Returns the previous sink.
LogSink SetLogSink(LogSink sink);

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace dvnt::util
