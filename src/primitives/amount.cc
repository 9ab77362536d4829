/*
 * Formats signed atom counts as decimal text.
 */
#include "primitives/amount.h"

#include <fmt/format.h>

namespace dvnt::primitives {

std::string FormatCoins(int64_t atoms) {
  const bool negative = atoms < 0;
  // Negating as unsigned also covers INT64_MIN, whose magnitude, 2^63, does not fit int64_t.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(atoms) : static_cast<uint64_t>(atoms);
  return fmt::format("{}{}.{:08}", negative ? "-" : "", magnitude / kAtomsPerCoin,
                     magnitude % kAtomsPerCoin);
}

}  // namespace dvnt::primitives
