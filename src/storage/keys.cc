/*
 * Every key starts in WithPrefix, which joins a text prefix and raw bytes; functions with further
 * parts then append them in the space it reserved.
 */
#include "storage/keys.h"

namespace dvnt::storage::keys {
namespace {

// extra only enlarges the reservation for what the caller appends next; it adds no bytes to the
// key.
Bytes WithPrefix(std::string_view prefix, ByteView rest, size_t extra = 0) {
  Bytes key;
  key.reserve(prefix.size() + rest.size() + extra);
  Append(key, AsBytes(prefix));
  Append(key, rest);
  return key;
}

}  // namespace

Bytes Tip() { return WithPrefix(kTip, {}); }
Bytes Block(const Hash& hash) { return WithPrefix(kBlockPrefix, hash); }
Bytes BlockTxs(const Hash& hash) { return WithPrefix(kBlockTxsPrefix, hash); }
Bytes Tx(const Hash& txid) { return WithPrefix(kTxPrefix, txid); }
Bytes Filter(const Hash& hash) { return WithPrefix(kFilterPrefix, hash); }
Bytes FilterHeader(const Hash& hash) { return WithPrefix(kFilterHeaderPrefix, hash); }
Bytes ChainWork(const Hash& hash) { return WithPrefix(kChainWorkPrefix, hash); }
Bytes Undo(const Hash& hash) { return WithPrefix(kUndoPrefix, hash); }
Bytes UTXOTip() { return WithPrefix(kUTXOTip, {}); }
Bytes UndoRemoval(const Hash& hash) { return WithPrefix(kUndoRemovalPrefix, hash); }

// Height 258 gives "h/" and the bytes 00 00 00 00 00 00 01 02, which sort after those of height
// 255.
Bytes Height(uint64_t height) {
  Bytes key = WithPrefix(kHeightPrefix, {}, 8);
  AppendBE(key, height);
  return key;
}

Bytes UTXO(const Hash& txid, uint32_t index) {
  // The 5 is the slash and the four index bytes.
  Bytes key = WithPrefix(kUTXOPrefix, txid, 5);
  key.push_back('/');
  AppendBE(key, index);
  return key;
}

Bytes AddrIndex(const Hash20& addr, uint64_t height, const Hash& txid) {
  Bytes key = WithPrefix(kAddrIndexPrefix, addr, 8 + 32);
  AppendBE(key, height);
  Append(key, txid);
  return key;
}

// The address hash has a fixed length, so a scan with this prefix cannot run into another
// address's entries.
Bytes AddrIndexPrefix(const Hash20& addr) { return WithPrefix(kAddrIndexPrefix, addr); }

}  // namespace dvnt::storage::keys
