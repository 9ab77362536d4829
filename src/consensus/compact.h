// The compact target encoding ("bits"): an exponent byte, a sign bit and a 23-bit mantissa, as
// headers carry it. Targets are held as arbitrary-precision signed integers while computed with.
// Pure functions, safe from any thread.
#pragma once

#include <gmpxx.h>

#include <cstdint>

namespace dvnt::consensus {

// Decodes bits: mantissa M = bits & 0x007fffff, exponent E = bits >> 24, value M * 256^(E-3)
// (for E < 3 the mantissa is shifted right, dropping its low bytes). With the sign bit 0x00800000
// set a non-zero value is negative; a zero value stays zero. Any exponent is accepted, so the
// result may far exceed 256 bits.
mpz_class CompactToBig(uint32_t bits);

// Encodes target in the shortest compact form: zero gives 0; otherwise the exponent is the
// magnitude's length in bytes and the mantissa its top three bytes, moved one byte down (and the
// exponent up) when the top mantissa bit would read as the sign. A negative target sets the sign
// bit. Precision below the top three bytes is lost.
uint32_t BigToCompact(const mpz_class& target);

}  // namespace dvnt::consensus
