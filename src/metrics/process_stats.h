// The process's own resource use, read from /proc/self: memory, CPU time and descriptors. Read at
// scrape time by the metrics collector; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace dvnt::metrics {

struct ProcessStats {
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  double cpuSeconds = 0;  // user and system time together
  uint64_t openFds = 0;
  uint64_t maxFds = 0;          // the soft limit; 0 when unlimited or unknown
  double startTimeSeconds = 0;  // Unix time the process started
};

// Reads the figures of the calling process. Errors name the file that could not be read or
// parsed ("read /proc/self/stat: ...").
Result<ProcessStats> ReadProcessStats();

// The fields of a /proc/<pid>/stat line that ProcessStats needs, given the clock ticks per second,
// the page size and the system's boot time (Unix seconds). Split out so the parsing can be tested
// on fixed text: the command name in parentheses may itself hold spaces and parentheses.
Result<ProcessStats> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                   double bootTimeSeconds);

}  // namespace dvnt::metrics
