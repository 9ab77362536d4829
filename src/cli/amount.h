// Coin amounts as the command-line client reads and prints them: decimal text of DVNT with at
// most eight decimals, held as whole atoms so that no amount is ever rounded. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "primitives/amount.h"
#include "util/error.h"

namespace dvnt::cli {

using primitives::kAtomsPerCoin;

// "12", "0.5", "21000000.00000001" → atoms. Only digits with at most one '.', at least one digit
// before or after it, at most eight after it; no sign, exponent, spaces or grouping. Errors:
// "invalid amount %q: ..." naming what is wrong; a value that does not fit 64 bits is "too large".
Result<int64_t> ParseAmount(std::string_view text);

// Atoms as DVNT with all eight decimals ("0.00000001", "-1.50000000").
inline std::string FormatAmount(int64_t atoms) { return primitives::FormatCoins(atoms); }

}  // namespace dvnt::cli
