// Transactions by id through the transaction index: "tx/" + txid names the block, whose
// transaction list holds the transaction.
#include "chain/blockchain.h"
#include "storage/keys.h"
#include "util/hex.h"

namespace dvnt::chain {

using util::ToHex;

// Costs two store reads and the decoding of the block's whole transaction list, however early the
// match stands in it.
Result<Blockchain::TxWithBlock> Blockchain::GetTransactionWithBlockHash(const Hash& txid) const {
  auto entry = db_.Get(storage::keys::Tx(txid));
  if (!entry) return Fail(Error::Wrapf(entry.error(), "txindex lookup {}", ToHex(txid)));
  // ToArray below gets a bare pointer and no length, so the 32 bytes it reads must be known to
  // exist first.
  if (entry->size() != 32) {
    return Failf("corrupt txindex entry for {}: bad block hash length {}", ToHex(txid),
                 entry->size());
  }
  const Hash blockHash = ToArray<32>(entry->data());
  auto data = db_.Get(storage::keys::BlockTxs(blockHash));
  if (!data) return Fail(Error::Wrapf(data.error(), "get block txs for {}", ToHex(blockHash)));
  auto txs = primitives::DeserializeTransactions(*data);
  if (!txs) return Fail(Error::Wrap("deserialize block txs", txs.error()));
  for (auto& tx : *txs) {
    // The list is local and dropped on return, so the match can be moved out of it.
    if (tx->TxID() == txid) return TxWithBlock{std::move(tx), blockHash};
  }
  // Reached also when the block's list is empty.
  return Failf("txindex inconsistency: tx {} not found in block {}", ToHex(txid), ToHex(blockHash));
}

}  // namespace dvnt::chain
