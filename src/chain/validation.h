// The consensus rules for headers, blocks and transactions. Stateless checks that read the UTXO
// set and write nothing; each returns the first rule that fails, rules tested in a fixed order.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "chain/params.h"
#include "chain/policy.h"
#include "chain/utxo.h"
#include "primitives/block.h"
#include "primitives/merkle.h"
#include "util/error.h"
#include "util/thread_pool.h"

namespace dvnt::chain {

// A coinbase output may be spent in a block at least this many blocks above its own.
inline constexpr uint64_t kCoinbaseMaturity = 100;

// InitialReward >> (height / HalvingInterval), and 0 from 64 halvings on.
int64_t BlockSubsidy(uint64_t height, const ChainParams& params);

// A header whose timestamp lies too far ahead of our clock: not proof that the block is invalid,
// since the clock may catch up (a refusal for it matches this with Is).
extern const Error ErrBlockTimeTooNew;

// Proof of work, height and parent link, and timestamp against the parent and the clock (at most
// two hours ahead of now, Unix seconds; else an error matching ErrBlockTimeTooNew). prevHeader is
// absent only for height 0.
Status ValidateBlockHeader(const primitives::Block& block,
                           const primitives::BlockHeader* prevHeader, const ChainParams& params);
Status ValidateBlockHeaderAt(const primitives::Block& block,
                             const primitives::BlockHeader* prevHeader, const ChainParams& params,
                             int64_t now);

// The header, then the block's structure (coinbase, weight, merkle root, reward, witness
// commitment, administration fee), then every other transaction against the UTXO set at the
// block's height.
Status ValidateBlock(const primitives::Block& block, const primitives::BlockHeader* prevHeader,
                     const UTXOLookup& utxos, const ChainParams& params);
Status ValidateBlockAt(const primitives::Block& block, const primitives::BlockHeader* prevHeader,
                       const UTXOLookup& utxos, const ChainParams& params, int64_t now);

// ValidateBlockAt in two steps, so that a caller can do its own work while the script checks run
// on a pool: Start applies the rules in the same order and hands each transaction's script checks
// to the pool as soon as its spent outputs are found; Finish waits for them. An error from Start
// is the block's answer, and Finish repeats it; otherwise Finish gives the answer, the first
// failure in block order, exactly as ValidateBlockAt would. Block, params and utxos must outlive
// the object; destruction waits for checks still running.
class BlockValidation {
 public:
  // Without a pool the script checks, and the hashing of the transaction ids, run on the caller.
  BlockValidation(const primitives::Block& block, const ChainParams& params,
                  util::ThreadPool* pool);
  ~BlockValidation();
  BlockValidation(const BlockValidation&) = delete;
  BlockValidation& operator=(const BlockValidation&) = delete;

  Status Start(const primitives::BlockHeader* prevHeader, const UTXOLookup& utxos, int64_t now);
  // The block's transaction ids, hashed by Start once the header has passed (a header that fails
  // its proof of work costs no hashing of transactions); complete when Start succeeded.
  const primitives::TxIds& Ids() const { return ids_; }
  // Whether Start met a failing rule; Finish will fail then, possibly with an earlier script's.
  bool Failing() const { return firstOther_.has_value(); }
  // The outputs that the transactions after the coinbase spend, in block and input order, as
  // undo records; complete when Start succeeded and nothing is Failing.
  std::vector<spentUTXO> SpentRecords() const;
  Status Finish();

 private:
  struct FoundTx;
  struct ScriptJob;
  static constexpr size_t kInputsPerJob = 16;

  Status start(const primitives::BlockHeader* prevHeader, const UTXOLookup& utxos, int64_t now);
  void runScriptJob(size_t j, ScriptJob& job);

  const primitives::Block& block_;
  const ChainParams& params_;
  util::ThreadPool* pool_;
  primitives::TxIds ids_;
  std::optional<Error> startError_;  // Start's answer when it refused the block
  // Lists: the pool reads the entries while later ones are added, so they must never move.
  std::list<FoundTx> found_;
  std::list<ScriptJob> jobs_;
  std::optional<Error> firstOther_;            // the first failure that is not a script's
  std::atomic<size_t> firstFailed_{SIZE_MAX};  // index of the first job whose scripts failed
  std::atomic<bool> cancelled_{false};         // Start has refused the block
  util::JobGroup group_;                       // last: destroyed (waited for) first
};

// The rules of a block that need neither its parent nor the UTXO set: at least one transaction,
// the weight limit, one coinbase and it first, the merkle root with no repeated transaction or
// subtree, the coinbase's claim at the header's height, the witness commitment and the
// administration fee above height 0, and each other transaction's shape (inputs, outputs, output
// values, administration-fee output) with no output spent twice in the block. A block failing them
// is invalid on every branch; block acceptance runs them before it stores a block that it does not
// connect at once, so that a stored block is never a corrupted copy of a genuine one.
Status CheckBlockSanity(const primitives::Block& block, const ChainParams& params);

// A non-coinbase transaction meant for a block at height: values, administration fee, spent
// outputs (existence, coinbase maturity, relative height lock), scripts, and fee >= 0. The
// consensus rules alone, exactly as a block's transactions are judged.
Status ValidateTx(const primitives::Transaction& tx, const UTXOLookup& utxos, uint64_t height,
                  const ChainParams& params);

// The check every path into the pool runs (peer relay, sendrawtransaction, the payout sweeper):
// ValidateTx with the pool's policy on top, which blocks never see. First the weight, at most
// kMaxPoolTxWeight ("tx weight %d exceeds policy limit %d"); then ValidateTx's rules in their
// order, with each input's signature checks limited by a SigCheckBudget of its witness size,
// counted as the scripts run so that an input stops at the check that would pass its budget
// ("input %d script failure: signature checks exceed budget %d (%d-byte witness)").
Status ValidateTxForPool(const primitives::Transaction& tx, const UTXOLookup& utxos,
                         uint64_t height, const ChainParams& params);

}  // namespace dvnt::chain
