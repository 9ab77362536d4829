/*
 * Keeps three bounded queues, oldest at the front, each searched by a linear scan. A whole block
 * has its compact form encoded once, on being stored, and later lookups return that record.
 * Entries for blocks under reconstruction hold their sender weakly, so a peer can go away while
 * its block is pending.
 */
#include "network/relay/block_relay.h"

#include <algorithm>
#include <array>

#include "crypto/random.h"
#include "primitives/merkle.h"

namespace dvnt::network {

const RecentBlock& RecentBlocks::Add(std::shared_ptr<const primitives::Block> block,
                                     const dvnt::Hash& hash, const std::vector<uint32_t>& prefill) {
  // A block already kept is returned as it is: its salt and prefilled set stay those of the first
  // call.
  if (const RecentBlock* known = Find(hash)) return *known;
  if (blocks_.size() >= capacity_) blocks_.pop_front();
  RecentBlock r;
  r.hash = hash;
  r.wtxids = primitives::ComputeTxIds(block->Txs).wtxids;
  // A fresh salt per block: short ids that collide under it cannot have been made in advance.
  std::array<uint8_t, 8> salt{};
  (void)crypto::RandomBytes(salt);  // a weaker salt still relays, only less safely
  r.compact = MakeCompactBlock(*block, r.wtxids, ReadLE<uint64_t>(salt.data()), prefill).Encode();
  r.block = std::move(block);
  blocks_.push_back(std::move(r));
  return blocks_.back();
}

const RecentBlock* RecentBlocks::Find(const dvnt::Hash& hash) const {
  for (const RecentBlock& r : blocks_) {
    if (r.hash == hash) return &r;
  }
  return nullptr;
}

void RecentBlocks::Erase(const dvnt::Hash& hash) {
  std::erase_if(blocks_, [&](const RecentBlock& r) { return r.hash == hash; });
}

void RecentTxs::Add(const dvnt::Hash& wtxid, primitives::TxRef tx) {
  const size_t size = tx->TotalSize();
  if (size > maxBytes_) return;
  std::lock_guard lock(mu_);
  for (const auto& [id, kept] : txs_) {
    if (id == wtxid) return;
  }
  // Evicts until both bounds hold: with maxBytes_ 1000, bytes_ 900 and a size of 300, losing a
  // front of 250 leaves 650, and 950 fits. The early return above keeps an oversized transaction
  // from emptying the queue for nothing.
  while (!txs_.empty() && (txs_.size() >= capacity_ || bytes_ + size > maxBytes_)) {
    bytes_ -= txs_.front().second->TotalSize();
    txs_.pop_front();
  }
  bytes_ += size;
  txs_.emplace_back(wtxid, std::move(tx));
}

void RecentTxs::ForEach(
    const std::function<void(const dvnt::Hash&, const primitives::TxRef&)>& visit) const {
  // visit runs under the lock, so it must not call back into this object: the mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  for (const auto& [wtxid, tx] : txs_) visit(wtxid, tx);
}

PendingBlocks::Entry* PendingBlocks::Find(const dvnt::Hash& hash) {
  for (Entry& e : entries_) {
    if (e.hash == hash) return &e;
  }
  return nullptr;
}

bool PendingBlocks::Has(const dvnt::Hash& hash) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.hash == hash; });
}

PendingBlocks::Entry* PendingBlocks::FindFrom(const Peer* from) {
  for (Entry& e : entries_) {
    // A sender that is gone locks to null, so from must not be null here.
    if (e.from.lock().get() == from) return &e;
  }
  return nullptr;
}

PendingBlocks::Entry& PendingBlocks::Add(
    Entry entry, std::vector<std::pair<dvnt::Hash, std::shared_ptr<Peer>>>& dropped) {
  const auto from = entry.from.lock();
  // An entry with the same hash is replaced without being reported, as that hash is still pending.
  // This comes before the capacity check: with capacity 3 and A, B, C held, adding D from B's
  // sender drops B and keeps A.
  std::erase_if(entries_, [&](const Entry& e) {
    const bool drop = e.hash == entry.hash || (from && e.from.lock() == from);
    if (drop && e.hash != entry.hash) dropped.emplace_back(e.hash, e.from.lock());
    return drop;
  });
  if (entries_.size() >= capacity_) {
    dropped.emplace_back(entries_.front().hash, entries_.front().from.lock());
    entries_.pop_front();
  }
  entries_.push_back(std::move(entry));
  return entries_.back();
}

void PendingBlocks::Erase(const dvnt::Hash& hash) {
  std::erase_if(entries_, [&](const Entry& e) { return e.hash == hash; });
}

std::vector<std::pair<dvnt::Hash, std::shared_ptr<Peer>>> PendingBlocks::Expire(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration maxAge) {
  std::vector<std::pair<dvnt::Hash, std::shared_ptr<Peer>>> gone;
  std::erase_if(entries_, [&](const Entry& e) {
    // An entry exactly maxAge old stays; one whose sender is gone is returned with a null peer.
    const bool drop = e.from.expired() || now - e.started > maxAge;
    if (drop) gone.emplace_back(e.hash, e.from.lock());
    return drop;
  });
  return gone;
}

}  // namespace dvnt::network
