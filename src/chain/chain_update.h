// One run of block acceptance, including fork handling and reorganisation. It works on a staged
// view of the store (an OverlayDB) and on a working copy of the tip, and publishes both only when
// every step has succeeded: the main chain changes in one atomic commit, and a failure anywhere
// leaves the store's main chain, its UTXO set and the in-memory tip exactly as they were.
//
// Side-chain blocks are written straight to the store, since they are kept whatever the outcome;
// a deeper-fork block goes there in one write together with its chain work; a block is stored only
// once it has passed every check that needs no UTXO set, so that neither a corrupted copy of a
// genuine block nor a block without its work is kept. Used only by Blockchain::ProcessBlock, under
// the chain's write lock.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <vector>

#include "chain/blockchain.h"
#include "chain/utxo.h"
#include "primitives/block.h"
#include "storage/overlay_db.h"
#include "util/error.h"

namespace dvnt::chain {

class ChainUpdate {
 public:
  ChainUpdate(Blockchain& chain, int64_t now);

  // Decides where the block belongs and stages the resulting main-chain change. On an error the
  // update must be dropped without Commit: that is the whole rollback, since nothing of the main
  // chain has reached the store and the chain's tip has not moved.
  Status ProcessBlock(const primitives::Block& block);
  // Writes the staged change in one batch, then moves the chain's in-memory tip.
  Status Commit();
  // The blocks a reorganisation connected, in ascending height; empty when there was none.
  std::vector<primitives::Block>& reconnected() { return reconnected_; }
  // The blocks it took off the main chain, in descending height (the former tip first).
  std::vector<primitives::Block>& disconnected() { return disconnected_; }

  // Exposed for tests of the fork machinery.
  struct Ancestry {
    std::vector<Hash> mainBranch;  // ascending height, ancestor excluded, main tip included
    std::vector<Hash> sideBranch;  // ascending height, ancestor excluded, side tip included
    Hash ancestor{};
  };
  Result<Ancestry> findCommonAncestor(const Hash& mainTip, const Hash& sideTip);
  Result<mpz_class> computeBranchChainWork(const Hash& hash);

 private:
  // Which caller's wording the connect step uses.
  enum class Wording { kProcessBlock, kApplyLocked };

  // The bits and median-time rules of the block against its parent.
  Status checkHeaderContext(const primitives::Block& block, const primitives::BlockHeader& parent,
                            Wording wording);
  // What a block must pass before it is stored without being connected: the header checks that
  // connecting it would make first, on its own branch, and the rules that need no UTXO set.
  Status checkSideBlock(const primitives::Block& block);
  // Validates the block on top of the working tip and stages every record of a connected block.
  Status connectBlock(const primitives::Block& block, const Hash& hash, Wording wording);
  Status applyLocked(const primitives::Block& block);
  // Stages the block's disconnection: its outputs go, the ones it spent come back, and its undo
  // data is marked for removal once the set no longer needs it.
  Status revertBlock(const primitives::Block& block);
  Status handleSiblingBlock(const primitives::Block& block, const Hash& hash);
  Status handleDeeperFork(const primitives::Block& block, const Hash& hash);
  Status reorgToSideBranch(const Hash& sideTip);
  Status storeSideChainBlockLocked(const primitives::Block& block, const Hash& hash);

  Blockchain& chain_;
  storage::DB& store_;  // the real store, for records kept whatever the outcome
  storage::OverlayDB view_;
  CoinsDelta coins_;  // over the chain's UTXO set
  int64_t now_;
  primitives::BlockHeader tip_;  // working copy
  uint64_t height_;
  std::vector<primitives::Block> reconnected_;
  std::vector<primitives::Block> disconnected_;
};

}  // namespace dvnt::chain
