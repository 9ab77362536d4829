// The coin's unit: values are held as whole atoms, and shown as DVNT with eight decimals computed
// on integers, so that no amount is misprinted by a floating-point rounding. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace dvnt::primitives {

inline constexpr int64_t kAtomsPerCoin = 100'000'000;

// Atoms as DVNT with all eight decimals ("0.00000001", "-1.50000000").
std::string FormatCoins(int64_t atoms);

}  // namespace dvnt::primitives
