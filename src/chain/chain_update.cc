#include "chain/chain_update.h"

#include "chain/block_filter.h"
#include "chain/chain_work.h"
#include "chain/utxo.h"
#include "chain/validation.h"
#include "consensus/median_time.h"
#include "consensus/pow.h"
#include "storage/keys.h"
#include "util/hex.h"
#include "util/log.h"

namespace dvnt::chain {

using primitives::Block;
using primitives::BlockHeader;
using util::ToHex;

namespace {

constexpr int kMedianTimeWindow = 11;

std::string WorkText(const mpz_class& work) { return work.get_str(10); }

// A refusal of the given kind (ErrInvalidBlock, ErrMissingParent) with its own text.
template <typename... Args>
std::unexpected<Error> FailKind(const Error& kind, fmt::format_string<Args...> format,
                                Args&&... args) {
  return Fail(Error::Wrapping(fmt::format(format, std::forward<Args>(args)...), kind));
}

// A rule of the block failed: the same text, of the kind ErrInvalidBlock. A timestamp ahead of
// our clock is the one rule that time may cure; it keeps its own kind.
Error Invalid(const Error& err) {
  if (Is(err, ErrBlockTimeTooNew)) return err;
  return Error::Wrapping(err.message(), ErrInvalidBlock);
}

}  // namespace

ChainUpdate::ChainUpdate(Blockchain& chain, int64_t now)
    : chain_(chain),
      store_(chain.db_),
      view_(chain.db_),
      coins_(chain.utxoSet_),
      now_(now),
      tip_(chain.tip_),
      height_(chain.height_) {}

Status ChainUpdate::ProcessBlock(const Block& block) {
  const Hash hash = block.Header.Hash();
  if (auto has = store_.Has(storage::keys::Block(hash)); has && *has) {
    return Failf("block {} already exists", ToHex(hash));
  }
  if (block.Header.Height == 0) {
    return FailKind(ErrInvalidBlock,
                    "block {} has height 0: only the genesis block stands at height 0",
                    ToHex(hash));
  }
  const Hash tip_hash = tip_.Hash();
  if (block.Header.PreviousHash != tip_hash) {
    if (block.Header.PreviousHash == tip_.PreviousHash && block.Header.Height == height_) {
      return handleSiblingBlock(block, hash);
    }
    if (!Blockchain::readHeader(store_, block.Header.PreviousHash)) {
      return FailKind(ErrMissingParent, "block does not extend current tip (parent={} tip={})",
                      ToHex(block.Header.PreviousHash), ToHex(tip_hash));
    }
    return handleDeeperFork(block, hash);
  }
  if (block.Header.Height != height_ + 1) {
    return FailKind(ErrMissingParent, "block height {} is not tip+1 (tip={})", block.Header.Height,
                    height_);
  }
  return connectBlock(block, hash, Wording::kProcessBlock);
}

Status ChainUpdate::applyLocked(const Block& block) {
  return connectBlock(block, block.Header.Hash(), Wording::kApplyLocked);
}

Status ChainUpdate::checkHeaderContext(const Block& block, const BlockHeader& parent,
                                       Wording wording) {
  const bool pb = wording == Wording::kProcessBlock;
  const BlockHeader& h = block.Header;
  auto expected = chain_.calcExpectedBits(h.Height, &parent, h.Timestamp);
  if (!expected) return Fail(Error::Wrap("calc expected bits", expected.error()));
  if (h.Bits != *expected) {
    if (pb) {
      return FailKind(ErrInvalidBlock,
                      "block bits {:08x} does not match expected {:08x} at height {}", h.Bits,
                      *expected, h.Height);
    }
    return FailKind(ErrInvalidBlock, "block bits {:08x} does not match expected {:08x}", h.Bits,
                    *expected);
  }

  if (h.Height > 0) {
    auto window = chain_.fetchPrevHeaderWindow(&parent, kMedianTimeWindow);
    if (!window) {
      return Fail(pb ? Error::Wrap("fetch mtp window", window.error()) : window.error());
    }
    int64_t mtp = consensus::CalcMedianTimePast(*window);
    if (h.Timestamp <= mtp) {
      if (pb) {
        return FailKind(ErrInvalidBlock, "block timestamp {} not greater than median-time-past {}",
                        h.Timestamp, mtp);
      }
      return FailKind(ErrInvalidBlock, "block timestamp {} not greater than mtp {}", h.Timestamp,
                      mtp);
    }
  }
  return {};
}

Status ChainUpdate::checkSideBlock(const Block& block) {
  auto parent = Blockchain::readHeader(store_, block.Header.PreviousHash);
  if (!parent) return Fail(Error::Wrap("load parent header", parent.error()));
  if (auto st = checkHeaderContext(block, *parent, Wording::kProcessBlock); !st) return st;
  if (auto st = ValidateBlockHeaderAt(block, &*parent, chain_.params_, now_); !st) {
    return Fail(Error::Wrap("invalid block header", Invalid(st.error())));
  }
  if (auto st = CheckBlockSanity(block, chain_.params_); !st) return Fail(Invalid(st.error()));
  return {};
}

Status ChainUpdate::connectBlock(const Block& block, const Hash& hash, Wording wording) {
  const bool pb = wording == Wording::kProcessBlock;
  const BlockHeader& h = block.Header;

  auto parent = Blockchain::readHeader(view_, h.PreviousHash);
  if (!parent) {
    return Fail(Error::Wrapping(fmt::format("get previous header: {}", parent.error().message()),
                                ErrMissingParent));
  }
  if (auto st = checkHeaderContext(block, *parent, wording); !st) return st;

  const char* invalid = pb ? "block validation failed" : "block validation";
  BlockValidation validation(block, chain_.params_, &chain_.pool_);
  if (auto st = validation.Start(&*parent, coins_, now_); !st) {
    return Fail(Error::Wrap(invalid, Invalid(st.error())));
  }
  // Every id is hashed once, by validation, and used by every record below.
  const primitives::TxIds& ids = validation.Ids();

  // The block's records are staged while its script checks run on the pool. They reach the view
  // before the checks end, which is safe: an update that fails anywhere is dropped whole.
  if (!validation.Failing()) {
    storage::Batch batch = view_.NewBatch();
    // The outputs this block spends: its undo data, and their scripts for its filter.
    const std::vector<spentUTXO> spent = validation.SpentRecords();
    std::vector<Bytes> spent_scripts;
    spent_scripts.reserve(spent.size());
    for (const spentUTXO& record : spent) spent_scripts.push_back(record.utxo.Script);
    Hash prev_filter_header{};
    if (auto ch = view_.Get(storage::keys::FilterHeader(h.PreviousHash)); ch && ch->size() == 32) {
      prev_filter_header = ToArray<32>(ch->data());
    }
    mpz_class work = getChainWork(view_, h.PreviousHash) + compactWork(h.Bits);
    // A block connected by a reorganisation is a stored side-chain block: its header and
    // transactions are not staged again, which keeps a deep reorganisation's batch smaller.
    queueMainChainRecords(batch, block, hash, ids.txids, spent_scripts, prev_filter_header, work,
                          !pb);
    batch.Put(storage::keys::Tip(), hash);
    batch.Put(storage::keys::Undo(hash), serializeUndoData(spent));
    if (chain_.utxoSet_.UndoRemovalPending(hash)) {
      batch.Delete(storage::keys::UndoRemoval(hash));
    }
    // The outputs change in memory only; the set's cache writes them out later.
    coins_.Connect(block, ids.txids);
    if (auto st = batch.WriteAndClear(); !st) {
      return Fail(Error::Wrap(pb ? "write block to storage" : "write block", st.error()));
    }
    // A block that extends the tip is the whole of its update: the store's batch can be built
    // now, while the checks still run. (A reorganisation's batch is built at Commit.)
    if (pb) view_.PrepareCommit();
  }
  if (auto st = validation.Finish(); !st) {
    return Fail(Error::Wrap(invalid, Invalid(st.error())));
  }
  tip_ = h;
  height_ = h.Height;
  return {};
}

Status ChainUpdate::revertBlock(const Block& block) {
  const Hash hash = block.Header.Hash();
  auto undo = ReadUndoData(view_, hash);
  if (!undo) return Fail(undo.error());
  coins_.Disconnect(block, primitives::ComputeTxIds(block.Txs).txids, *undo);
  // The undo data stays until the set's entries, which may still stand on this block, are
  // written past it.
  return view_.Put(storage::keys::UndoRemoval(hash), {});
}

Status ChainUpdate::storeSideChainBlockLocked(const Block& block, const Hash& hash) {
  storage::Batch batch = store_.NewBatch();
  queueBlockData(batch, block, hash);
  return batch.Write();
}

Status ChainUpdate::handleSiblingBlock(const Block& block, const Hash& hash) {
  if (auto st = checkSideBlock(block); !st) {
    return Fail(Error::Wrap("sibling block rejected", st.error()));
  }
  if (auto st = storeSideChainBlockLocked(block, hash); !st) {
    return Fail(Error::Wrap("store side-chain block", st.error()));
  }
  mpz_class challenger = compactWork(block.Header.Bits);
  mpz_class current = compactWork(tip_.Bits);
  if (challenger <= current) {
    return Failf("sibling fork ignored: challenger {} work {} ≤ tip {} work {}", ToHex(hash),
                 WorkText(challenger), ToHex(tip_.Hash()), WorkText(current));
  }
  auto tip_block = chain_.getBlockLocked(tip_.Hash());
  if (!tip_block) return Fail(Error::Wrap("reorg: load current tip", tip_block.error()));
  if (auto st = revertBlock(*tip_block); !st) {
    return Fail(Error::Wrap("reorg: revert current tip", st.error()));
  }
  disconnected_.push_back(std::move(*tip_block));
  auto parent = Blockchain::readHeader(view_, tip_.PreviousHash);
  if (!parent) {
    return Fail(Error::Wrap("reorg: load parent header", parent.error()));
  }
  tip_ = *parent;
  height_ = parent->Height;
  if (auto st = applyLocked(block); !st) {
    // The challenger is stored: a block built on it must not make the same attempt again.
    if (Is(st.error(), ErrInvalidBlock)) chain_.invalid_.insert(hash);
    return Fail(Error::Wrap("reorg: challenger rejected, original tip restored", st.error()));
  }
  return {};
}

Status ChainUpdate::handleDeeperFork(const Block& block, const Hash& hash) {
  if (!consensus::HashMeetsDifficulty(block.Header.Bits, hash)) {
    return FailKind(ErrInvalidBlock, "deeper fork: PoW check failed for {}", ToHex(hash));
  }
  // Refused before it is stored: its parent is known to be invalid, so it is too.
  if (chain_.invalid_.contains(block.Header.PreviousHash)) {
    return FailKind(ErrInvalidBlock, "deeper fork: block {} builds on invalid block {}",
                    ToHex(hash), ToHex(block.Header.PreviousHash));
  }
  if (auto st = checkSideBlock(block); !st) {
    return Fail(Error::Wrap("deeper fork: block rejected", st.error()));
  }
  // The block and its chain work reach the store in one write: a block stored without its record
  // would later be taken as a branch with no work. The work is the block's own plus its parent's
  // branch work, so it is known before anything is written.
  auto parent_work = computeBranchChainWork(block.Header.PreviousHash);
  if (!parent_work) return Fail(Error::Wrap("deeper fork: chainwork", parent_work.error()));
  const mpz_class branch_work = *parent_work + compactWork(block.Header.Bits);
  {
    storage::Batch batch = store_.NewBatch();
    queueBlockData(batch, block, hash);
    putChainWork(batch, branch_work, hash);
    if (auto st = batch.Write(); !st) {
      return Fail(Error::Wrap("deeper fork: store block", st.error()));
    }
  }
  const Hash tip_hash = tip_.Hash();
  mpz_class main_work = getChainWork(store_, tip_hash);
  if (main_work == 0) {
    if (auto computed = computeBranchChainWork(tip_hash)) {
      main_work = *computed;
      storage::Batch batch = store_.NewBatch();
      putChainWork(batch, main_work, tip_hash);
      (void)batch.Write();
    }
  }
  if (branch_work > main_work) return reorgToSideBranch(hash);
  return Failf("deeper fork stored: branch work {} ≤ main work {}", WorkText(branch_work),
               WorkText(main_work));
}

Status ChainUpdate::reorgToSideBranch(const Hash& sideTip) {
  auto ancestry = findCommonAncestor(tip_.Hash(), sideTip);
  if (!ancestry) return Fail(Error::Wrap("reorg: common ancestor", ancestry.error()));
  // The side branch's blocks from the index on are invalid: the one there broke a rule, or holds
  // one below it, and the others build on it.
  const auto invalidate_from = [&](size_t index) {
    for (size_t i = index; i < ancestry->sideBranch.size(); ++i) {
      chain_.invalid_.insert(ancestry->sideBranch[i]);
    }
  };
  // A branch through a block already found invalid is refused without reverting anything.
  for (size_t i = 0; i < ancestry->sideBranch.size(); ++i) {
    const Hash& side_hash = ancestry->sideBranch[i];
    if (chain_.invalid_.contains(side_hash)) {
      invalidate_from(i);
      return FailKind(ErrInvalidBlock, "reorg: side branch holds invalid block {}",
                      ToHex(side_hash));
    }
  }

  for (auto it = ancestry->mainBranch.rbegin(); it != ancestry->mainBranch.rend(); ++it) {
    auto main_block = chain_.getBlockLocked(*it);
    if (!main_block) {
      return Fail(Error::Wrapf(main_block.error(), "reorg: load main block {}", ToHex(*it)));
    }
    if (auto st = revertBlock(*main_block); !st) {
      return Fail(Error::Wrapf(st.error(), "reorg: revert {}", ToHex(*it)));
    }
    disconnected_.push_back(std::move(*main_block));
  }
  auto ancestor = Blockchain::readHeader(view_, ancestry->ancestor);
  if (!ancestor) {
    return Fail(Error::Wrap("reorg: load ancestor header", ancestor.error()));
  }
  tip_ = *ancestor;
  height_ = ancestor->Height;

  for (size_t i = 0; i < ancestry->sideBranch.size(); ++i) {
    const Hash& side_hash = ancestry->sideBranch[i];
    auto side_block = chain_.getBlockLocked(side_hash);
    if (!side_block) {
      return Fail(Error::Wrapf(side_block.error(), "reorg: load side block {}", ToHex(side_hash)));
    }
    if (auto st = applyLocked(*side_block); !st) {
      if (Is(st.error(), ErrInvalidBlock)) invalidate_from(i);
      return Fail(Error::Wrapf(st.error(), "reorg: apply side block {}", ToHex(side_hash)));
    }
    reconnected_.push_back(std::move(*side_block));
  }
  return {};
}

Result<mpz_class> ChainUpdate::computeBranchChainWork(const Hash& hash) {
  return branchChainWork(store_, hash);
}

// A block is on the main chain exactly when the height index at its height names it and that
// height is not above the tip: every main-chain height has its entry. So the walk from the side
// tip stops at the first main-chain block without walking the main chain down to genesis.
Result<ChainUpdate::Ancestry> ChainUpdate::findCommonAncestor(const Hash& mainTip,
                                                              const Hash& sideTip) {
  auto main_tip = Blockchain::readHeader(view_, mainTip);
  if (!main_tip) return Fail(Error::Wrapf(main_tip.error(), "main walk at {}", ToHex(mainTip)));
  auto on_main = [&](const BlockHeader& header, const Hash& hash) {
    if (header.Height > main_tip->Height) return false;
    auto at = view_.Get(storage::keys::Height(header.Height));
    return at && at->size() == 32 && ToArray<32>(at->data()) == hash;
  };

  Ancestry result;
  Hash cur = sideTip;
  while (true) {
    auto header = Blockchain::readHeader(view_, cur);
    if (!header) return Fail(Error::Wrapf(header.error(), "side walk at {}", ToHex(cur)));
    if (on_main(*header, cur)) break;
    result.sideBranch.insert(result.sideBranch.begin(), cur);
    if (header->Height == 0) {
      return Failf("no common ancestor: side chain reaches genesis without meeting main");
    }
    cur = header->PreviousHash;
  }
  result.ancestor = cur;

  Hash walk = mainTip;
  while (walk != result.ancestor) {
    auto header = Blockchain::readHeader(view_, walk);
    if (!header) return Fail(Error::Wrapf(header.error(), "main walk at {}", ToHex(walk)));
    result.mainBranch.insert(result.mainBranch.begin(), walk);
    if (header->Height == 0) {
      return Failf("no common ancestor: side chain reaches genesis without meeting main");
    }
    walk = header->PreviousHash;
  }
  return result;
}

Status ChainUpdate::Commit() {
  if (auto st = view_.Commit(&chain_.pool_); !st) return st;
  const Status flushed = chain_.utxoSet_.Commit(std::move(coins_), tip_.Hash());
  chain_.tip_ = tip_;
  chain_.height_ = height_;
  // The block is connected whatever became of the write of the cache, which is tried again with
  // the next block.
  if (!flushed) util::Logf("[chain] {}", flushed.error().message());
  return {};
}

}  // namespace dvnt::chain
