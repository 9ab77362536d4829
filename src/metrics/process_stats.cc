/*
 * Gathers the process's memory, CPU, start time and descriptor figures from procfs and getrlimit.
 * The stat text and the boot time are read first and both must succeed; the parser then turns
 * ticks and pages into seconds and bytes, and the descriptor figures are filled in last. Those
 * last two stay 0 on failure instead of failing the whole read. No state is kept between calls.
 */
#include "metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dvnt::metrics {
namespace {

// Streams to the end of the file, since procfs files report a size of 0 and cannot be sized
// beforehand.
Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return Failf("read {}: cannot open", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Seconds since the epoch at boot, from the "btime" line of /proc/stat.
Result<double> BootTime() {
  auto text = ReadFile("/proc/stat");
  if (!text) return Fail(text.error());
  // The leading newline ties the match to the start of a line; the 7 added below skips that
  // newline, the word and the space.
  const size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return Failf("read /proc/stat: no btime line");
  return std::strtod(text->c_str() + at + 7, nullptr);
}

uint64_t CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips the "." and ".." entries. With 0, 1 and 2 open the loop counts 4, the stream's own
    // included, and 3 is returned.
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory stream's own descriptor is not the process's
}

}  // namespace

Result<ProcessStats> ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                   double bootTimeSeconds) {
  // pid (comm) state ppid ...: the name may hold anything, so the fields start after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Failf("parse /proc/self/stat: no command name");
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Fields (1-based as proc(5) counts them): 14 utime, 15 stime, 22 starttime, 23 vsize, 24 rss.
  if (fields.size() < 22) return Failf("parse /proc/self/stat: {} fields", fields.size() + 2);
  // The list starts at field 3, so field 14 is fields[11], and 22 entries reach just to field 24.
  auto number = [&](int field, uint64_t& out) {
    const std::string_view text = fields[static_cast<size_t>(field - 3)];
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc{};
  };
  uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!number(14, utime) || !number(15, stime) || !number(22, start) || !number(23, vsize) ||
      !number(24, rss)) {
    return Failf("parse /proc/self/stat: bad number");
  }
  ProcessStats out;
  // At 100 ticks a second, utime 250 and stime 50 make 3 seconds.
  const double ticks = ticksPerSecond > 0 ? static_cast<double>(ticksPerSecond) : 100.0;
  out.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  out.startTimeSeconds = bootTimeSeconds + static_cast<double>(start) / ticks;
  out.virtualBytes = vsize;
  out.residentBytes = rss * static_cast<uint64_t>(pageSize > 0 ? pageSize : 4096);
  return out;
}

Result<ProcessStats> ReadProcessStats() {
  auto stat = ReadFile("/proc/self/stat");
  if (!stat) return Fail(stat.error());
  auto boot = BootTime();
  if (!boot) return Fail(boot.error());
  auto out = ParseProcStat(*stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), *boot);
  if (!out) return out;
  out->openFds = CountOpenFds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out->maxFds = limit.rlim_cur;
  }
  return out;
}

}  // namespace dvnt::metrics
