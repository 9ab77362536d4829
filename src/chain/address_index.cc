/*
 * Turns the outputs of a block into puts on the caller's batch, so the entries reach the store
 * together with whatever else that batch holds.
 */
#include "chain/address_index.h"

#include "crypto/hash.h"
#include "primitives/script.h"
#include "storage/keys.h"

namespace dvnt::chain {

std::optional<Hash20> AddressHashOfScript(ByteView script) {
  if (auto h = primitives::ExtractP2PKHHash(script)) return h;
  if (auto h = primitives::ExtractP2WPKHHash(script)) return h;
  if (auto key = primitives::ExtractP2TRKey(script)) return crypto::Hash160(*key);
  return std::nullopt;
}

void indexBlockTransactions(storage::Batch& batch, std::span<const Hash> txids,
                            const Hash& blockHash) {
  for (const Hash& txid : txids) batch.Put(storage::keys::Tx(txid), blockHash);
}

void indexBlockAddresses(storage::Batch& batch, const primitives::Block& block,
                         std::span<const Hash> txids) {
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    // Block and txids are walked with one index, so txids needs an entry for every transaction, in
    // the same order.
    const Hash& txid = txids[i];
    for (const auto& out : block.Txs[i]->Outputs) {
      if (auto addr = AddressHashOfScript(out.ScriptPubKey)) {
        // Two outputs of one transaction to the same address build the same key, so its history
        // holds that transaction once.
        batch.Put(storage::keys::AddrIndex(*addr, block.Header.Height, txid), {});
      }
    }
  }
}

}  // namespace dvnt::chain
