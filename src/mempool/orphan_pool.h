// The orphan pool: relayed transactions whose fee cannot be computed yet because an output they
// spend is neither confirmed nor pooled, kept so that they can be retried when a parent arrives.
// A bounded in-memory set indexed by transaction id and by parent transaction id. Orphans have no
// expiry: they leave by release or by eviction when the pool is full.
//
// Two bounds hold what peers can make it keep: a count of orphans, and the memory they take
// (Transaction::MemoryUsage plus the pool's own index entries), since a peer picks the shape of
// what it sends and a transaction of many empty witness items takes far more memory than its
// weight suggests. When either would be passed, orphans chosen at random leave until the newcomer
// fits: a peer cannot tell which one goes, so it cannot push out a chosen orphan by sending others.
//
// Used by peer admission only, but safe from any thread: one mutex is held for the whole of each
// operation. Transactions handed out are shared and read-only for every holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "primitives/keyed_hash.h"
#include "primitives/transaction.h"
#include "util/bytes.h"

namespace dvnt::mempool {

class OrphanPool {
 public:
  // The number of orphans the node keeps.
  static constexpr size_t kDefaultCapacity = 100;
  // The largest orphan kept, in weight units: a tenth of a block's maximum weight, the pool's own
  // limit.
  static constexpr size_t kDefaultMaxTxWeight = 400'000;
  // The memory all orphans may take together: 20 MB. Enough for the default count of ordinary
  // transactions many times over, and for a dozen or so of the largest; orphans are a convenience
  // for transactions that arrive before their parents, not a store.
  static constexpr uint64_t kDefaultMaxBytes = 20'000'000;

  // An empty pool keeping at most cap orphans (at least one) of at most maxTxWeight each, taking
  // at most maxBytes of memory in all (MemoryUsage). seed, when given, makes the choice of the
  // orphans evicted repeatable (for tests); otherwise it is seeded from the system's randomness.
  explicit OrphanPool(size_t cap = kDefaultCapacity, size_t maxTxWeight = kDefaultMaxTxWeight,
                      uint64_t maxBytes = kDefaultMaxBytes, std::optional<uint64_t> seed = {});
  OrphanPool(const OrphanPool&) = delete;
  OrphanPool& operator=(const OrphanPool&) = delete;

  // Keeps tx as an orphan, listed under the txid of every input's previous outpoint (all its
  // parents, missing or not). Ignored when tx is null, already held, heavier than the largest
  // orphan kept, or larger in memory than maxBytes alone. Otherwise, while cap orphans are held or
  // tx would take the pool past maxBytes, an orphan chosen uniformly at random is evicted; an
  // orphan already held evicts nothing.
  void Add(primitives::TxRef tx);

  // Removes and returns every orphan that spends an output of parent, each once, in no particular
  // order; they also leave the lists of their other parents. Empty when no orphan spends it.
  std::vector<primitives::TxRef> Release(const dvnt::Hash& parent);

  // The number of orphans held.
  size_t Count() const;
  // Whether the orphan with this txid is held.
  bool Has(const dvnt::Hash& txid) const;
  // The memory the held orphans take, as EntryMemoryUsage counts it.
  uint64_t MemoryUsage() const;

  // The memory one orphan takes: the transaction (Transaction::MemoryUsage) and its entries in
  // the pool's indexes, counting one parent list per input.
  static uint64_t EntryMemoryUsage(const primitives::Transaction& tx);

 private:
  struct orphan {
    primitives::TxRef tx;
    uint64_t memory = 0;  // EntryMemoryUsage(*tx)
    size_t slot = 0;      // its place in ids_
  };

  // Removes one orphan, if held, from txs_, ids_ and every byPar_ set, deleting sets left empty.
  // Needs the lock.
  void removeLocked(const dvnt::Hash& txid);

  const size_t cap_;
  const size_t maxTxWeight_;
  const uint64_t maxBytes_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  std::unordered_map<dvnt::Hash, orphan, primitives::TxIDHasher> txs_;
  // The held txids in no order, so that a random one is found in constant time.
  std::vector<dvnt::Hash> ids_;
  // Parent txid -> the orphans that spend an output of it; never an empty set.
  std::unordered_map<dvnt::Hash, std::unordered_set<dvnt::Hash, primitives::TxIDHasher>,
                     primitives::TxIDHasher>
      byPar_;
  uint64_t memory_ = 0;
};

}  // namespace dvnt::mempool
