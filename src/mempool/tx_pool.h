// The transaction pool: the unconfirmed transactions this node has admitted, each with the fee its
// admitting caller computed, indexed by transaction id and by every outpoint a pooled transaction
// spends. A second spender of a pooled outpoint is a replacement attempt, decided by fee rate.
// The pool checks only a transaction's shape and the replacement rule; inputs, scripts, maturity
// and fees are the callers' business. Its total size is bounded: when full, a newcomer pushes out
// the lowest fee rates, or is refused. The bound counts the memory the pooled transactions really
// take (EntryMemoryUsage), not their encoded size: a peer chooses the shape of what it sends, and
// a transaction of many tiny witness items takes several times its size in memory.
//
// One pool per process, shared by the peer server, the RPC server, the miner and the payout
// sweeper; every operation is safe from any thread. Add, RemoveBlock and Remove take the write
// lock for their whole run, so a replacement's evictions and its insertion are atomic to readers;
// every other operation takes the read lock. Transactions handed out are shared with the pool and
// are read-only for every holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "primitives/block.h"
#include "primitives/keyed_hash.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::mempool {

// "the chain moved while the transaction was checked"
extern const Error ErrChainMoved;

// The fee recorded for a pooled transaction.
struct FeeInfo {
  int64_t Fee = 0;      // atoms, as given to Add
  int64_t FeeRate = 0;  // atoms per virtual byte: Fee / vsize, truncated

  bool operator==(const FeeInfo&) const = default;
};

class TxPool {
 public:
  // 300 MB of memory: the --max-mempool default of 300 megabytes.
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{300} * 1'000'000;

  // An empty pool whose entries may take at most maxBytes bytes of memory (EntryMemoryUsage).
  explicit TxPool(uint64_t maxBytes = kDefaultMaxBytes);
  TxPool(const TxPool&) = delete;
  TxPool& operator=(const TxPool&) = delete;

  // Admits tx with the fee its caller computed (atoms). The checks, in order, and their refusals:
  //   tx is null                                   "cannot add nil transaction"
  //   first input spends index 0xFFFFFFFF of the all-zero txid (later inputs are not looked at)
  //                                                "coinbase transactions cannot be added to the
  //                                                 mempool"
  //   no inputs                                    "transaction has no inputs"
  //   no outputs                                   "transaction has no outputs"
  //   fee < 0                                      "fee must be non-negative"
  //   first output i with value <= 0               "transaction output has non-positive value at
  //                                                 index <i>"
  //   txid already pooled                          "transaction already in mempool"
  // Then, if tx spends outpoints that pooled transactions spend (its direct conflicts, each counted
  // once), with F and V the sums of their fees and virtual sizes (descendants add nothing):
  //   feerate * V * 10 < F * 11   "RBF rejected: feerate <feerate> atoms/vB fails 1.1× bump over
  //                                <F / V> atoms/vB"
  //   fee < F + vsize             "RBF rejected: fee <fee> < required <F + vsize> (replaced <F> +
  //                                <vsize> vbytes bandwidth)"
  // Equality passes both. vsize is (weight + 3) / 4, at least 1; feerate is fee / vsize.
  // Then the memory bound: if the pool would exceed maxBytes once the conflicts and their pooled
  // descendants are gone and tx is in, the entries of lowest fee rate (the largest first among
  // equal rates) are evicted with their pooled descendants, one after another, while each has a
  // fee rate strictly below tx's, until tx fits. Ancestors of tx are passed over: their eviction
  // would take tx's own inputs with them. When the next candidate's rate is not below tx's:
  //   "mempool full: feerate <feerate> atoms/vB not above the lowest pooled <rate> atoms/vB"
  // and when no candidate is left (tx is too large, or only its ancestors remain):
  //   "mempool full: no room for <tx's EntryMemoryUsage> bytes within the limit of <maxBytes>
  //   bytes"
  // Every refusal leaves the pool unchanged. On success the conflicts are removed with all their
  // pooled descendants, then the planned evictions, and tx is pooled. Without conflicts and room to
  // spare, any fee rate is admitted, zero included.
  Status Add(primitives::TxRef tx, int64_t fee);
  // Add, once stillChecked() holds under the pool's lock: the caller checked tx against the chain
  // and tells whether that check still stands (the tip has not moved). A block connected in
  // between would otherwise have its RemoveBlock come before tx arrives, and leave a confirmed
  // transaction pooled for templates to offer. Fails with ErrChainMoved, the pool unchanged, when
  // it does not hold: the caller checks again.
  Status Add(primitives::TxRef tx, int64_t fee, const std::function<bool()>& stillChecked);
  // Admission of a transaction the caller checks against the chain: check() runs, then tx is
  // pooled provided tipVersion() (read before the check) still reads the same under the pool's
  // lock. When a block connected in between, the check runs again against the new tip, up to
  // kAdmitAttempts checks in all (a node connecting blocks that fast is syncing, and the
  // transaction can wait). Fails with check's error or Add's, ErrChainMoved after the last try.
  static constexpr int kAdmitAttempts = 4;
  Status AddChecked(primitives::TxRef tx, int64_t fee, const std::function<uint64_t()>& tipVersion,
                    const std::function<Status()>& check);

  // Removes the block's pooled transactions (their pooled children stay: they spend confirmed
  // outputs now), and every pooled transaction that spends an outpoint a block transaction spends,
  // with its pooled descendants: those can never confirm.
  void RemoveBlock(const primitives::Block& block);

  // Removes the pooled transaction with this id and, recursively, every pooled transaction that
  // spends one of its outputs. Returns how many transactions left the pool (0 if txid is absent).
  size_t Remove(const dvnt::Hash& txid);

  // Whether a transaction with this id is pooled.
  bool Has(const dvnt::Hash& txid) const;

  // The pooled transaction with this id, or nullptr.
  primitives::TxRef Get(const dvnt::Hash& txid) const;

  // At most max pooled transactions in mining order: fee rate descending, then virtual size
  // ascending, then txid (dependencies between pooled transactions are not considered). Costs
  // O(min(max, Count())), not a sort of the pool.
  std::vector<primitives::TxRef> GetSorted(size_t max) const;

  // Every pooled transaction, in no particular order.
  std::vector<primitives::TxRef> GetAll() const;
  // Calls visit with every pooled transaction and its wtxid, in no particular order, under the
  // read lock: visit must be quick and must not call back into the pool.
  void ForEachWithWTxID(
      const std::function<void(const dvnt::Hash& wtxid, const primitives::TxRef& tx)>& visit) const;

  // The number of pooled transactions.
  size_t Count() const;

  // The total length of the pooled transactions' full serialisations (with witness data), in
  // bytes. Kept as a running total.
  uint64_t Size() const;

  // The fees of the pooled transactions added up, in atoms. Kept as a running total.
  int64_t TotalFees() const;

  // The memory the pooled entries take, the sum of their EntryMemoryUsage; at most MaxBytes().
  uint64_t MemoryUsage() const;

  // The bound given at construction, in bytes of memory.
  uint64_t MaxBytes() const { return maxBytes_; }

  // The memory one pooled transaction takes: the transaction itself (Transaction::MemoryUsage)
  // and its entries in the pool's indexes (by id, in mining order, and one per spent outpoint),
  // each a node of the allocator's size plus its share of the hash tables' bucket arrays.
  static uint64_t EntryMemoryUsage(const primitives::Transaction& tx);

  // The fee and fee rate recorded for a pooled transaction, or nothing when txid is not pooled.
  std::optional<FeeInfo> FeeOf(const dvnt::Hash& txid) const;

  // The output (value and locking script) at outpoint.Index of the pooled transaction
  // outpoint.TxID; nothing when that transaction is not pooled or has no output at that index.
  // Whether another pooled transaction already spends it is not considered.
  std::optional<primitives::TxOutput> GetOutput(const primitives::OutPoint& outpoint) const;
  // The id of the pooled transaction that spends outpoint, if any.
  std::optional<dvnt::Hash> SpenderOf(const primitives::OutPoint& outpoint) const;

 private:
  struct poolEntry {
    primitives::TxRef tx;
    dvnt::Hash wtxid{};  // hashed once, for the relay of compact blocks
    int64_t fee = 0;
    int64_t vsize = 1;
    int64_t feerate = 0;
    uint64_t size = 0;    // tx->TotalSize(), kept for the running total
    uint64_t memory = 0;  // EntryMemoryUsage(*tx), likewise
  };

  // A position in mining order, with the entry it stands for (entries_ never moves its values);
  // the entry takes no part in the ordering.
  struct sortKey {
    int64_t feerate;
    int64_t vsize;
    dvnt::Hash txid;
    const poolEntry* entry = nullptr;
  };
  struct miningOrder {
    bool operator()(const sortKey& a, const sortKey& b) const;
  };

  // Transactions planned for removal and the memory their removal frees.
  struct removalPlan {
    std::unordered_set<dvnt::Hash, primitives::TxIDHasher> ids;
    uint64_t memory = 0;
  };

  // Adds root, if pooled, and every pooled transaction that spends an output of it, transitively,
  // to out; a transaction already in out is not walked past (its descendants are there too).
  // Needs the lock (either kind).
  void collectLocked(const dvnt::Hash& root, removalPlan& out) const;
  // Adds to plan (which already holds the replaced transactions) the evictions that make room for
  // a newcomer taking memory bytes at the given fee rate, or returns the refusal. Needs the lock.
  Status planRoomLocked(const primitives::Transaction& tx, uint64_t memory, int64_t feerate,
                        removalPlan& plan) const;
  // Removes one transaction alone, if pooled: its outpoint mappings (only those still naming it),
  // its place in the order and its entry. Needs the write lock.
  void removeConfirmedLocked(const dvnt::Hash& txid);
  // Removes a transaction and all its pooled descendants; returns how many left. Needs the write
  // lock.
  size_t removeLocked(const dvnt::Hash& txid);

  const uint64_t maxBytes_;
  mutable std::shared_mutex mu_;
  std::unordered_map<dvnt::Hash, poolEntry, primitives::TxIDHasher> entries_;
  std::unordered_map<primitives::OutPoint, dvnt::Hash, primitives::OutPointHasher> outpoints_;
  std::set<sortKey, miningOrder> byMiningOrder_;
  uint64_t size_ = 0;
  uint64_t memory_ = 0;
  int64_t fees_ = 0;
};

}  // namespace dvnt::mempool
