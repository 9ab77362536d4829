#include "chain/block_filter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "crypto/hash.h"
#include "crypto/siphash.h"
#include "util/compact_size.h"

namespace dvnt::chain {

void bitWriter::writeBits(uint64_t value, unsigned count) {
  while (count > 0) {
    if (used_ == 0) buf_.push_back(0);
    const unsigned room = 8 - used_;
    const unsigned take = std::min(room, count);
    const auto chunk = static_cast<uint8_t>((value >> (count - take)) & ((1u << take) - 1));
    buf_.back() |= static_cast<uint8_t>(chunk << (room - take));
    used_ = (used_ + take) % 8;
    count -= take;
  }
}

void encodeGolombRice(bitWriter& w, uint64_t x) {
  for (uint64_t q = x >> kFilterP; q > 0;) {
    const unsigned ones = q < 64 ? static_cast<unsigned>(q) : 64;
    w.writeBits(~uint64_t{0}, ones);
    q -= ones;
  }
  w.writeBit(false);
  w.writeBits(x, kFilterP);
}

namespace {

// A candidate item: a view of a script held by the block or the caller, with its SipHash. The
// keyed hash doubles as the set's bucket hash, so every script is hashed once and the bucket
// layout is not predictable before the block hash is fixed.
struct filterItem {
  ByteView Script;
  uint64_t Sip = 0;
};

struct filterItemHash {
  size_t operator()(const filterItem& item) const noexcept { return item.Sip; }
};

struct filterItemEq {
  bool operator()(const filterItem& a, const filterItem& b) const noexcept {
    return a.Script.size() == b.Script.size() &&
           std::memcmp(a.Script.data(), b.Script.data(), a.Script.size()) == 0;
  }
};

}  // namespace

dvnt::Bytes BuildBlockFilter(const primitives::Block& block,
                             std::span<const dvnt::Bytes> spentScripts) {
  size_t candidates = spentScripts.size();
  for (const auto& tx : block.Txs) candidates += tx->Outputs.size();
  if (candidates == 0) return dvnt::Bytes{0x00};

  const dvnt::Hash blockHash = block.Header.Hash();
  const uint64_t k0 = ReadLE<uint64_t>(blockHash.data());
  const uint64_t k1 = ReadLE<uint64_t>(blockHash.data() + 8);

  std::unordered_set<filterItem, filterItemHash, filterItemEq> seen;
  seen.reserve(candidates);
  std::vector<uint64_t> values;  // the SipHash of each distinct item, later its mapped value
  values.reserve(candidates);
  auto take = [&](ByteView script) {
    if (script.empty()) return;
    const uint64_t sip = crypto::siphash24(k0, k1, script);
    if (seen.insert(filterItem{script, sip}).second) values.push_back(sip);
  };
  for (const auto& tx : block.Txs) {
    for (const auto& out : tx->Outputs) take(out.ScriptPubKey);
  }
  for (const auto& script : spentScripts) take(script);

  const uint64_t n = values.size();
  if (n == 0) return dvnt::Bytes{0x00};

  // The range comes from n, the number of distinct scripts, even if their values collide below.
  const uint64_t range = n * kFilterM;
  for (uint64_t& v : values) v = mulShift64(v, range);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  const uint64_t count = values.size();

  // Each code takes P + 1 bits plus its quotient, and the quotients add up to at most
  // (largest value) >> P, which is below range >> P: reserve that bound once.
  const uint64_t maxBits = count * (kFilterP + 1) + (range >> kFilterP);
  dvnt::Bytes out;
  out.reserve(util::CompactSizeLen(count) + (maxBits + 7) / 8);
  util::AppendCompactSize(out, count);

  bitWriter w(std::move(out));
  uint64_t prev = 0;
  for (uint64_t v : values) {
    encodeGolombRice(w, v - prev);
    prev = v;
  }
  return std::move(w).Bytes();
}

dvnt::Hash FilterHash(ByteView filter) { return crypto::SHA256(filter); }

dvnt::Hash FilterHeader(const dvnt::Hash& filterHash, const dvnt::Hash& prevHeader) {
  std::array<uint8_t, 64> buf;
  std::memcpy(buf.data(), filterHash.data(), 32);
  std::memcpy(buf.data() + 32, prevHeader.data(), 32);
  return crypto::SHA256(buf);
}

}  // namespace dvnt::chain
