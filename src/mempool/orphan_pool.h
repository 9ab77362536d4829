// The orphan pool: relayed transactions whose fee cannot be computed yet because an output they
// spend is neither confirmed nor pooled, kept so that they can be retried when a parent arrives.
// A bounded in-memory set indexed by transaction id and by parent transaction id. Orphans have no
// expiry: they leave by release or by eviction when the pool is full.
//
// Used by peer admission only, but safe from any thread: one mutex is held for the whole of each
// operation. Transactions handed out are shared and read-only for every holder.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mempool/keyed_hash.h"
#include "primitives/transaction.h"
#include "util/bytes.h"

namespace dvnt::mempool {

class OrphanPool {
 public:
  // The number of orphans the node keeps.
  static constexpr size_t kDefaultCapacity = 100;
  // The largest orphan kept, in weight units: a tenth of a block's maximum weight. With the count
  // bound it caps what peers can make the pool hold (about 40 MB at the default capacity).
  static constexpr size_t kDefaultMaxTxWeight = 400'000;

  // An empty pool keeping at most cap orphans (at least one) of at most maxTxWeight each.
  explicit OrphanPool(size_t cap = kDefaultCapacity, size_t maxTxWeight = kDefaultMaxTxWeight);
  OrphanPool(const OrphanPool&) = delete;
  OrphanPool& operator=(const OrphanPool&) = delete;

  // Keeps tx as an orphan, listed under the txid of every input's previous outpoint (all its
  // parents, missing or not). Ignored when tx is null, already held, or heavier than the largest
  // orphan kept. When cap orphans are held, exactly one of them, an arbitrary one, is evicted
  // first; an orphan already held evicts nothing.
  void Add(primitives::TxRef tx);

  // Removes and returns every orphan that spends an output of parent, each once, in no particular
  // order; they also leave the lists of their other parents. Empty when no orphan spends it.
  std::vector<primitives::TxRef> Release(const dvnt::Hash& parent);

  // The number of orphans held.
  size_t Count() const;

 private:
  // Removes one orphan, if held, from txs_ and from every byPar_ set, deleting sets left empty.
  // Needs the lock.
  void removeLocked(const dvnt::Hash& txid);

  const size_t cap_;
  const size_t maxTxWeight_;
  mutable std::mutex mu_;
  std::unordered_map<dvnt::Hash, primitives::TxRef, TxIDHasher> txs_;
  // Parent txid -> the orphans that spend an output of it; never an empty set.
  std::unordered_map<dvnt::Hash, std::unordered_set<dvnt::Hash, TxIDHasher>, TxIDHasher> byPar_;
};

}  // namespace dvnt::mempool
