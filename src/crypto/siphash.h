// SipHash-2-4 with a 64-bit result: the keyed hash of block filter items and of the hash tables
// that hold peer-chosen keys. Pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace dvnt::crypto {

// SipHash-2-4 (two compression rounds per 8-byte word, four finalisation rounds) of data under the
// 128-bit key whose bytes 0-7 read little-endian are k0 and bytes 8-15 are k1. The result is the
// 64-bit value; its little-endian bytes are what the published test vectors list.
uint64_t siphash24(uint64_t k0, uint64_t k1, ByteView data);

}  // namespace dvnt::crypto
