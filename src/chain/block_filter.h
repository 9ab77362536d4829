// Compact block filters: a Golomb-Rice coded set of the output scripts a block creates and the
// scripts of the outputs it spends, keyed by the block hash, and the filter header chain over them.
// Everything here is pure and stateless, safe from any thread; the chain builds a filter for each
// block it connects while holding its write lock.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "primitives/block.h"
#include "util/bytes.h"

namespace dvnt::chain {

// Golomb-Rice parameter: the number of low bits of each difference written verbatim.
inline constexpr unsigned kFilterP = 19;
// Range factor per item: hashed items are spread over [0, n * kFilterM).
inline constexpr uint64_t kFilterM = 784931;

namespace detail {
__extension__ typedef unsigned __int128 uint128;
}  // namespace detail

// A 128-bit product as its high and low 64-bit halves.
struct mulResult {
  uint64_t Hi = 0;
  uint64_t Lo = 0;
};

// The full 64 x 64 -> 128-bit product of a and b.
inline constexpr mulResult mulU64(uint64_t a, uint64_t b) {
  const detail::uint128 p = static_cast<detail::uint128>(a) * b;
  return {static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
}

// The high half of a * b: maps a uniform 64-bit hash a onto [0, b) without a division.
inline constexpr uint64_t mulShift64(uint64_t a, uint64_t b) { return mulU64(a, b).Hi; }

// Appends bits most significant first. A new zero byte is added whenever a bit lands on a byte
// boundary, so the last byte is always padded with zero bits. Bytes already in the buffer it is
// given stay untouched and the first bit starts a fresh byte.
class bitWriter {
 public:
  bitWriter() = default;
  explicit bitWriter(dvnt::Bytes prefix) : buf_(std::move(prefix)) {}

  void writeBit(bool bit) { writeBits(bit ? 1 : 0, 1); }
  // Writes the low count bits of value (count at most 64), the most significant of them first.
  void writeBits(uint64_t value, unsigned count);

  // The bytes written so far, the last one zero padded.
  const dvnt::Bytes& Bytes() const& { return buf_; }
  dvnt::Bytes Bytes() && { return std::move(buf_); }

 private:
  dvnt::Bytes buf_;
  unsigned used_ = 0;  // bits taken in the last byte; 0 means the next bit starts a new byte
};

// Appends the Golomb-Rice code of x with parameter kFilterP: x >> 19 one-bits, a zero bit, then
// the low 19 bits of x, most significant first.
void encodeGolombRice(bitWriter& w, uint64_t x);

// The block's filter. Items are every non-empty output script of every transaction (coinbase and
// OP_RETURN scripts included), then every non-empty spent script, each distinct byte string taken
// once; n is their count. Each item is hashed with SipHash-2-4 under the first 16 bytes of the
// block hash and mapped onto [0, n * kFilterM); the values are sorted and repeated values kept
// once. The result is the count N of distinct values as a CompactSize, followed by the Golomb-Rice
// codes of the differences between consecutive values (the first from 0). A block without items
// gives the single byte 0x00. Note that N < n when two items collide, while the range used n.
// Every transaction reference in the block must be non-null.
dvnt::Bytes BuildBlockFilter(const primitives::Block& block,
                             std::span<const dvnt::Bytes> spentScripts);

// Single SHA-256 of the filter bytes.
dvnt::Hash FilterHash(ByteView filter);

// Single SHA-256 of filterHash followed by prevHeader: the filter header chaining this block's
// filter to its parent's header (32 zero bytes before the first block).
dvnt::Hash FilterHeader(const dvnt::Hash& filterHash, const dvnt::Hash& prevHeader);

}  // namespace dvnt::chain
