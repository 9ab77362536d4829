/*
 * Turns a running position into an occasional log line: the constructor fixes the range and the
 * starting time, and Update derives the average rate since then and extrapolates the time left.
 */
#include "util/progress.h"

#include "util/duration.h"
#include "util/log.h"

namespace dvnt::util {

ProgressLine::ProgressLine(std::string what, uint64_t start, uint64_t end, std::string unit)
    : what_(std::move(what)),
      unit_(std::move(unit)),
      start_(start),
      end_(end),
      begun_(std::chrono::steady_clock::now()),
      last_(begun_) {}

void ProgressLine::Update(uint64_t done) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < kInterval) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - begun_).count();
  // Unsigned subtraction would wrap for a position below start_, hence the 0. From 100 to 300, at
  // 150 after 10 s: 25.0%, 5.0 per second, 30 s left.
  const double finished = done > start_ ? double(done - start_) : 0.0;
  const double total = end_ > start_ ? double(end_ - start_) : 0.0;
  const double rate = seconds > 0 ? finished / seconds : 0.0;
  const double percent = total > 0 ? 100.0 * finished / total : 100.0;
  const double left = rate > 0 && total > finished ? (total - finished) / rate : 0.0;
  Logf("{}: {} at {} of {} ({:.1f}%), {:.1f} {}s/s, about {} left", what_, unit_, done, end_,
       percent, rate, unit_, FormatDuration(std::chrono::seconds(static_cast<int64_t>(left))));
}

}  // namespace dvnt::util
