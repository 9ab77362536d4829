// CompactSize under the names the encoders and the wire code use. The encoding itself lives in
// util/compact_size.h; these are thin aliases so that every layer writes and reads the same bytes.
#pragma once

#include <cstdint>
#include <utility>

#include "util/bytes.h"
#include "util/compact_size.h"
#include "util/error.h"

namespace dvnt::primitives {

// Number of bytes of the shortest CompactSize encoding of n (1, 3, 5 or 9).
constexpr size_t VarIntLen(uint64_t n) { return util::CompactSizeLen(n); }

// Appends the shortest CompactSize encoding of n to out.
inline void encodeVarInt(Bytes& out, uint64_t n) { util::AppendCompactSize(out, n); }

// The shortest CompactSize encoding of n as a new byte string.
inline Bytes EncodeVarIntPub(uint64_t n) {
  Bytes out;
  out.reserve(VarIntLen(n));
  encodeVarInt(out, n);
  return out;
}

// Reads a CompactSize from the front of data: (value, bytes used). Non-shortest forms are
// accepted. Empty data, or data shorter than its first byte announces, fails with
// "invalid varint encoding".
inline Result<std::pair<uint64_t, size_t>> DecodeVarInt(ByteView data) {
  return util::DecodeCompactSize(data);
}

}  // namespace dvnt::primitives
