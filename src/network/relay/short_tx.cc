/*
 * Encodes and decodes the short id messages, turns a short id into a hash-shaped key, and keeps a
 * bounded index from short id to txid. The message and key functions hold no state; the index
 * guards its map and its queue with one mutex.
 */
#include "network/relay/short_tx.h"

#include <algorithm>

#include "network/transport/payload_reader.h"
#include "primitives/varint.h"

namespace dvnt::network {

Bytes SendInvShortMsg::Encode() const {
  Bytes out;
  AppendLE(out, Version);
  return out;
}

Result<SendInvShortMsg> DecodeSendInvShortMsg(ByteView payload) {
  if (payload.size() != 8) return Failf("sendinvshort msg must be 8 bytes");
  return SendInvShortMsg{ReadLE<uint64_t>(payload.data())};
}

Bytes ShortTxIdsMsg::Encode() const {
  Bytes out;
  // A CompactSize takes at most nine bytes, so the buffer does not grow while encoding.
  out.reserve(9 + Ids.size() * kShortTxIdSize);
  primitives::encodeVarInt(out, Ids.size());
  for (uint64_t id : Ids) AppendLE(out, id);
  return out;
}

Result<ShortTxIdsMsg> DecodeShortTxIdsMsg(ByteView payload) {
  Reader r(payload);
  auto count = r.VarInt();
  if (!count) return Fail(count.error());
  // Dividing the bytes left cannot overflow as multiplying the count could: 20 bytes hold 2 ids,
  // so a count of 3 is refused before reserve.
  if (*count > r.Remaining() / kShortTxIdSize) return Failf("short ids msg truncated");
  ShortTxIdsMsg m;
  m.Ids.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) m.Ids.push_back(r.LE<uint64_t>());
  return m;
}

Hash ShortTxKey(uint64_t id) {
  Hash key;
  key.fill(0xFF);
  // Low byte first, as ShortTxKeyId reads it back: 0x0102 becomes 02 01 and six zero bytes.
  for (size_t i = 0; i < kShortTxIdSize; ++i) key[i] = static_cast<uint8_t>(id >> (8 * i));
  return key;
}

bool IsShortTxKey(const Hash& hash) {
  return std::all_of(hash.begin() + kShortTxIdSize, hash.end(),
                     [](uint8_t b) { return b == 0xFF; });
}

void ShortTxIndex::Add(const Hash& txid) {
  if (capacity_ == 0) return;
  const uint64_t id = ShortTxId(txid);
  std::lock_guard lock(mu_);
  auto [it, added] = byId_.try_emplace(id, Entry{txid});
  if (!added) {
    // The mark stays until the id is evicted. Adding the same txid again changes nothing, not even
    // its age.
    if (it->second.txid != txid) it->second.ambiguous = true;
    return;
  }
  // order_ holds each key of byId_ once, oldest first, so both shrink together.
  order_.push_back(id);
  if (order_.size() > capacity_) {
    byId_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<Hash> ShortTxIndex::Find(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end() || it->second.ambiguous) return std::nullopt;
  return it->second.txid;
}

bool ShortTxIndex::Ambiguous(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = byId_.find(id);
  return it != byId_.end() && it->second.ambiguous;
}

}  // namespace dvnt::network
