// The UTXO set: every spendable output of the main chain. On disk it is one "u/" store entry per
// output, with per-block undo data under "bu/" so that a connected block can be disconnected
// again; in memory, a cache holds every change made since the entries were last written, bounded
// in bytes. Connecting a block changes only the cache, so an output created and spent again before
// the next write never reaches the disk, and the entries are written in large batches.
#pragma once

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "primitives/block.h"
#include "primitives/keyed_hash.h"
#include "storage/db.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::chain {

struct UTXO {
  Hash TxID{};
  uint32_t Index = 0;
  int64_t Value = 0;  // atoms
  Bytes Script;
  uint64_t Height = 0;
  bool IsCoinbase = false;

  // TxID, Index (big-endian), Value (little-endian), script length (4 bytes, little-endian),
  // Script, Height (little-endian), IsCoinbase (one byte): 57 + script length bytes.
  Bytes Serialize() const;
  void SerializeTo(Bytes& out) const;
  size_t SerializedSize() const { return 57 + Script.size(); }

  bool operator==(const UTXO&) const = default;
};

// Decodes a UTXO; a missing coinbase byte means false and bytes after it are ignored.
Result<UTXO> DeserializeUTXO(ByteView data);

// One undo record: an outpoint that a block spent and the output it held.
struct spentUTXO {
  primitives::OutPoint outPoint;
  UTXO utxo;

  bool operator==(const spentUTXO&) const = default;
};

// CompactSize count, then per record: txid, index (big-endian), UTXO length (4 bytes,
// little-endian) and the UTXO encoding.
Bytes serializeUndoData(std::span<const spentUTXO> records);
Result<std::vector<spentUTXO>> deserializeUndoData(ByteView data);

// Where validation finds the outputs that a transaction spends: the UTXO set itself, or a view
// of it that remembers what it has read.
class UTXOLookup {
 public:
  virtual ~UTXOLookup() = default;
  virtual std::optional<UTXO> Get(const primitives::OutPoint& outpoint) const = 0;
};

// The block's undo records from its "bu/" entry. Errors: "load undo data for block %x: %w" (a
// missing entry matches storage::ErrKeyNotFound), "decode undo data for block %x: %w".
Result<std::vector<spentUTXO>> ReadUndoData(storage::DB& db, const Hash& block);

class UTXOSet;

// Changes to the UTXO set staged over it, for one block or for a whole reorganisation, so that
// they reach the set only with the block records they belong to. Reads see the staged changes
// first. Used by one thread.
class CoinsDelta : public UTXOLookup {
 public:
  explicit CoinsDelta(const UTXOSet& base) : base_(&base) {}

  std::optional<UTXO> Get(const primitives::OutPoint& outpoint) const override;

  // Spends every output the block's transactions after the coinbase spend, then adds every output
  // it creates. txids are the block's transaction ids in block order. Reads nothing.
  void Connect(const primitives::Block& block, std::span<const Hash> txids);
  // The reverse, with the block's undo records: removes every output the block created and puts
  // back every output it spent.
  void Disconnect(const primitives::Block& block, std::span<const Hash> txids,
                  std::span<const spentUTXO> undo);

  size_t size() const { return changes_.size(); }

 private:
  friend class UTXOSet;
  struct Change {
    std::optional<UTXO> utxo;  // nullopt: spent
    // Whether the set under the delta holds the output: a creation it never had that the delta
    // spends again is no change at all.
    bool inBase = false;
  };
  void spend(const primitives::OutPoint& outpoint);
  void put(const primitives::OutPoint& outpoint, UTXO utxo);

  const UTXOSet* base_;
  boost::unordered_flat_map<primitives::OutPoint, Change, primitives::OutPointHasher> changes_;
  std::vector<Hash> connected_;     // in order
  std::vector<Hash> disconnected_;  // in order
};

class UTXOSet : public UTXOLookup {
 public:
  static constexpr size_t kDefaultCacheBytes = 450'000'000;
  // The cache is written out at least this often while it holds changes.
  static constexpr std::chrono::hours kMaxFlushInterval{1};

  // cacheBytes bounds the cache's memory (entries, scripts and the table itself); at 0 every
  // change is written out as soon as it reaches the set.
  explicit UTXOSet(storage::DB& db, size_t cacheBytes = kDefaultCacheBytes);
  // Writes out what the cache still holds; a failure is logged.
  ~UTXOSet() override;
  UTXOSet(const UTXOSet&) = delete;
  UTXOSet& operator=(const UTXOSet&) = delete;

  // --- Reads, from any thread: they see the set at the block of the last Commit. ---

  // The unspent output at the outpoint; any read or decoding failure counts as not found.
  std::optional<UTXO> Get(const primitives::OutPoint& outpoint) const override;
  // Sum of the unspent outputs paying exactly the P2PKH script of the hash. Scan errors end the
  // sum early.
  int64_t Balance(const Hash20& pubKeyHash) const;
  // Those outputs, in key order (txid, then output index).
  Result<std::vector<UTXO>> GetUTXOsByAddress(const Hash20& pubKeyHash) const;

  // --- For tools and tests without a chain: one block at a time. ---

  // Connects a block: its undo data is written, then its changes go through the cache, which is
  // written out.
  Status Apply(const primitives::Block& block);
  // Disconnects a block with its undo data the same way; fails, changing nothing, when the block
  // has no undo data.
  Status Revert(const primitives::Block& block);

  // --- For the chain, under its lock: the write lock, or for the flushes the read lock. ---

  // Reads where the stored entries stand: the block whose set they hold (tip when the store does
  // not say, as stores written before the cache existed do not) and the undo data waiting for
  // removal.
  Status Open(const Hash& tip);
  // The block whose set the stored entries hold.
  Hash FlushedBlock() const;
  // Whether the block's undo data waits for removal: a block that connects again must keep it.
  bool UndoRemovalPending(const Hash& block) const;

  // Takes in a delta whose block records have been committed (the undo data of the blocks it
  // connects among them, which no write of the cache deletes from then on); best is the block
  // whose set the set now holds. Writes the cache out, emptying it, when it passes its bound
  // (before the delta when taking it in would grow the table past it), and keeping it when the last
  // write is older than kMaxFlushInterval. The delta is taken in whatever happens; an error is a
  // failed write, which leaves the cache as it was, to be retried.
  Status Commit(CoinsDelta&& delta, const Hash& best);

  enum class FlushMode {
    kKeep,   // entries stay in memory, now equal to the store's
    kEmpty,  // memory is given back
  };
  // Writes every change the cache holds, the removal of the undo data that waits for it and the
  // block the entries now hold, in one atomic batch. A failed write changes nothing. With no
  // change since the last write nothing is written, not even the removals.
  Status Flush(FlushMode mode = FlushMode::kKeep);
  // Flush(kKeep) when changes have waited for kMaxFlushInterval.
  Status FlushIfDue();
  // After a writer other than the set put "u/" entries into the store (under the chain's write
  // lock, after Flush(kEmpty)): readers that scanned across it start again.
  void NoteStoreChanged();

  struct Stats {
    uint64_t hits = 0;    // lookups of existing outputs by a delta answered from memory
    uint64_t misses = 0;  // ... read from the store
    uint64_t flushes = 0;
    size_t entries = 0;
    size_t memoryBytes = 0;
    size_t boundBytes = 0;
  };
  Stats GetStats() const;

 private:
  friend class CoinsDelta;

  struct Coin {
    int64_t value = 0;
    uint64_t height = 0;
    Bytes script;
    bool coinbase = false;
    uint8_t flags = 0;
  };
  // Writes of at least this many changes are logged.
  static constexpr size_t kLoggedFlushEntries = 100000;
  static constexpr uint8_t kLive = 1;   // unspent (else: spent, the store may still hold it)
  static constexpr uint8_t kDirty = 2;  // differs from the store
  static constexpr uint8_t kFresh = 4;  // the store does not hold it: a spend forgets it
  using Map = boost::unordered_flat_map<primitives::OutPoint, Coin, primitives::OutPointHasher>;

  // Reads through the cache to the store; counts hits and misses when asked to.
  std::optional<UTXO> lookup(const primitives::OutPoint& outpoint, bool count) const;
  void applyLocked(CoinsDelta& delta);
  // mayBeStored: the set under the change holds the output, so the store may too.
  void putLocked(const primitives::OutPoint& outpoint, UTXO&& utxo, bool mayBeStored);
  void spendLocked(const primitives::OutPoint& outpoint);
  static size_t tableBytes(size_t buckets);
  size_t memoryLocked() const;
  size_t memoryAfterLocked(size_t added) const;
  template <typename Fn>
  Status scanP2PKH(const Hash20& pubKeyHash, Fn&& fn) const;

  storage::DB* db_;
  const size_t bound_;
  // Readers take it shared, changes to the cache exclusively. Changes are made only under the
  // chain's lock, so that no block connects while the cache is written out.
  mutable std::shared_mutex mu_;
  std::mutex flushMu_;  // one write of the cache at a time
  Map map_;
  size_t scriptBytes_ = 0;  // heap bytes of the scripts in map_
  std::unordered_set<Hash, primitives::TxIDHasher> undoRemovals_;
  bool changed_ = false;  // since the last write
  Hash best_{};           // the block whose set the cache holds
  Hash flushed_{};        // the block whose set the store holds
  std::chrono::steady_clock::time_point lastFlush_;
  // Counts the writes of "u/" entries, so that a scan of the store that a write crossed is
  // started again.
  std::atomic<uint64_t> generation_{0};
  mutable std::atomic<uint64_t> hits_{0};
  mutable std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> flushes_{0};
};

}  // namespace dvnt::chain
