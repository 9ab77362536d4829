/*
 * Opens the chain over a key-value store, answers reads of its tip and blocks, and admits new
 * blocks. NewBlockchain writes or loads the tip and brings the UTXO set level with it; from then
 * on ProcessBlockAt hands each block to a ChainUpdate under the write lock, commits it, moves the
 * tip version and calls the connect hook, in that order. The in-memory tip and height are guarded
 * by mu_, while reads by hash or height go straight to the store. Methods with Locked in their
 * name take no lock themselves.
 */
#include "chain/blockchain.h"

#include <mutex>
#include <shared_mutex>

#include "chain/address_index.h"
#include "chain/block_filter.h"
#include "chain/chain_update.h"
#include "chain/chain_work.h"
#include "consensus/lwma.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "storage/keys.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/progress.h"

namespace dvnt::chain {

using primitives::Block;
using primitives::BlockHeader;

namespace {

// The retarget looks at 60 solve times, so 61 headers.
constexpr int kRetargetHeaders = 61;

}  // namespace

const Error ErrInvalidBlock("invalid block");
const Error ErrMissingParent("missing parent");

// Built from params and constants alone, so the same params give the same block and the same hash
// on every start.
Block GenesisBlock(const ChainParams& params) {
  primitives::Transaction coinbase;
  coinbase.Version = 1;
  primitives::TxInput in;
  // A zero hash with index 0xFFFFFFFF refers to no real output, which is the usual mark of a
  // coinbase input.
  in.PreviousOutput = {Hash{}, 0xFFFFFFFF};
  in.ScriptSig.assign(primitives::kGenesisCoinbaseMessage.begin(),
                      primitives::kGenesisCoinbaseMessage.end());
  in.Sequence = 0xFFFFFFFF;
  coinbase.Inputs.push_back(std::move(in));
  coinbase.Outputs.push_back({params.InitialReward, params.GenesisScript()});
  coinbase.LockTime = 0;

  Block block;
  block.Txs.push_back(std::make_shared<const primitives::Transaction>(std::move(coinbase)));
  block.Header.Version = 1;
  // The root is computed from block.Txs, so the coinbase must be complete and in the list by now;
  // a later change to it would leave the header committing to something else.
  block.Header.MerkleRoot = primitives::CalcMerkleRoot(block.Txs);
  block.Header.Timestamp = params.GenesisTimestamp;
  block.Header.Bits = params.GenesisBits;
  block.Header.Nonce = 0;
  block.Header.Height = 0;
  return block;
}

// Header and transactions go under separate keys, so that readHeader can fetch a header without
// loading the transactions.
void queueBlockData(storage::Batch& batch, const Block& block, const Hash& hash) {
  batch.Put(storage::keys::Block(hash), block.Header.Serialize());
  Bytes txs;
  txs.reserve(primitives::TransactionsSize(block.Txs));
  primitives::SerializeTransactionsTo(txs, block.Txs);
  batch.Put(storage::keys::BlockTxs(hash), txs);
}

void queueMainChainRecords(storage::Batch& batch, const Block& block, const Hash& hash,
                           std::span<const Hash> txids, std::span<const Bytes> spentScripts,
                           const Hash& prevFilterHeader, const mpz_class& chainWork,
                           bool blockStored) {
  namespace keys = storage::keys;
  if (!blockStored) queueBlockData(batch, block, hash);
  batch.Put(keys::Height(block.Header.Height), hash);
  // The filter is built once and used twice: its hash goes into the filter header, its bytes are
  // stored. Changing what goes into it changes this header and, through prevFilterHeader, those of
  // the blocks above.
  Bytes filter = BuildBlockFilter(block, spentScripts);
  batch.Put(keys::FilterHeader(hash), FilterHeader(FilterHash(filter), prevFilterHeader));
  batch.Put(keys::Filter(hash), filter);
  putChainWork(batch, chainWork, hash);
  indexBlockTransactions(batch, txids, hash);
  indexBlockAddresses(batch, block, txids);
}

// Runs before the object is shared, so it sets tip_ and height_ without the lock. A store without
// a tip gets the genesis block, otherwise the tip's header is loaded; both paths then meet at the
// opening of the UTXO set.
Result<std::unique_ptr<Blockchain>> Blockchain::NewBlockchain(ChainParams& params, storage::DB& db,
                                                              size_t coinsCacheBytes) {
  std::unique_ptr<Blockchain> chain(new Blockchain(params, db, coinsCacheBytes));
  auto tip = db.Get(storage::keys::Tip());
  if (!tip) {
    // Only a missing key means a new store. Any other read error has to stop here, or a failed
    // read of an existing chain would lead to a genesis tip being written over it.
    if (!Is(tip.error(), storage::ErrKeyNotFound)) {
      return Fail(Error::Wrap("read tip hash", tip.error()));
    }
    Block genesis = GenesisBlock(params);
    if (auto st = chain->writeGenesis(genesis); !st) {
      return Fail(Error::Wrap("write genesis block", st.error()));
    }
    chain->tip_ = genesis.Header;
    chain->height_ = 0;
    params.GenesisHash = genesis.Header.Hash();
  } else {
    if (tip->size() != 32) return Failf("invalid tip hash length: {}", tip->size());
    auto header = chain->GetBlockHeader(ToArray<32>(tip->data()));
    if (!header) return Fail(Error::Wrap("load tip header", header.error()));
    chain->tip_ = *header;
    chain->height_ = header->Height;
    // Taken from the height index rather than computed from params, so the hash names the block
    // that this store really starts with.
    if (auto genesis_hash = db.Get(storage::keys::Height(0));
        genesis_hash && genesis_hash->size() == 32) {
      params.GenesisHash = ToArray<32>(genesis_hash->data());
    }
  }
  const Hash tip_hash = chain->tip_.Hash();
  if (auto st = chain->utxoSet_.Open(tip_hash); !st) {
    return Fail(Error::Wrap("open UTXO set", st.error()));
  }
  // The tip and the UTXO set's own block are recorded separately, since the set is cached and may
  // be written later than the tip. When they differ, the set has to be moved before anything reads
  // it.
  if (chain->utxoSet_.FlushedBlock() != tip_hash) {
    if (auto st = chain->catchUpCoins(); !st) {
      return Fail(Error::Wrap("bring the UTXO set to the tip", st.error()));
    }
  }
  return chain;
}

// The genesis block's records, its tip and its outputs go into one batch, so that a crash can
// never leave a recorded tip whose outputs were not applied.
Status Blockchain::writeGenesis(const Block& genesis) {
  Hash hash = genesis.Header.Hash();
  storage::Batch batch = db_.NewBatch();
  const auto ids = primitives::ComputeTxIds(genesis.Txs);
  queueMainChainRecords(batch, genesis, hash, ids.txids, {}, Hash{},
                        compactWork(params_.GenesisBits));
  batch.Put(storage::keys::Tip(), hash);
  for (uint32_t k = 0; k < genesis.Txs[0]->Outputs.size(); ++k) {
    const auto& out = genesis.Txs[0]->Outputs[k];
    batch.Put(storage::keys::UTXO(ids.txids[0], k),
              UTXO{ids.txids[0], k, out.Value, out.ScriptPubKey, 0, true}.Serialize());
  }
  // The genesis block spends nothing, so its undo data is an empty list; the record exists all the
  // same, as for a block that can be looked up by hash.
  batch.Put(storage::keys::Undo(hash), serializeUndoData({}));
  // Naming genesis as the block of the UTXO entries too keeps them in step with the tip written
  // above.
  batch.Put(storage::keys::UTXOTip(), hash);
  return batch.Write();
}

// Walks back to the main chain first, then forward to the tip. Example: the set stands at height
// 100 on a branch that left the main chain after 98, and the tip is at 105. Blocks 100 and 99 are
// disconnected, the set is committed at 98, and blocks 99 to 105 are connected, so the log reports
// 2 disconnected and 7 connected.
Status Blockchain::catchUpCoins() {
  const auto started = std::chrono::steady_clock::now();
  const Hash from = utxoSet_.FlushedBlock();
  auto header = GetBlockHeader(from);
  if (!header) return Fail(Error::Wrap("load the header of the UTXO set's block", header.error()));
  util::Logf(
      "[chain] The UTXO set on disk stands at block {} (height {}), the chain at height {}: "
      "bringing the set to the tip",
      util::ToHex(from), header->Height, height_);
  auto on_main = [this](const BlockHeader& h, const Hash& hash) {
    // The height index may still hold entries of a former branch above the tip, so a match up
    // there would prove nothing.
    if (h.Height > height_) return false;
    auto at = GetBlockHashAtHeight(h.Height);
    return at && *at == hash;
  };
  // The walk back along the branch is taken in as one change, as a reorganisation's is: the undo
  // data of every block of that branch waits for removal, so a write of the set between two of its
  // blocks would delete the undo data that the next step still needs.
  uint64_t disconnected = 0;
  CoinsDelta back(utxoSet_);
  Hash cur = from;
  while (!on_main(*header, cur)) {
    auto block = getBlockLocked(cur);
    if (!block) return Fail(Error::Wrapf(block.error(), "load block {}", util::ToHex(cur)));
    auto undo = ReadUndoData(db_, cur);
    if (!undo) return Fail(undo.error());
    // Blocks come off from the highest down, each one on top of the changes already gathered in
    // back, because a block's undo data fits only the state right after that block.
    back.Disconnect(*block, primitives::ComputeTxIds(block->Txs, &pool_).txids, *undo);
    ++disconnected;
    // header still describes the block just disconnected, so its parent link must be taken before
    // header is replaced. cur and header then name the same block again for the next test.
    cur = header->PreviousHash;
    header = GetBlockHeader(cur);
    if (!header) return Fail(Error::Wrapf(header.error(), "load header {}", util::ToHex(cur)));
  }
  if (disconnected > 0) {
    if (auto st = utxoSet_.Commit(std::move(back), cur); !st) return st;
  }
  util::ProgressLine progress("[chain] Bringing the UTXO set to the tip", header->Height, height_);
  // header now belongs to the last block shared with the main chain and stays fixed during the
  // loop, which is why the closing log line can count the connected blocks from it. Each block
  // gets its own delta and commit, so the next one finds the outputs created before it.
  for (uint64_t height = header->Height + 1; height <= height_; ++height) {
    auto hash = GetBlockHashAtHeight(height);
    if (!hash) return Fail(hash.error());
    auto block = getBlockLocked(*hash);
    if (!block) return Fail(Error::Wrapf(block.error(), "load block {}", util::ToHex(*hash)));
    CoinsDelta delta(utxoSet_);
    delta.Connect(*block, primitives::ComputeTxIds(block->Txs, &pool_).txids);
    if (auto st = utxoSet_.Commit(std::move(delta), *hash); !st) return st;
    progress.Update(height);
  }
  // Writes the result out now, so that the work is not left in the cache alone and repeated after
  // another crash.
  if (auto st = utxoSet_.Flush(); !st) return st;
  util::Logf("[chain] UTXO set brought to the tip: {} block(s) disconnected, {} connected, in {}",
             disconnected, height_ - header->Height,
             util::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - started)));
  return {};
}

// The lock covers a single call, so a height and a hash fetched by two calls may belong to
// different tips. ReadTip gives both from one moment.
uint64_t Blockchain::BestHeight() const {
  std::shared_lock lock(mu_);
  return height_;
}

Hash Blockchain::BestHash() const {
  std::shared_lock lock(mu_);
  return tip_.Hash();
}

BlockHeader Blockchain::BestHeader() const {
  std::shared_lock lock(mu_);
  return tip_;
}

Result<BlockHeader> Blockchain::readHeader(storage::DB& db, const Hash& hash) {
  auto data = db.Get(storage::keys::Block(hash));
  if (!data) return Fail(Error::Wrapf(data.error(), "get block header {}", util::ToHex(hash)));
  return primitives::DeserializeBlockHeader(*data);
}

Result<BlockHeader> Blockchain::GetBlockHeader(const Hash& hash) const {
  return readHeader(db_, hash);
}

mpz_class Blockchain::ChainWork(const Hash& hash) const {
  std::shared_lock lock(mu_);
  return branchChainWork(db_, hash).value_or(mpz_class(0));
}

// Errors stay bare because callers add their own context, as catchUpCoins does with the block's
// hash.
Result<Block> Blockchain::getBlockLocked(const Hash& hash) const {
  auto header_data = db_.Get(storage::keys::Block(hash));
  if (!header_data) return Fail(header_data.error());
  auto header = primitives::DeserializeBlockHeader(*header_data);
  if (!header) return Fail(header.error());
  auto txs_data = db_.Get(storage::keys::BlockTxs(hash));
  if (!txs_data) return Fail(txs_data.error());
  auto txs = primitives::DeserializeTransactions(*txs_data);
  if (!txs) return Fail(txs.error());
  return Block{*header, std::move(*txs)};
}

Result<Bytes> Blockchain::GetBlockBytes(const Hash& hash) const {
  auto header = db_.Get(storage::keys::Block(hash));
  if (!header) return Fail(Error::Wrapf(header.error(), "get block header {}", util::ToHex(hash)));
  auto txs = db_.Get(storage::keys::BlockTxs(hash));
  if (!txs) return Fail(Error::Wrapf(txs.error(), "get block txs {}", util::ToHex(hash)));
  Bytes out;
  out.reserve(header->size() + txs->size());
  // Relies on the encoding of a block being its header followed directly by its transaction list,
  // the two parts that queueBlockData stores.
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), txs->begin(), txs->end());
  return out;
}

Result<Block> Blockchain::GetBlock(const Hash& hash) const {
  auto header_data = db_.Get(storage::keys::Block(hash));
  if (!header_data) {
    return Fail(Error::Wrapf(header_data.error(), "get block header {}", util::ToHex(hash)));
  }
  auto header = primitives::DeserializeBlockHeader(*header_data);
  if (!header) return Fail(Error::Wrap("deserialize block header", header.error()));
  auto txs_data = db_.Get(storage::keys::BlockTxs(hash));
  if (!txs_data) {
    return Fail(Error::Wrapf(txs_data.error(), "get block txs {}", util::ToHex(hash)));
  }
  auto txs = primitives::DeserializeTransactions(*txs_data);
  if (!txs) return Fail(Error::Wrap("deserialize block txs", txs.error()));
  return Block{*header, std::move(*txs)};
}

Result<Hash> Blockchain::GetBlockHashAtHeight(uint64_t height) const {
  auto data = db_.Get(storage::keys::Height(height));
  if (!data) return Fail(Error::Wrapf(data.error(), "get block hash at height {}", height));
  // Checked first because ToArray<32> takes only a pointer and cannot see how long the value is.
  if (data->size() != 32) return Failf("invalid hash length {} at height {}", data->size(), height);
  return ToArray<32>(data->data());
}

// Follows parent hashes instead of the height index, so it also works for a header on a side
// branch. With newest at height 2 and a count of 61 it collects heights 2, 1, 0 and returns them
// as 0, 1, 2.
Result<std::vector<BlockHeader>> Blockchain::fetchPrevHeaderWindow(const BlockHeader* newest,
                                                                   int count) const {
  std::vector<BlockHeader> window;
  if (newest == nullptr || count <= 0) return window;
  window.reserve(static_cast<size_t>(count));
  BlockHeader current = *newest;
  while (true) {
    window.push_back(current);
    // Tested after the push and before the parent is read, so the genesis block is included and
    // its parent is never looked up.
    if (current.Height == 0 || window.size() == static_cast<size_t>(count)) break;
    auto parent = GetBlockHeader(current.PreviousHash);
    if (!parent) {
      return Fail(Error::Wrapf(parent.error(), "walk prev from height {}", current.Height));
    }
    current = *parent;
  }
  std::reverse(window.begin(), window.end());
  return window;
}

// The window is passed as a callback, so the headers are read from the store only if the rule that
// applies asks for them.
Result<uint32_t> Blockchain::calcExpectedBits(uint64_t height, const BlockHeader* parent,
                                              int64_t timestamp) const {
  return consensus::ExpectedBits(height, parent, timestamp, RetargetRulesOf(params_),
                                 [&](int count) { return fetchPrevHeaderWindow(parent, count); });
}

Result<uint32_t> Blockchain::CalcNextBits() const {
  std::shared_lock lock(mu_);
  return calcNextBitsLocked();
}

// Kept apart from CalcNextBits so that ReadTip, which already holds the read lock, can call it
// without locking mu_ a second time.
Result<uint32_t> Blockchain::calcNextBitsLocked() const {
  // The comparison is strict. With a block time of 60 and a tip stamped 1000, the limit is 1120,
  // and the easier bits are given from 1121 on.
  if (params_.AllowMinDifficultyBlocks &&
      util::UnixNow() > tip_.Timestamp + 2 * params_.BlockTime) {
    return params_.PowLimitBits;
  }
  // The block being prepared has height height_ + 1, so this asks whether that height is still
  // below the first retarget height.
  if (height_ < consensus::kFirstRetargetHeight - 1) return params_.PowLimitBits;
  auto window = fetchPrevHeaderWindow(&tip_, kRetargetHeaders);
  if (!window) return Fail(Error::Wrap("fetch lwma window", window.error()));
  return consensus::NextRequiredBitsLWMA(*window, params_.BlockTime, params_.PowLimitBits);
}

Status Blockchain::Flush() {
  std::shared_lock lock(mu_);
  return utxoSet_.Flush();
}

Status Blockchain::FlushIfDue() {
  std::shared_lock lock(mu_);
  return utxoSet_.FlushIfDue();
}

Status Blockchain::ProcessBlock(const Block& block) {
  return ProcessBlockAt(block, util::UnixNow());
}

// The lambda bounds the lock's scope: everything in it runs under the write lock, and the observer
// is called after it has returned. Both outcomes pass through timed, so took is set for refused
// blocks as well.
Status Blockchain::ProcessBlockAt(const Block& block, int64_t now) {
  std::chrono::steady_clock::duration took{};
  Status st = [&]() -> Status {
    std::unique_lock lock(mu_);
    // Started once the lock is held, so time spent waiting for it is not counted.
    const auto start = std::chrono::steady_clock::now();
    const auto timed = [&](Status s) {
      took = std::chrono::steady_clock::now() - start;
      return s;
    };
    ChainUpdate update(*this, now);
    // Returned unwrapped and before Commit, so the caller sees the refusal as ChainUpdate reported
    // it.
    if (auto st = update.ProcessBlock(block); !st) return timed(st);
    if (auto st = update.Commit(); !st) {
      return timed(Fail(Error::Wrap("write block to storage", st.error())));
    }
    // The version moves first: a transaction checked against the former tip and pooled after the
    // hook has run would be confirmed already, and the pool refuses it once the version moved.
    tipVersion_.fetch_add(1, std::memory_order_release);
    if (connectHook_) {
      // Still under the lock, so that no reader of the tip finds the pool behind it.
      if (update.reconnected().empty()) {
        connectHook_(update.disconnected(), std::span<const Block>(&block, 1));
      } else {
        connectHook_(update.disconnected(), update.reconnected());
      }
    }
    return timed({});
  }();
  // Outside the lock: the observer is another component's code.
  if (observer_) observer_(block, st.has_value(), took);
  return st;
}

}  // namespace dvnt::chain
