#include "mempool/orphan_pool.h"

#include <algorithm>
#include <array>
#include <utility>

#include "crypto/random.h"
#include "util/memory_usage.h"

namespace dvnt::mempool {

using primitives::TxRef;

namespace {

uint64_t SystemSeed() {
  std::array<uint8_t, 8> bytes{};
  (void)crypto::RandomBytes(bytes);  // without it the choice is weaker, never wrong
  return ReadLE<uint64_t>(bytes.data());
}

// A node of a hash table of value_type: the next pointer, the value and the cached hash, plus the
// table's bucket pointer (the tables keep about one bucket per element).
template <typename Value>
constexpr size_t HashNodeSize() {
  return util::HeapBlockSize(sizeof(void*) + sizeof(Value) + sizeof(size_t)) + sizeof(void*);
}

}  // namespace

OrphanPool::OrphanPool(size_t cap, size_t maxTxWeight, uint64_t maxBytes,
                       std::optional<uint64_t> seed)
    : cap_(std::max<size_t>(cap, 1)),
      maxTxWeight_(maxTxWeight),
      maxBytes_(maxBytes),
      rng_(seed.value_or(SystemSeed())) {}

uint64_t OrphanPool::EntryMemoryUsage(const primitives::Transaction& tx) {
  using ParentSet = std::unordered_set<dvnt::Hash, primitives::TxIDHasher>;
  // Per input, as if each had a parent of its own: its parent list with one member.
  const size_t perInput = HashNodeSize<std::pair<const dvnt::Hash, ParentSet>>() +
                          HashNodeSize<dvnt::Hash>() + sizeof(void*);
  return tx.MemoryUsage() + HashNodeSize<std::pair<const dvnt::Hash, orphan>>() +
         sizeof(dvnt::Hash) + tx.Inputs.size() * perInput;
}

void OrphanPool::Add(TxRef tx) {
  if (!tx || tx->Weight() > maxTxWeight_) return;
  const uint64_t memory = EntryMemoryUsage(*tx);
  if (memory > maxBytes_) return;
  const dvnt::Hash txid = tx->TxID();
  std::lock_guard lock(mu_);
  if (txs_.contains(txid)) return;
  while (!ids_.empty() && (ids_.size() >= cap_ || memory_ + memory > maxBytes_)) {
    std::uniform_int_distribution<size_t> pick(0, ids_.size() - 1);
    removeLocked(ids_[pick(rng_)]);
  }
  for (const auto& in : tx->Inputs) byPar_[in.PreviousOutput.TxID].insert(txid);
  txs_.emplace(txid, orphan{std::move(tx), memory, ids_.size()});
  ids_.push_back(txid);
  memory_ += memory;
}

std::vector<TxRef> OrphanPool::Release(const dvnt::Hash& parent) {
  std::lock_guard lock(mu_);
  std::vector<TxRef> released;
  auto it = byPar_.find(parent);
  if (it == byPar_.end()) return released;
  // A copy: removing the orphans deletes the set itself.
  const std::vector<dvnt::Hash> children(it->second.begin(), it->second.end());
  for (const auto& id : children) {
    auto found = txs_.find(id);
    if (found == txs_.end()) continue;
    released.push_back(found->second.tx);
    removeLocked(id);
  }
  return released;
}

bool OrphanPool::Has(const dvnt::Hash& txid) const {
  std::lock_guard lock(mu_);
  return txs_.contains(txid);
}

size_t OrphanPool::Count() const {
  std::lock_guard lock(mu_);
  return txs_.size();
}

uint64_t OrphanPool::MemoryUsage() const {
  std::lock_guard lock(mu_);
  return memory_;
}

void OrphanPool::removeLocked(const dvnt::Hash& txid) {
  auto it = txs_.find(txid);
  if (it == txs_.end()) return;
  for (const auto& in : it->second.tx->Inputs) {
    auto set = byPar_.find(in.PreviousOutput.TxID);
    if (set == byPar_.end()) continue;
    set->second.erase(txid);
    if (set->second.empty()) byPar_.erase(set);
  }
  // The last id takes the freed slot.
  const size_t slot = it->second.slot;
  if (slot + 1 != ids_.size()) {
    ids_[slot] = ids_.back();
    txs_.at(ids_[slot]).slot = slot;
  }
  ids_.pop_back();
  memory_ -= it->second.memory;
  txs_.erase(it);
}

}  // namespace dvnt::mempool
