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

void indexBlockTransactions(storage::Batch& batch, const primitives::Block& block,
                            const Hash& blockHash) {
  for (const auto& tx : block.Txs) batch.Put(storage::keys::Tx(tx->TxID()), blockHash);
}

void indexBlockAddresses(storage::Batch& batch, const primitives::Block& block) {
  for (const auto& tx : block.Txs) {
    Hash txid = tx->TxID();
    for (const auto& out : tx->Outputs) {
      if (auto addr = AddressHashOfScript(out.ScriptPubKey)) {
        batch.Put(storage::keys::AddrIndex(*addr, block.Header.Height, txid), {});
      }
    }
  }
}

}  // namespace dvnt::chain
