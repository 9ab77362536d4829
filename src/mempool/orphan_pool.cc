#include "mempool/orphan_pool.h"

#include <algorithm>
#include <utility>

namespace dvnt::mempool {

using primitives::TxRef;

OrphanPool::OrphanPool(size_t cap, size_t maxTxWeight)
    : cap_(std::max<size_t>(cap, 1)), maxTxWeight_(maxTxWeight) {}

void OrphanPool::Add(TxRef tx) {
  if (!tx || tx->Weight() > maxTxWeight_) return;
  const dvnt::Hash txid = tx->TxID();
  std::lock_guard lock(mu_);
  if (txs_.contains(txid)) return;
  // Any one: the table's order follows the keyed hash, which peers cannot predict.
  if (txs_.size() >= cap_) removeLocked(txs_.begin()->first);
  for (const auto& in : tx->Inputs) byPar_[in.PreviousOutput.TxID].insert(txid);
  txs_.emplace(txid, std::move(tx));
}

std::vector<TxRef> OrphanPool::Release(const dvnt::Hash& parent) {
  std::lock_guard lock(mu_);
  std::vector<TxRef> released;
  auto it = byPar_.find(parent);
  if (it == byPar_.end()) return released;
  // A copy: removing the orphans deletes the set itself.
  const std::vector<dvnt::Hash> children(it->second.begin(), it->second.end());
  for (const auto& id : children) {
    auto orphan = txs_.find(id);
    if (orphan == txs_.end()) continue;
    released.push_back(orphan->second);
    removeLocked(id);
  }
  return released;
}

size_t OrphanPool::Count() const {
  std::lock_guard lock(mu_);
  return txs_.size();
}

void OrphanPool::removeLocked(const dvnt::Hash& txid) {
  auto it = txs_.find(txid);
  if (it == txs_.end()) return;
  for (const auto& in : it->second->Inputs) {
    auto set = byPar_.find(in.PreviousOutput.TxID);
    if (set == byPar_.end()) continue;
    set->second.erase(txid);
    if (set->second.empty()) byPar_.erase(set);
  }
  txs_.erase(it);
}

}  // namespace dvnt::mempool
