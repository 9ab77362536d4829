/*
 * Admission runs in two phases: planning, which may refuse and touches no member, and applying,
 * which has no refusal left. Add gathers direct conflicts through outpoints_, tests the
 * replacement rule, then lets collectLocked and planRoomLocked fill one removalPlan that is
 * carried out just before the newcomer is stored. entries_ owns the records, outpoints_ maps a
 * spent outpoint to its spender, and byMiningOrder_ holds keys pointing into entries_; these and
 * the three running totals must change together under mu_. Methods ending in Locked expect the
 * caller to hold that mutex, which is not recursive.
 */
#include "mempool/tx_pool.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "util/memory_usage.h"

namespace dvnt::mempool {

using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxOutput;
using primitives::TxRef;

namespace {

// The replacement rule multiplies fees and sizes that callers and peers choose; 128 bits hold
// every product and sum of 64-bit values it forms without wrapping.
__extension__ typedef __int128 int128;

// Rounds up to whole virtual bytes: weight 561 gives 564 / 4 = 141. The floor of 1 keeps the fee
// rate division in Add, and the division by the replaced size in its message, from dividing by
// zero.
int64_t virtualSize(size_t weight) {
  const auto vsize = static_cast<int64_t>((weight + 3) / 4);
  return vsize > 0 ? vsize : 1;
}

// A node of a hash table of Value: the next pointer, the value and the cached hash, plus one
// bucket pointer (the tables keep about one bucket per element).
template <typename Value>
constexpr uint64_t hashNodeSize() {
  return util::HeapBlockSize(sizeof(void*) + sizeof(Value) + sizeof(size_t)) + sizeof(void*);
}

// A node of a red-black tree: colour, parent and two children, then the value.
template <typename Value>
constexpr uint64_t treeNodeSize() {
  return util::HeapBlockSize(4 * sizeof(void*) + sizeof(Value));
}

}  // namespace

uint64_t TxPool::EntryMemoryUsage(const Transaction& tx) {
  return tx.MemoryUsage() + hashNodeSize<std::pair<const dvnt::Hash, poolEntry>>() +
         treeNodeSize<sortKey>() +
         tx.Inputs.size() * hashNodeSize<std::pair<const OutPoint, dvnt::Hash>>();
}

// The txid tie-break makes keys unique; without it the set would drop a second transaction of
// equal rate and size. At 20 atoms/vB a 100 vbyte transaction sorts before a 150 vbyte one, and
// both before anything at 19.
bool TxPool::miningOrder::operator()(const sortKey& a, const sortKey& b) const {
  if (a.feerate != b.feerate) return a.feerate > b.feerate;
  if (a.vsize != b.vsize) return a.vsize < b.vsize;
  return a.txid < b.txid;
}

TxPool::TxPool(uint64_t maxBytes) : maxBytes_(maxBytes) {}

const Error ErrChainMoved("the chain moved while the transaction was checked");

// The empty function converts to false in the three-argument overload, so no staleness test is
// made.
Status TxPool::Add(TxRef tx, int64_t fee) { return Add(std::move(tx), fee, {}); }

Status TxPool::AddChecked(TxRef tx, int64_t fee, const std::function<uint64_t()>& tipVersion,
                          const std::function<Status()>& check) {
  for (int attempt = 1;; ++attempt) {
    // Read before the check, so that a block connecting while check() runs makes the comparison
    // under the pool's lock fail. Read afterwards, it would match the new tip although the check
    // saw the old one.
    const uint64_t version = tipVersion();
    if (auto st = check(); !st) return st;
    // tx is copied, not moved, because a further attempt needs it again. The same fee is passed on
    // each attempt.
    auto added = Add(tx, fee, [&] { return tipVersion() == version; });
    if (added || !Is(added.error(), ErrChainMoved) || attempt == kAdmitAttempts) return added;
  }
}

Status TxPool::Add(TxRef tx, int64_t fee, const std::function<bool()>& stillChecked) {
  // Shape first, without the lock.
  if (!tx) return Failf("cannot add nil transaction");
  if (tx->IsCoinbase()) return Failf("coinbase transactions cannot be added to the mempool");
  if (tx->Inputs.empty()) return Failf("transaction has no inputs");
  if (tx->Outputs.empty()) return Failf("transaction has no outputs");
  if (fee < 0) return Failf("fee must be non-negative");
  for (size_t i = 0; i < tx->Outputs.size(); ++i) {
    if (tx->Outputs[i].Value <= 0) {
      return Failf("transaction output has non-positive value at index {}", i);
    }
  }
  // Hashing and measuring need only tx itself, so they are done before the lock and do not hold up
  // readers.
  const dvnt::Hash txid = tx->TxID();
  const dvnt::Hash wtxid = tx->WTxID();
  const int64_t vsize = virtualSize(tx->Weight());
  const int64_t feerate = fee / vsize;
  const uint64_t size = tx->TotalSize();
  const uint64_t memory = EntryMemoryUsage(*tx);

  std::unique_lock lock(mu_);
  // The callback runs with mu_ held exclusively, so it must not call into this pool: that would
  // deadlock.
  if (stillChecked && !stillChecked()) return Fail(ErrChainMoved);
  if (entries_.contains(txid)) return Failf("transaction already in mempool");

  // Direct conflicts, each once however many of its outpoints tx spends.
  std::vector<dvnt::Hash> conflicts;
  for (const auto& in : tx->Inputs) {
    auto it = outpoints_.find(in.PreviousOutput);
    if (it != outpoints_.end()) conflicts.push_back(it->second);
  }
  // Sorting brings equal ids together for unique. A conflict sharing two inputs with tx would
  // otherwise count twice, turning a fee of 1000 into 2000 in the sums below.
  std::sort(conflicts.begin(), conflicts.end());
  conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());

  removalPlan plan;
  if (!conflicts.empty()) {
    int128 replacedFees = 0;
    int128 replacedSize = 0;
    for (const auto& id : conflicts) {
      const poolEntry& e = entries_.at(id);
      replacedFees += e.fee;
      replacedSize += e.vsize;
    }
    // Cross-multiplied to keep the 1.1 factor in integers. Replacing 1000 atoms over 100 vbytes, a
    // rate of 11 gives 11000 against 11000 and passes, while 10 gives 10000 and is refused.
    if (int128{feerate} * replacedSize * 10 < replacedFees * 11) {
      return Failf("RBF rejected: feerate {} atoms/vB fails 1.1× bump over {} atoms/vB", feerate,
                   replacedFees / replacedSize);
    }
    // The rate test alone would let a small newcomer lower the total fee: 550 atoms over 50 vbytes
    // has rate 11 and passes above, but here it needs 1000 + 50 = 1050.
    if (fee < replacedFees + vsize) {
      return Failf("RBF rejected: fee {} < required {} (replaced {} + {} vbytes bandwidth)", fee,
                   replacedFees + vsize, replacedFees, vsize);
    }
    // Descendants join the plan only now, after the fee tests, which weigh direct conflicts alone.
    for (const auto& id : conflicts) collectLocked(id, plan);
  }
  if (auto room = planRoomLocked(*tx, memory, feerate, plan); !room) return room;

  // Nothing can fail from here on.
  for (const auto& id : plan.ids) removeConfirmedLocked(id);
  // Must come before the emplace below, which moves tx away.
  for (const auto& in : tx->Inputs) outpoints_[in.PreviousOutput] = txid;
  const poolEntry& stored =
      entries_.emplace(txid, poolEntry{std::move(tx), wtxid, fee, vsize, feerate, size, memory})
          .first->second;
  byMiningOrder_.insert(sortKey{feerate, vsize, txid, &stored});
  size_ += size;
  memory_ += memory;
  fees_ += fee;
  return {};
}

Status TxPool::planRoomLocked(const Transaction& tx, uint64_t memory, int64_t feerate,
                              removalPlan& plan) const {
  // plan holds pooled transactions only, so plan.memory <= memory_.
  auto fits = [&] { return memory_ - plan.memory + memory <= maxBytes_; };
  // The replaced transactions may already free enough, in which case no ancestor walk or eviction
  // is needed.
  if (fits()) return {};

  // Evicting an ancestor of tx would leave tx spending outputs that are no longer pooled, so
  // ancestors are passed over. Walked upwards once, so that a long chain costs its length once.
  std::unordered_set<dvnt::Hash, primitives::TxIDHasher> ancestors;
  std::vector<dvnt::Hash> stack;
  for (const auto& in : tx.Inputs) stack.push_back(in.PreviousOutput.TxID);
  while (!stack.empty()) {
    const dvnt::Hash id = stack.back();
    stack.pop_back();
    auto it = entries_.find(id);
    // The walk stops at parents that are not pooled and at ids seen before, so shared ancestors
    // are expanded once.
    if (it == entries_.end() || !ancestors.insert(id).second) continue;
    for (const auto& in : it->second.tx->Inputs) stack.push_back(in.PreviousOutput.TxID);
  }

  // Lowest fee rate first; among equal rates the largest first, as it frees the most.
  for (auto it = byMiningOrder_.rbegin(); it != byMiningOrder_.rend(); ++it) {
    // Anything already planned has had its memory counted.
    if (plan.ids.contains(it->txid) || ancestors.contains(it->txid)) continue;
    // Rates only rise from here on in this reversed order, so the first candidate that is not
    // cheaper ends the search.
    if (it->feerate >= feerate) {
      return Failf("mempool full: feerate {} atoms/vB not above the lowest pooled {} atoms/vB",
                   feerate, it->feerate);
    }
    // Descendants leave with the candidate whatever rate they pay. This cannot sweep in an
    // ancestor of tx, since the candidate would then be an ancestor itself and have been skipped.
    collectLocked(it->txid, plan);
    if (fits()) return {};
  }
  // The plan may be partly filled here, but it is a local of Add and is discarded with the
  // refusal.
  return Failf("mempool full: no room for {} bytes within the limit of {} bytes", memory,
               maxBytes_);
}

void TxPool::collectLocked(const dvnt::Hash& root, removalPlan& out) const {
  if (!entries_.contains(root) || out.ids.contains(root)) return;
  std::vector<dvnt::Hash> stack{root};
  out.ids.insert(root);
  while (!stack.empty()) {
    const dvnt::Hash id = stack.back();
    stack.pop_back();
    const poolEntry& e = entries_.at(id);
    out.memory += e.memory;
    const auto outputs = static_cast<uint32_t>(e.tx->Outputs.size());
    for (uint32_t i = 0; i < outputs; ++i) {
      auto spender = outpoints_.find(OutPoint{id, i});
      if (spender == outpoints_.end()) continue;
      // An id is marked when pushed, not when popped. If B and C both spend A, and D spends both,
      // D is pushed once and its memory added once.
      if (out.ids.insert(spender->second).second) stack.push_back(spender->second);
    }
  }
}

void TxPool::removeConfirmedLocked(const dvnt::Hash& txid) {
  auto it = entries_.find(txid);
  if (it == entries_.end()) return;
  const poolEntry& e = it->second;
  for (const auto& in : e.tx->Inputs) {
    auto spent = outpoints_.find(in.PreviousOutput);
    if (spent != outpoints_.end() && spent->second == txid) outpoints_.erase(spent);
  }
  // The key is rebuilt from the stored values, so fee rate and vsize must not change while an
  // entry is pooled. The entry pointer can stay null, as the comparison ignores it.
  byMiningOrder_.erase(sortKey{e.feerate, e.vsize, txid});
  size_ -= e.size;
  memory_ -= e.memory;
  fees_ -= e.fee;
  // Goes last: e refers into this entry and is read by the steps above.
  entries_.erase(it);
}

size_t TxPool::removeLocked(const dvnt::Hash& txid) {
  removalPlan plan;
  collectLocked(txid, plan);
  // The plan is complete before the first removal, because collectLocked finds descendants through
  // the very indexes that removal erases.
  for (const auto& id : plan.ids) removeConfirmedLocked(id);
  return plan.ids.size();
}

void TxPool::RemoveBlock(const primitives::Block& block) {
  std::vector<dvnt::Hash> txids;
  txids.reserve(block.Txs.size());
  for (const auto& tx : block.Txs) txids.push_back(tx->TxID());
  std::unique_lock lock(mu_);
  // Each block transaction leaves alone, so the mappings of its pooled children remain. All must
  // be gone before the conflict pass, which would otherwise take a confirmed transaction for a
  // conflict and remove its children too.
  for (const auto& txid : txids) removeConfirmedLocked(txid);
  // A pooled transaction that spends what the block spent can never confirm now: it goes, with
  // everything that builds on it. (The block's own transactions have left, and with them every
  // mapping that named them, so what an outpoint still maps to is a conflict.)
  for (const auto& tx : block.Txs) {
    if (tx->IsCoinbase()) continue;
    for (const auto& in : tx->Inputs) {
      auto it = outpoints_.find(in.PreviousOutput);
      if (it == outpoints_.end()) continue;
      // Copied out, since the removal erases the mapping that the iterator points to.
      const dvnt::Hash conflict = it->second;
      removeLocked(conflict);
    }
  }
}

size_t TxPool::Remove(const dvnt::Hash& txid) {
  std::unique_lock lock(mu_);
  return removeLocked(txid);
}

bool TxPool::Has(const dvnt::Hash& txid) const {
  std::shared_lock lock(mu_);
  return entries_.contains(txid);
}

TxRef TxPool::Get(const dvnt::Hash& txid) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(txid);
  return it == entries_.end() ? nullptr : it->second.tx;
}

std::vector<TxRef> TxPool::GetSorted(size_t max) const {
  std::shared_lock lock(mu_);
  std::vector<TxRef> out;
  // max may far exceed the pool, so the reservation is capped by the number of entries.
  out.reserve(std::min(max, entries_.size()));
  for (auto it = byMiningOrder_.begin(); it != byMiningOrder_.end() && out.size() < max; ++it) {
    out.push_back(it->entry->tx);
  }
  return out;
}

void TxPool::ForEachWithWTxID(
    const std::function<void(const dvnt::Hash& wtxid, const TxRef& tx)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, e] : entries_) visit(e.wtxid, e.tx);
}

std::vector<TxRef> TxPool::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<TxRef> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e.tx);
  return out;
}

size_t TxPool::Count() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

uint64_t TxPool::Size() const {
  std::shared_lock lock(mu_);
  return size_;
}

int64_t TxPool::TotalFees() const {
  std::shared_lock lock(mu_);
  return fees_;
}

uint64_t TxPool::MemoryUsage() const {
  std::shared_lock lock(mu_);
  return memory_;
}

std::optional<FeeInfo> TxPool::FeeOf(const dvnt::Hash& txid) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(txid);
  if (it == entries_.end()) return std::nullopt;
  return FeeInfo{it->second.fee, it->second.feerate};
}

std::optional<TxOutput> TxPool::GetOutput(const OutPoint& outpoint) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(outpoint.TxID);
  // An index equal to the output count is already out of range: with two outputs, only 0 and 1 are
  // answered.
  if (it == entries_.end() || outpoint.Index >= it->second.tx->Outputs.size()) return std::nullopt;
  return it->second.tx->Outputs[outpoint.Index];
}

std::optional<dvnt::Hash> TxPool::SpenderOf(const OutPoint& outpoint) const {
  std::shared_lock lock(mu_);
  auto it = outpoints_.find(outpoint);
  if (it == outpoints_.end()) return std::nullopt;
  return it->second;
}

}  // namespace dvnt::mempool
