// The wall clock in Unix seconds, the unit of block timestamps.
#pragma once

#include <chrono>
#include <cstdint>

namespace dvnt::util {

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace dvnt::util
