/*
 * Splits the text at its first dot, checks both halves, then feeds their digits through one
 * bounded accumulator, so no floating point is involved.
 */
#include "cli/amount.h"

#include <fmt/format.h>

#include <limits>

namespace dvnt::cli {

Result<int64_t> ParseAmount(std::string_view text) {
  constexpr int kDecimals = 8;
  const auto fail = [&](std::string_view why) -> Result<int64_t> {
    return Failf("invalid amount \"{}\": {}", text, why);
  };
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  // A second dot stays in this half, where the digit check rejects it.
  const std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (whole.empty() && frac.empty()) return fail("expected a decimal number of DVNT");
  for (std::string_view part : {whole, frac}) {
    for (char c : part) {
      if (c < '0' || c > '9') return fail("expected a decimal number of DVNT");
    }
  }
  if (frac.size() > kDecimals) return fail("more than 8 decimals");
  // Checked against the 64-bit limit digit by digit: no intermediate value can overflow.
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t atoms = 0;
  const auto push = [&](char digit) {
    const uint64_t d = static_cast<uint64_t>(digit - '0');
    // Dividing the limit avoids overflowing the test itself: at 922337203685477580 a 7 still fits,
    // an 8 does not.
    if (atoms > (kMax - d) / 10) return false;
    atoms = atoms * 10 + d;
    return true;
  };
  for (char c : whole) {
    if (!push(c)) return fail("too large");
  }
  for (int i = 0; i < kDecimals; ++i) {
    // Padding to eight decimals does the scaling to atoms: "0.5" pushes 0, 5 and seven zeros,
    // giving 50000000.
    if (!push(i < static_cast<int>(frac.size()) ? frac[i] : '0')) return fail("too large");
  }
  return static_cast<int64_t>(atoms);
}

}  // namespace dvnt::cli
