/*
 * Turns the compact relay messages into bytes and back, and splits a block into short ids and
 * transactions sent in full. The decoders check each announced count against a fixed limit and
 * against the bytes that arrived before reserving memory for it, and stop at the first error.
 * Short ids are keyed by the block header and the message's salt, so a receiver can derive the
 * same key from the message alone.
 */
#include "network/relay/compact_block.h"

#include <algorithm>
#include <array>

#include "crypto/hash.h"
#include "crypto/siphash.h"
#include "network/transport/payload_reader.h"
#include "primitives/varint.h"

namespace dvnt::network {
namespace {

// Keeps just the low bytes that Encode writes, so a computed id compares equal to a decoded one.
// kShortIdSize must stay below 8, since a shift by 64 bits is undefined.
constexpr uint64_t kShortIdMask = (uint64_t{1} << (8 * kShortIdSize)) - 1;

// Differentially encoded ascending indexes, as cmpctblock and getblocktxn carry them.
void appendIndex(Bytes& out, uint32_t index, int64_t& previous) {
  // Writes the gap since the previous index. With previous starting at -1, the indexes 0, 3, 4 are
  // written as 0, 2, 0. They must be strictly ascending: a repeated one would give -1, which turns
  // into a huge unsigned value.
  primitives::encodeVarInt(out, static_cast<uint64_t>(index - previous - 1));
  previous = index;
}

// The next index of a differential list: the error named after the message when the difference
// is unreadable or leads past limit.
Result<uint32_t> readIndex(Reader& r, int64_t& previous, uint64_t limit, std::string_view what) {
  auto diff = r.VarInt();
  if (!diff) return Failf("{} msg truncated", what);
  // Tested before the addition so that a huge difference cannot wrap the sum round to a small,
  // valid-looking index.
  if (*diff >= limit) return Failf("{} index out of range", what);
  const uint64_t index = static_cast<uint64_t>(previous + 1) + *diff;
  if (index >= limit) return Failf("{} index out of range", what);
  previous = static_cast<int64_t>(index);
  return static_cast<uint32_t>(index);
}

Result<primitives::TxRef> readTx(Reader& r) {
  auto tx = primitives::DeserializeTx(r.Rest());
  if (!tx) return Fail(tx.error());
  // Only parsing tells how long a transaction is, so the reader moves on by what was consumed and
  // the next read starts right behind it.
  r.Skip(tx->Consumed);
  return std::make_shared<const primitives::Transaction>(std::move(tx->Tx));
}

}  // namespace

Bytes SendCmpctMsg::Encode() const {
  Bytes out;
  out.push_back(Push ? 1 : 0);
  AppendLE(out, Version);
  return out;
}

Result<SendCmpctMsg> DecodeSendCmpctMsg(ByteView payload) {
  // One byte of mode and eight of little-endian version; the exact size makes both reads below
  // stay inside the payload.
  if (payload.size() != 9) return Failf("sendcmpct msg must be 9 bytes");
  if (payload[0] > 1) return Failf("sendcmpct mode {} is neither 0 nor 1", payload[0]);
  return SendCmpctMsg{payload[0] == 1, ReadLE<uint64_t>(payload.data() + 1)};
}

Bytes CmpctBlockMsg::Encode() const {
  Bytes out;
  const auto header = Header.Serialize();
  out.insert(out.end(), header.begin(), header.end());
  AppendLE(out, Salt);
  primitives::encodeVarInt(out, ShortIds.size());
  for (uint64_t id : ShortIds) {
    for (size_t i = 0; i < kShortIdSize; ++i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
  }
  primitives::encodeVarInt(out, Prefilled.size());
  int64_t previous = -1;
  for (const PrefilledTx& p : Prefilled) {
    appendIndex(out, p.Index, previous);
    p.Tx->SerializeTo(out);
  }
  return out;
}

Result<CmpctBlockMsg> DecodeCmpctBlockMsg(ByteView payload) {
  Reader r(payload);
  // Covers the header and the salt together, as the salt is read below without an error branch.
  if (r.Remaining() < primitives::kHeaderSize + 8) return Failf("cmpctblock msg truncated");
  CmpctBlockMsg m;
  auto header = primitives::DeserializeBlockHeader(r.Rest().first(primitives::kHeaderSize));
  if (!header) return Fail(header.error());
  m.Header = *header;
  r.Skip(primitives::kHeaderSize);
  m.Salt = r.LE<uint64_t>();
  auto ids = r.VarInt();
  if (!ids) return Failf("cmpctblock msg truncated");
  if (*ids > kMaxCompactTxs) return Failf("cmpctblock holds too many transactions");
  // Guarantees that the loop below, which reads the ids byte by byte with no check of its own,
  // stays within the payload.
  if (*ids > r.Remaining() / kShortIdSize) return Failf("cmpctblock msg truncated");
  m.ShortIds.reserve(*ids);
  for (uint64_t i = 0; i < *ids; ++i) {
    uint64_t id = 0;
    for (size_t b = 0; b < kShortIdSize; ++b) id |= uint64_t{r.LE<uint8_t>()} << (8 * b);
    m.ShortIds.push_back(id);
  }
  auto prefilled = r.VarInt();
  if (!prefilled) return Failf("cmpctblock msg truncated");
  // The subtraction cannot wrap, because *ids was held to kMaxCompactTxs above.
  if (*prefilled > kMaxCompactTxs - *ids) return Failf("cmpctblock holds too many transactions");
  // The size of the whole block, and so the limit for prefilled positions: 3 short ids and 2
  // prefilled transactions allow the indexes 0 to 4.
  const uint64_t count = *ids + *prefilled;
  if (count == 0) return Failf("cmpctblock has no transaction");
  // Each prefilled transaction takes at least two bytes (an index and more than one byte of
  // transaction), so the list is sized by what arrived.
  if (*prefilled > r.Remaining() / 2) return Failf("cmpctblock msg truncated");
  m.Prefilled.reserve(*prefilled);
  int64_t previous = -1;
  size_t bytes = 0;
  for (uint64_t i = 0; i < *prefilled; ++i) {
    auto index = readIndex(r, previous, count, "cmpctblock");
    if (!index) return Fail(index.error());
    // Taken after the index is read, so that bytes adds up the transactions' own encoding only.
    const size_t before = r.Remaining();
    auto tx = readTx(r);
    if (!tx) return Fail(tx.error());
    bytes += before - r.Remaining();
    if (bytes > kMaxCompactBytes) return Failf("cmpctblock holds too many transactions");
    m.Prefilled.push_back({*index, std::move(*tx)});
  }
  return m;
}

Bytes GetBlockTxnMsg::Encode() const {
  Bytes out;
  Append(out, BlockHash);
  primitives::encodeVarInt(out, Indexes.size());
  int64_t previous = -1;
  for (uint32_t index : Indexes) appendIndex(out, index, previous);
  return out;
}

Result<GetBlockTxnMsg> DecodeGetBlockTxnMsg(ByteView payload) {
  Reader r(payload);
  if (r.Remaining() < 32) return Failf("getblocktxn msg truncated");
  GetBlockTxnMsg m;
  m.BlockHash = r.Hash32();
  auto count = r.VarInt();
  if (!count) return Failf("getblocktxn msg truncated");
  if (*count > kMaxCompactTxs) return Failf("getblocktxn asks for too many transactions");
  // Each index takes at least one byte, so a larger count cannot be complete and the reserve stays
  // within the payload's size.
  if (*count > r.Remaining()) return Failf("getblocktxn msg truncated");
  m.Indexes.reserve(*count);
  int64_t previous = -1;
  for (uint64_t i = 0; i < *count; ++i) {
    // The message does not tell how many transactions the block has, so only the general limit
    // applies here; whoever serves the request must compare the indexes with the block itself.
    auto index = readIndex(r, previous, kMaxCompactTxs, "getblocktxn");
    if (!index) return Fail(index.error());
    m.Indexes.push_back(*index);
  }
  return m;
}

Bytes BlockTxnMsg::Encode() const {
  Bytes out;
  Append(out, BlockHash);
  primitives::encodeVarInt(out, Txs.size());
  for (const auto& tx : Txs) tx->SerializeTo(out);
  return out;
}

Result<BlockTxnMsg> DecodeBlockTxnMsg(ByteView payload) {
  Reader r(payload);
  if (r.Remaining() < 32) return Failf("blocktxn msg truncated");
  BlockTxnMsg m;
  m.BlockHash = r.Hash32();
  auto count = r.VarInt();
  if (!count) return Failf("blocktxn msg truncated");
  if (*count > kMaxCompactTxs) return Failf("blocktxn holds too many transactions");
  if (*count > r.Remaining()) return Failf("blocktxn msg truncated");
  m.Txs.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    // The transactions come without positions; their order is all that ties them to the indexes
    // asked for, so it is kept.
    auto tx = readTx(r);
    if (!tx) return Fail(tx.error());
    m.Txs.push_back(std::move(*tx));
  }
  return m;
}

ShortIdKey::ShortIdKey(const primitives::BlockHeader& header, uint64_t salt) {
  Bytes material;
  const auto encoded = header.Serialize();
  material.insert(material.end(), encoded.begin(), encoded.end());
  AppendLE(material, salt);
  // The first 16 bytes of the digest become the two halves of the siphash key. Another header or
  // salt gives another key, so ids from different messages cannot be compared.
  const Hash key = crypto::SHA3256(material);
  k0_ = ReadLE<uint64_t>(key.data());
  k1_ = ReadLE<uint64_t>(key.data() + 8);
}

uint64_t ShortIdKey::operator()(const dvnt::Hash& wtxid) const {
  return crypto::siphash24(k0_, k1_, wtxid) & kShortIdMask;
}

// Walks the block once with a cursor in prefill, which must be ascending, and needs a wtxid for
// each transaction. With 5 transactions and prefill {0, 3}, positions 0 and 3 go in full and
// ShortIds holds 1, 2 and 4 in that order. Position 0 is sent in full whether listed or not; the
// cursor then passes over a listed 0 or a repeated index, and an index past the end matches
// nothing.
CmpctBlockMsg MakeCompactBlock(const primitives::Block& block, std::span<const dvnt::Hash> wtxids,
                               uint64_t salt, std::span<const uint32_t> prefill) {
  CmpctBlockMsg m;
  m.Header = block.Header;
  m.Salt = salt;
  const ShortIdKey key(block.Header, salt);
  auto next = prefill.begin();
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    while (next != prefill.end() && *next < i) ++next;
    const bool full = i == 0 || (next != prefill.end() && *next == i);
    if (full) {
      m.Prefilled.push_back({static_cast<uint32_t>(i), block.Txs[i]});
    } else {
      m.ShortIds.push_back(key(wtxids[i]));
    }
  }
  return m;
}

}  // namespace dvnt::network
