/*
 * Converts between nanosecond counts and unit-suffixed text. Formatting builds the string from its
 * end, each step inserting a smaller piece's left neighbour. Parsing consumes number and unit
 * pairs from the left and adds them up. Both work on an unsigned magnitude with the sign kept
 * apart, so that the most negative count, whose magnitude is 2^63, can be handled.
 */
#include "util/duration.h"

#include <cstdint>
#include <limits>

namespace dvnt::util {
namespace {

// Writes the fractional part of v / 10^prec without trailing zeros (and without the dot when there
// is no fraction) in front of the text built so far; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come out lowest first, so zeros are dropped until the first nonzero one. With v =
    // 1500 and prec = 3 the digits are 0, 0, 5, giving ".5" and returning 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

constexpr uint64_t kSecond = 1'000'000'000;

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating after the cast is defined even for the minimum int64_t, where -n would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kSecond) {
    if (u == 0) return "0s";
    if (u < 1'000) {
      out = "ns";
      PrependInt(out, u);
    } else {
      int prec = u < 1'000'000 ? 3 : 6;
      out = u < 1'000'000 ? "µs" : "ms";
      u = PrependFraction(out, u, prec);
      PrependInt(out, u);
    }
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    // 5400 seconds give "0s" here, leave 90 minutes for "30m0s", then 1 hour for "1h30m0s".
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Failf("invalid duration \"{}\"", text); };
  // One more than the largest int64_t: a magnitude that only a negative result may reach.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number taken without a unit; "-0" and "+0" get here too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !is_digit(s[0])) return invalid();
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before multiplying, so that the next digit cannot wrap 64 bits.
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    bool has_whole = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 64 bits can hold only lose precision.
    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        // Keeps consuming digits without using them, so that the unit scan starts after the whole
        // fraction.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      has_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!has_whole && !has_frac) return invalid();
    // Unit.
    for (i = 0; i < s.size() && s[i] != '.' && !is_digit(s[i]); ++i) {
    }
    if (i == 0) return Failf("missing unit in duration \"{}\"", text);
    std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "µs" || unit_name == "μs") {
      // The micro sign and the Greek letter mu look alike but are different characters, so both
      // are matched.
      unit = 1'000;
    } else if (unit_name == "ms") {
      unit = 1'000'000;
    } else if (unit_name == "s") {
      unit = kSecond;
    } else if (unit_name == "m") {
      unit = 60 * kSecond;
    } else if (unit_name == "h") {
      unit = 3600 * kSecond;
    } else {
      return Failf("unknown unit \"{}\" in duration \"{}\"", unit_name, text);
    }
    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10: 5 * (3.6e12 / 10) adds 1.8e12 to the 3.6e12 of the
      // whole hour.
      whole +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    // Both are at most 2^63 here, so the sum is compared before it can wrap.
    if (whole > kLimit - total) return invalid();
    total += whole;
  }
  // Unsigned negation maps a total of 2^63 onto the minimum int64_t.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace dvnt::util
