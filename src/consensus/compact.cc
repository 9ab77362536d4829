#include "consensus/compact.h"

namespace dvnt::consensus {
namespace {

constexpr uint32_t kSignBit = 0x00800000;
constexpr uint32_t kMantissaMask = 0x007fffff;

}  // namespace

mpz_class CompactToBig(uint32_t bits) {
  const uint32_t mantissa = bits & kMantissaMask;
  const uint32_t exponent = bits >> 24;
  mpz_class value = mantissa;
  if (exponent <= 3) {
    value >>= mp_bitcnt_t{8} * (3 - exponent);
  } else {
    value <<= mp_bitcnt_t{8} * (exponent - 3);
  }
  if ((bits & kSignBit) != 0 && value != 0) value = -value;
  return value;
}

uint32_t BigToCompact(const mpz_class& target) {
  if (target == 0) return 0;
  const mpz_class magnitude = abs(target);
  // mpz_sizeinbase in base 2 is exact, so this is the big-endian length without leading zeros.
  size_t size = (mpz_sizeinbase(magnitude.get_mpz_t(), 2) + 7) / 8;
  uint32_t mantissa;
  if (size <= 3) {
    const mpz_class shifted = magnitude << (mp_bitcnt_t{8} * (3 - size));
    mantissa = static_cast<uint32_t>(shifted.get_ui());
  } else {
    const mpz_class shifted = magnitude >> (mp_bitcnt_t{8} * (size - 3));
    mantissa = static_cast<uint32_t>(shifted.get_ui());  // at most three bytes remain
  }
  if ((mantissa & kSignBit) != 0) {
    mantissa >>= 8;
    ++size;
  }
  // The exponent field is one byte; a target of more than 255 bytes cannot be represented and
  // keeps only the low byte of its length, as the 32-bit shift leaves it.
  uint32_t bits = (static_cast<uint32_t>(size) << 24) | (mantissa & kMantissaMask);
  if (target < 0) bits |= kSignBit;
  return bits;
}

}  // namespace dvnt::consensus
