/*
 * Installs a hook that clears connected blocks from the pool, then offers it the disconnected
 * blocks' transactions again, with fees computed from confirmed outputs.
 */
#include "mempool/follow_chain.h"

#include <optional>

#include "chain/validation.h"

namespace dvnt::mempool {

namespace {

// The fee of a transaction whose inputs are all confirmed outputs, or nothing.
std::optional<int64_t> FeeOf(const primitives::Transaction& tx, const chain::UTXOLookup& utxos) {
  __extension__ using Wide = __int128;
  Wide in = 0, out = 0;
  for (const auto& input : tx.Inputs) {
    auto utxo = utxos.Get(input.PreviousOutput);
    if (!utxo) return std::nullopt;
    in += utxo->Value;
  }
  for (const auto& output : tx.Outputs) out += output.Value;
  // The wide sums make this check exact: a negative fee or one past int64_t yields nothing, and
  // the transaction is skipped.
  if (in < out || in - out > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(in - out);
}

}  // namespace

void FollowChain(chain::Blockchain& chain, TxPool& pool) {
  chain.SetConnectHook([&chain, &pool](std::span<const primitives::Block> disconnected,
                                       std::span<const primitives::Block> connected) {
    // Removal comes first, so pooled spends the new blocks settled cannot count as conflicts when
    // Add runs below.
    for (const auto& block : connected) pool.RemoveBlock(block);
    if (disconnected.empty() || connected.empty()) return;
    const uint64_t next = connected.back().Header.Height + 1;
    const chain::UTXOLookup& utxos = chain.utxoSet();
    for (auto block = disconnected.rbegin(); block != disconnected.rend(); ++block) {
      for (const auto& tx : block->Txs) {
        if (tx->IsCoinbase()) continue;
        if (!chain::ValidateTxForPool(*tx, utxos, next, chain.params())) continue;
        // A refused Add, say for a duplicate or a full pool, drops just this transaction.
        if (auto fee = FeeOf(*tx, utxos)) (void)pool.Add(tx, *fee);
      }
    }
  });
}

}  // namespace dvnt::mempool
