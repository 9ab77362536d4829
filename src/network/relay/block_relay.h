// What the node keeps to relay new blocks in compact form: the last few blocks with their compact
// encoding (to push, to answer getdata and to hand out transactions by index while the block is
// new), the blocks being rebuilt from compact forms, and recently refused transactions that a
// block may still hold. Everything is bounded by count and so by a few blocks' worth of memory.
// Message thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "network/relay/partial_block.h"
#include "primitives/block.h"
#include "util/bytes.h"

namespace dvnt::network {

class Peer;

// A block seen whole lately, with what serving it in compact form takes.
struct RecentBlock {
  dvnt::Hash hash{};
  std::shared_ptr<const primitives::Block> block;
  std::vector<dvnt::Hash> wtxids;
  Bytes compact;  // the cmpctblock payload, made once for every peer
};

class RecentBlocks {
 public:
  explicit RecentBlocks(size_t capacity) : capacity_(capacity) {}
  // Keeps block (once) with a compact form that carries in full, besides the coinbase, the
  // positions in prefill: those this node lacked are likely lacking further on too.
  const RecentBlock& Add(std::shared_ptr<const primitives::Block> block, const dvnt::Hash& hash,
                         const std::vector<uint32_t>& prefill);
  const RecentBlock* Find(const dvnt::Hash& hash) const;
  void Erase(const dvnt::Hash& hash);

 private:
  const size_t capacity_;
  std::deque<RecentBlock> blocks_;  // oldest first
};

// Transactions refused or orphaned lately, bounded by count and bytes, oldest forgotten first: a
// block can still hold one (a miner with another policy, a parent we have not seen). Unlike the
// rest of this file, safe from any thread (the transaction worker adds to it).
class RecentTxs {
 public:
  RecentTxs(size_t capacity, size_t maxBytes) : capacity_(capacity), maxBytes_(maxBytes) {}
  void Add(const dvnt::Hash& wtxid, primitives::TxRef tx);
  void ForEach(const std::function<void(const dvnt::Hash&, const primitives::TxRef&)>& visit) const;

 private:
  const size_t capacity_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  size_t bytes_ = 0;
  std::deque<std::pair<dvnt::Hash, primitives::TxRef>> txs_;
};

// Blocks being rebuilt: at most one per sender and capacity in all (the oldest gives way), each
// waiting for its sender's blocktxn.
class PendingBlocks {
 public:
  struct Entry {
    dvnt::Hash hash{};
    std::weak_ptr<Peer> from;
    PartialBlock partial;
    std::vector<uint32_t> missing;  // the positions asked for, which the next hop gets in full
    bool pushed = false;            // came unannounced, ahead of its validation at the sender
    std::chrono::steady_clock::time_point started{};
  };

  explicit PendingBlocks(size_t capacity) : capacity_(capacity) {}
  Entry* Find(const dvnt::Hash& hash);
  bool Has(const dvnt::Hash& hash) const;
  // The entry of from, if any.
  Entry* FindFrom(const Peer* from);
  // Adds entry, replacing its sender's previous one and, when full, the oldest; the hashes of
  // the entries it dropped go to dropped.
  Entry& Add(Entry entry, std::vector<std::pair<dvnt::Hash, std::shared_ptr<Peer>>>& dropped);
  void Erase(const dvnt::Hash& hash);
  // Drops the entries whose sender is gone or that are older than maxAge; returns their hashes,
  // each with its sender while it is still there.
  std::vector<std::pair<dvnt::Hash, std::shared_ptr<Peer>>> Expire(
      std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration maxAge);

 private:
  const size_t capacity_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace dvnt::network
