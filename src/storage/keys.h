// The store's complete key layout. Every writer and reader of chain state builds its keys here so
// that they agree byte for byte. Hashes are raw bytes; heights are 8-byte and output indexes 4-byte
// big-endian, so ascending key order is ascending height or index order.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/bytes.h"

namespace dvnt::storage::keys {

inline constexpr std::string_view kTip = "tip";                 // -> best block hash
inline constexpr std::string_view kBlockPrefix = "b/";          // + hash -> 96-byte header
inline constexpr std::string_view kBlockTxsPrefix = "bx/";      // + hash -> transaction list
inline constexpr std::string_view kHeightPrefix = "h/";         // + height -> main-chain hash
inline constexpr std::string_view kTxPrefix = "tx/";            // + txid -> hash of its block
inline constexpr std::string_view kFilterPrefix = "cf/";        // + hash -> compact filter
inline constexpr std::string_view kFilterHeaderPrefix = "ch/";  // + hash -> filter header
inline constexpr std::string_view kChainWorkPrefix = "cw/";     // + hash -> cumulative work
inline constexpr std::string_view kUTXOPrefix = "u/";           // + txid + "/" + index -> UTXO
inline constexpr std::string_view kUndoPrefix = "bu/";          // + hash -> undo data
inline constexpr std::string_view kAddrIndexPrefix = "ai/";     // + addr hash + height + txid
// The block whose UTXO set the "u/" entries hold: they are written in large batches, so they may
// stand behind the tip (or on a branch the chain has left since).
inline constexpr std::string_view kUTXOTip = "utxotip";  // -> block hash
// Undo data of a block that left the main chain, to be deleted with the next write of the "u/"
// entries: until then, the entries may still need it to reach the main chain.
inline constexpr std::string_view kUndoRemovalPrefix = "ur/";  // + hash -> empty

Bytes Tip();
Bytes Block(const Hash& hash);
Bytes BlockTxs(const Hash& hash);
Bytes Height(uint64_t height);
Bytes Tx(const Hash& txid);
Bytes Filter(const Hash& hash);
Bytes FilterHeader(const Hash& hash);
Bytes ChainWork(const Hash& hash);
Bytes UTXO(const Hash& txid, uint32_t index);
Bytes Undo(const Hash& hash);
Bytes UTXOTip();
Bytes UndoRemoval(const Hash& hash);
// "ai/" + 20-byte address hash + 8-byte big-endian height + txid; the value is empty.
Bytes AddrIndex(const Hash20& addr, uint64_t height, const Hash& txid);
// The scan prefix of one address's entries: "ai/" + address hash.
Bytes AddrIndexPrefix(const Hash20& addr);

}  // namespace dvnt::storage::keys
