// The chain object: owns the chain state (best header and height in memory, everything else in
// the store) and its one reader-writer lock. Blocks enter only through block acceptance, which is
// the only writer; the best-tip readers take the read lock; reads by hash or height take no lock
// and see the store as committed. Created once at start-up and shared by reference.
#pragma once

#include <gmpxx.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "chain/params.h"
#include "chain/snapshot.h"
#include "chain/utxo.h"
#include "primitives/block.h"
#include "primitives/keyed_hash.h"
#include "storage/db.h"
#include "util/error.h"
#include "util/shared_mutex.h"
#include "util/thread_pool.h"

namespace dvnt::chain {

// One transaction that paid an address, as the address history lists it.
struct AddressTxRecord {
  primitives::TxRef Tx;
  // The block the height index holds for Height when the query ran; after a reorganisation this
  // need not be the block that held Tx.
  Hash BlockHash{};
  uint64_t Height = 0;    // from the address index entry
  int64_t Timestamp = 0;  // of the header of BlockHash, Unix seconds
};

// The kinds of refusal that the callers of ProcessBlock act on, told apart with Is() whatever
// context wraps them:
// The block breaks a rule of its own (or builds on a block that does): it is invalid on every
// branch, and its sender sent what no honest node would.
extern const Error ErrInvalidBlock;
// The block cannot be judged without an ancestor this node lacks: its sender may have it.
extern const Error ErrMissingParent;

// The genesis block of the network: one coinbase paying InitialReward to GenesisScript(), with
// the genesis message as its signature script. Never validated, and need not meet its own target.
primitives::Block GenesisBlock(const ChainParams& params);

class Blockchain {
 public:
  // Opens the chain stored in db, or creates it by writing the genesis block. Fills
  // params.GenesisHash. params and db must outlive the chain. coinsCacheBytes bounds the memory
  // of the UTXO set's cache. When the stored UTXO entries stand behind the tip (a crash before
  // the cache was written out), they are first brought to it from the stored blocks and undo
  // data.
  static Result<std::unique_ptr<Blockchain>> NewBlockchain(
      ChainParams& params, storage::DB& db, size_t coinsCacheBytes = UTXOSet::kDefaultCacheBytes);

  const ChainParams& params() const { return params_; }
  UTXOSet& utxoSet() { return utxoSet_; }
  const UTXOSet& utxoSet() const { return utxoSet_; }

  // The best tip, under the read lock.
  uint64_t BestHeight() const;
  Hash BestHash() const;
  primitives::BlockHeader BestHeader() const;

  // Store reads without the lock. Errors wrap the store's (a missing block matches
  // storage::ErrKeyNotFound). A height above the best height may find a block of a former branch.
  Result<primitives::BlockHeader> GetBlockHeader(const Hash& hash) const;
  Result<primitives::Block> GetBlock(const Hash& hash) const;
  // The block's wire encoding straight from its stored parts, without decoding them.
  Result<Bytes> GetBlockBytes(const Hash& hash) const;
  Result<Hash> GetBlockHashAtHeight(uint64_t height) const;

  // A main-chain transaction through the transaction index, with the hash of its block. Errors:
  // "txindex lookup %x: %w" (a missing entry matches storage::ErrKeyNotFound), "corrupt txindex
  // entry for %x: bad block hash length %d", "get block txs for %x: %w", "deserialize block txs:
  // %w", "txindex inconsistency: tx %x not found in block %x".
  struct TxWithBlock {
    primitives::TxRef Tx;
    Hash BlockHash{};
  };
  Result<TxWithBlock> GetTransactionWithBlockHash(const Hash& txid) const;

  // Like the reads above these take no lock, so the several reads of one address query may
  // straddle a block write.
  //
  // The transactions that paid the 20-byte address hash in main-chain blocks, highest height
  // first (equal heights in no particular order). limit > 0 keeps at most that many index entries
  // before they are resolved; an entry whose transaction, height entry or header cannot be read is
  // left out silently, so the list may be shorter than the limit although more entries exist. The
  // only error is a failed index scan: "address index scan: %w".
  Result<std::vector<AddressTxRecord>> GetTransactionsByAddress(int64_t limit,
                                                                const Hash20& addr) const;

  // The stored compact filter of a block; the store's error unchanged (ErrKeyNotFound for a block
  // without one).
  Result<Bytes> GetBlockFilter(const Hash& hash) const;
  // The stored filter header of a block; the store's error unchanged, or "filter header: corrupt
  // length %d" for a stored value that is not 32 bytes.
  Result<Hash> GetFilterHeader(const Hash& hash) const;

  // Every unspent output at the current tip, sorted by txid then output index, with the tip's
  // height and hash. Holds the read lock throughout, so no block is connected meanwhile, and
  // writes the UTXO set's cache out first. Errors: "snapshot: %w" for a failed write of the
  // cache, "snapshot: deserialize utxo: %w" for a stored output that does not decode.
  Result<Snapshot> BuildSnapshot() const;
  // Puts every output of the snapshot into the UTXO set (see chain::LoadSnapshot) under the write
  // lock, after the set's cache has been written out and emptied.
  Result<uint64_t> LoadSnapshot(const Snapshot& snapshot);

  // Writes the UTXO set's cache out (the chain's read lock is held meanwhile, so no block
  // connects): at shutdown, on request, and from a timer through FlushIfDue, which writes only
  // when changes have waited an hour.
  Status Flush();
  Status FlushIfDue();

  // The store under the chain.
  storage::DB& store() const { return db_; }

  // The bits for the block that would extend the current tip (block templates), under the read
  // lock; the minimum-difficulty rule compares with the wall clock.
  Result<uint32_t> CalcNextBits() const;

  // The one entry through which a block reaches the chain (peers, RPC, the miner). Holds the
  // write lock for the whole call. Success means the block is now the best block, directly or
  // after a reorganisation; any error means it is not (it may have been stored as a side-chain
  // block). Everything that changes the main chain commits in one atomic batch, so a failure at
  // any step leaves the store and the in-memory tip as they were. A missing ancestor shows as an
  // error containing "get previous header", "does not extend current tip" or "is not tip+1", of
  // the kind ErrMissingParent; a block that breaks a rule, as one of the kind ErrInvalidBlock.
  // A stored side-chain block that a reorganisation finds invalid is remembered as such with the
  // stored blocks above it on its branch: a block built on one of them is refused at once, and a
  // branch that holds one is not tried again.
  Status ProcessBlock(const primitives::Block& block);
  Status ProcessBlockAt(const primitives::Block& block, int64_t now);

  // Told of every ProcessBlock once the lock is released: whether the block became the best block,
  // and how long acceptance held the lock. For monitoring; it must be cheap and must not call back
  // into block acceptance. Set before any block arrives; not safe to change while blocks do.
  using BlockObserver = std::function<void(const primitives::Block& block, bool connected,
                                           std::chrono::steady_clock::duration took)>;
  void SetBlockObserver(BlockObserver observer) { observer_ = std::move(observer); }
  // Told of the blocks that each successful ProcessBlock took off the main chain (descending
  // height; none unless it reorganised) and connected (ascending height: the block alone when it
  // extends the tip, every block a reorganisation connected otherwise, the processed block last),
  // before the write lock is released and after TipVersion has moved. For the transaction pool,
  // which drops what the blocks confirm and takes back what the disconnected ones held: whoever
  // reads the tip under the read lock (ReadTip) then finds the pool without the transactions of
  // that tip and of every block that led to it. The UTXO set stands at the new tip meanwhile. The
  // hook runs under the chain's lock, so it must be quick, must not call back into the chain, and
  // may take only locks that are never held while the chain's lock is taken (the pool's lock is
  // taken after the chain's, never before). Set before any block arrives; not safe to change while
  // blocks do.
  using ConnectHook = std::function<void(std::span<const primitives::Block> disconnected,
                                         std::span<const primitives::Block> connected)>;
  void SetConnectHook(ConnectHook hook) { connectHook_ = std::move(hook); }

  // A number that changes whenever the best block does, read without the lock: what a reader
  // derived from the tip stays current while this stays the same.
  uint64_t TipVersion() const { return tipVersion_.load(std::memory_order_acquire); }

  // The tip as of one block, for block templates.
  struct TipState {
    primitives::BlockHeader header;
    Hash hash{};
    uint64_t height = 0;
    // The bits of the block that would extend it (CalcNextBits).
    Result<uint32_t> nextBits;
  };
  // Runs read(const TipState&) under the read lock and returns what it returns: no block connects
  // meanwhile, so the UTXO set, and whatever the connect hook keeps in step (the pool), stand at
  // that tip for all read sees. read must not take the chain's lock again (the tip readers above
  // do: a writer waiting in between would wait for ever), nor wait for anything that does.
  template <typename Fn>
  decltype(auto) ReadTip(Fn&& read) const {
    std::shared_lock lock(mu_);
    const TipState tip{tip_, tip_.Hash(), height_, calcNextBitsLocked()};
    return std::forward<Fn>(read)(tip);
  }

  // The cumulative work of a stored block (0 when it is not stored), under the read lock.
  mpz_class ChainWork(const Hash& hash) const;

  // --- For block acceptance and reorganisation, whose callers hold the lock. ---

  // As GetBlock, but the store's and decoder's errors come back unwrapped.
  Result<primitives::Block> getBlockLocked(const Hash& hash) const;

  // Up to count headers ending with newest, oldest first: fewer only when the walk reaches the
  // genesis block. An absent header or count <= 0 gives an empty list.
  Result<std::vector<primitives::BlockHeader>> fetchPrevHeaderWindow(
      const primitives::BlockHeader* newest, int count) const;

  // The bits that a block at height with this parent (absent for height 0) and timestamp must
  // carry.
  Result<uint32_t> calcExpectedBits(uint64_t height, const primitives::BlockHeader* parent,
                                    int64_t timestamp) const;

 private:
  Blockchain(ChainParams& params, storage::DB& db, size_t coinsCacheBytes)
      : params_(params), db_(db), utxoSet_(db, coinsCacheBytes) {}

  Status writeGenesis(const primitives::Block& genesis);
  // CalcNextBits for a caller that holds the lock.
  Result<uint32_t> calcNextBitsLocked() const;
  // Brings the UTXO set from the block its stored entries hold to the tip: back along a branch
  // the chain has left with the undo data, then forward along the main chain with the stored
  // blocks, whose scripts were checked when they arrived.
  Status catchUpCoins();
  // Headers read through a view of the store (the chain's own, or a staged overlay).
  static Result<primitives::BlockHeader> readHeader(storage::DB& db, const Hash& hash);

  ChainParams& params_;
  storage::DB& db_;
  // Mutable for its cache: writing it out changes no reader's view.
  mutable UTXOSet utxoSet_;
  primitives::BlockHeader tip_;
  uint64_t height_ = 0;
  // Writers first: block acceptance must not wait behind a steady stream of tip readers.
  mutable util::SharedMutex mu_;
  // The CPU-bound work of connecting blocks, hashing and script checks, on every core.
  util::ThreadPool pool_;
  BlockObserver observer_;
  ConnectHook connectHook_;
  // Stored side-chain blocks found invalid, and the stored blocks above them on their branch.
  // Each passed the header checks before it was stored, so every entry cost its sender real work.
  // In memory only: after a restart, the first block that builds on such a branch tries it once
  // more and finds it again. Under the write lock.
  std::unordered_set<Hash, primitives::TxIDHasher> invalid_;
  std::atomic<uint64_t> tipVersion_{0};

  friend class ChainUpdate;
};

// Queues the block itself: "b/" + hash with its header and "bx/" + hash with its transactions.
void queueBlockData(storage::Batch& batch, const primitives::Block& block, const Hash& hash);

// Queues the records of a block joining the main chain into one batch: "b/" and "bx/" (unless
// the block is stored already, as side-chain blocks are), "h/" at its height, "cf/" and "ch/"
// (filter over its outputs and spentScripts, chained from prevFilterHeader), "cw/", one "tx/" per
// transaction and the "ai/" entries. txids are the block's transaction ids in block order.
void queueMainChainRecords(storage::Batch& batch, const primitives::Block& block, const Hash& hash,
                           std::span<const Hash> txids, std::span<const Bytes> spentScripts,
                           const Hash& prevFilterHeader, const mpz_class& chainWork,
                           bool blockStored = false);

}  // namespace dvnt::chain
