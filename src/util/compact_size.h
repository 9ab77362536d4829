// CompactSize: the variable-length unsigned integer used for every count and length inside the
// consensus encodings (1, 3, 5 or 9 bytes, little-endian after a 0xFD/0xFE/0xFF marker).
#pragma once

#include <cstdint>
#include <utility>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::util {

// Number of bytes of the shortest encoding of n.
constexpr size_t CompactSizeLen(uint64_t n) {
  return n < 0xFD ? 1 : n <= 0xFFFF ? 3 : n <= 0xFFFFFFFF ? 5 : 9;
}

// Appends the shortest encoding of n.
void AppendCompactSize(Bytes& out, uint64_t n);

// The value and the number of bytes it used. Non-shortest forms are accepted. Empty data, or data
// shorter than its first byte announces, fails with "invalid varint encoding".
Result<std::pair<uint64_t, size_t>> DecodeCompactSize(ByteView data);

}  // namespace dvnt::util
