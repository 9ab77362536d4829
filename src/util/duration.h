// Durations as the node prints and reads them: "1h30m0s", "5m0s", "1.5s", "250ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dvnt::util {

// Hours, minutes and seconds with the fraction of a second trimmed of trailing zeros ("1h0m0s",
// "1m0s", "15s", "1.5s"); below one second in ms, µs or ns ("250ms"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m,
// h), with an optional leading sign: "90s", "1h30m", "1.5h", "-2m". A bare "0" is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace dvnt::util
