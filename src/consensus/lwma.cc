#include "consensus/lwma.h"

#include <gmpxx.h>

#include "consensus/compact.h"

namespace dvnt::consensus {
namespace {

// sum of the weights 1..N: N (N + 1) / 2
constexpr long kWeightSum = static_cast<long>(kLWMAWindow) * (kLWMAWindow + 1) / 2;

mpz_class Big(int64_t v) {
  static_assert(sizeof(long) == sizeof(int64_t), "mpz_class takes int64_t as long");
  return mpz_class(static_cast<long>(v));
}

}  // namespace

uint32_t NextRequiredBitsLWMA(std::span<const primitives::BlockHeader> window,
                              int64_t target_spacing, uint32_t limit_bits) {
  if (window.size() < static_cast<size_t>(kLWMAHeaders) || target_spacing <= 0) return limit_bits;
  const auto h = window.last(kLWMAHeaders);

  // Timestamps come from peers' headers: differences and clamps are computed exactly rather than
  // in 64 bits, where extreme values would overflow.
  const mpz_class spacing = Big(target_spacing);
  const mpz_class floor_st = -5 * spacing;
  const mpz_class ceil_st = 6 * spacing;

  mpz_class sum_target = 0;
  mpz_class weighted = 0;
  for (int i = 1; i <= kLWMAWindow; ++i) {
    sum_target += CompactToBig(h[i].Bits);
    mpz_class st = Big(h[i].Timestamp) - Big(h[i - 1].Timestamp);
    if (st < floor_st) st = floor_st;
    if (st > ceil_st) st = ceil_st;
    weighted += i * st;
  }

  const mpz_class k = kWeightSum * spacing;
  const mpz_class min_weighted = k / 4;
  if (weighted < min_weighted) weighted = min_weighted;

  // Truncating divisions in this order: the average first, then the scaled product.
  const mpz_class avg_target = sum_target / kLWMAWindow;
  mpz_class next = avg_target * weighted / k;

  if (next <= 0) return limit_bits;
  const mpz_class limit = CompactToBig(limit_bits);
  if (next > limit) next = limit;
  return BigToCompact(next);
}

}  // namespace dvnt::consensus
