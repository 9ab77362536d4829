#include "chain/validation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "chain/script.h"
#include "chain/sighash.h"
#include "consensus/pow.h"
#include "primitives/keyed_hash.h"
#include "primitives/merkle.h"
#include "util/clock.h"
#include "util/hex.h"

namespace dvnt::chain {

using primitives::Block;
using primitives::BlockHeader;
using primitives::OutPoint;
using primitives::Transaction;
using util::ToHex;

namespace {

constexpr int64_t kMaxFutureSeconds = consensus::kMaxFutureBlockTime;

// Transactions whose scripts passed the pool's checks, which hold every consensus rule of a script
// and more: a block that carries one need not run its scripts again, which makes up most of the
// work of connecting a block of transactions already relayed. Keyed by the witness id, which
// commits to every byte of the transaction (a copy with another witness is checked afresh), and by
// the network, which signatures commit to; the outputs spent are fixed by their outpoints, whose
// ids commit to them. Bounded, oldest out first; an entry stays after a block used it, for a
// reorganisation may bring the transaction back in another block. Safe from any thread.
class VerifiedScripts {
 public:
  static constexpr size_t kCapacity = 100'000;

  void Add(const Hash& wtxid, uint32_t net) {
    std::lock_guard lock(mu_);
    if (!set_.insert({wtxid, net}).second) return;
    order_.push_back({wtxid, net});
    while (order_.size() > kCapacity) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }

  bool Contains(const Hash& wtxid, uint32_t net) {
    std::lock_guard lock(mu_);
    return set_.contains({wtxid, net});
  }

 private:
  struct Key {
    Hash wtxid;
    uint32_t net;
    bool operator==(const Key&) const = default;
  };
  struct KeyHasher {
    size_t operator()(const Key& k) const { return primitives::TxIDHasher{}(k.wtxid) ^ k.net; }
  };
  std::mutex mu_;
  std::unordered_set<Key, KeyHasher> set_;
  std::deque<Key> order_;
};

VerifiedScripts& verifiedScripts() {
  static VerifiedScripts verified;
  return verified;
}

constexpr uint32_t kSequenceDisableFlag = 0x80000000;  // relative lock off
constexpr uint32_t kSequenceTypeFlag = 0x00400000;     // time form: not enforced
constexpr uint32_t kSequenceHeightMask = 0x0000FFFF;

bool HasAdminFeeOutput(const Transaction& tx, const Bytes& adminScript, int64_t fee) {
  for (const auto& out : tx.Outputs) {
    if (out.Value >= fee && out.ScriptPubKey == adminScript) return true;
  }
  return false;
}

__extension__ typedef unsigned __int128 uint128;

// A 128-bit sum in decimal.
std::string Decimal(uint128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// Signed 64-bit addition that wraps instead of overflowing.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// What the checks before the scripts learn about a transaction's inputs.
struct SpentOutputs {
  std::vector<UTXO> outputs;  // in input order
  std::vector<int64_t> values;
  int64_t inputSum = 0;
  int64_t outputSum = 0;
};

// The rules of a transaction that need nothing but the transaction: counts, output values and the
// administration fee. Gives the sum of the output values.
Result<int64_t> checkTxShape(const Transaction& tx, const ChainParams& params,
                             const Bytes& adminScript) {
  if (tx.Inputs.empty()) return Failf("transaction has no inputs");
  if (tx.Outputs.empty()) return Failf("transaction has no outputs");
  int64_t output_sum = 0;
  for (size_t k = 0; k < tx.Outputs.size(); ++k) {
    int64_t value = tx.Outputs[k].Value;
    output_sum = WrappingAdd(output_sum, value);
    if (value < 1) return Failf("output {} has non-positive value {}", k, value);
    if (output_sum < 0) return Failf("output value overflow");
  }
  if (!adminScript.empty() && !HasAdminFeeOutput(tx, adminScript, params.AdminFeeAtoms)) {
    return Failf("transaction missing required admin fee output of {} atoms to {}",
                 params.AdminFeeAtoms, params.AdminAddress);
  }
  return output_sum;
}

// Every rule of a transaction that comes before its scripts: its shape, then each spent output
// (existence, coinbase maturity, relative lock, input sum).
Status checkTxInputs(const Transaction& tx, const UTXOLookup& utxos, uint64_t height,
                     const ChainParams& params, const Bytes& adminScript, SpentOutputs& spent) {
  auto output_sum = checkTxShape(tx, params, adminScript);
  if (!output_sum) return Fail(output_sum.error());
  spent.outputs.reserve(tx.Inputs.size());
  spent.values.reserve(tx.Inputs.size());
  int64_t input_sum = 0;
  const bool relative_locks = tx.Version >= 2;
  for (size_t j = 0; j < tx.Inputs.size(); ++j) {
    const auto& in = tx.Inputs[j];
    auto utxo = utxos.Get(in.PreviousOutput);
    if (!utxo) {
      return Failf("input {} references non-existent UTXO {}:{}", j, ToHex(in.PreviousOutput.TxID),
                   in.PreviousOutput.Index);
    }
    if (utxo->IsCoinbase && height - utxo->Height < kCoinbaseMaturity) {
      return Failf("input {} spends immature coinbase output (height {}, current {})", j,
                   utxo->Height, height);
    }
    if (relative_locks && (in.Sequence & kSequenceDisableFlag) == 0 &&
        (in.Sequence & kSequenceTypeFlag) == 0) {
      uint64_t needed = in.Sequence & kSequenceHeightMask;
      if (height < utxo->Height + needed) {
        return Failf(
            "input {}: BIP-68 relative timelock not satisfied: prevout confirmed at height {}, "
            "needs {} confirmations, current height {}",
            j, utxo->Height, needed, height);
      }
    }
    input_sum = WrappingAdd(input_sum, utxo->Value);
    if (input_sum < 0) return Failf("input value overflow");
    spent.values.push_back(utxo->Value);
    spent.outputs.push_back(std::move(*utxo));
  }
  spent.inputSum = input_sum;
  spent.outputSum = *output_sum;
  return {};
}

std::vector<ByteView> ScriptViews(const SpentOutputs& spent) {
  std::vector<ByteView> views;
  views.reserve(spent.outputs.size());
  for (const UTXO& out : spent.outputs) views.push_back(out.Script);
  return views;
}

// Whether the scripts are judged for a block (the consensus rules alone) or for the pool (with the
// policy's signature-check budget per input).
enum class ScriptRules { kConsensus, kPoolPolicy };

// The script checks of the inputs [begin, end), in input order; the first failure ends them.
// scripts are the views of the spent outputs' scripts.
Status checkTxScripts(const Transaction& tx, const SpentOutputs& spent,
                      std::span<const ByteView> scripts, uint32_t net, size_t begin, size_t end,
                      ScriptRules rules) {
  SigHashCache cache(tx);
  for (size_t k = begin; k < end; ++k) {
    std::optional<SigCheckBudget> budget;
    if (rules == ScriptRules::kPoolPolicy) budget.emplace(tx.Inputs[k].Witness.SerializedSize());
    if (auto st = ExecuteScript(tx.Inputs[k].ScriptSig, scripts[k], tx, k, spent.values[k], scripts,
                                spent.values, net, &cache, budget ? &*budget : nullptr);
        !st) {
      return Fail(Error::Wrapf(st.error(), "input {} script failure", k));
    }
  }
  return {};
}

Status checkTxAmounts(const SpentOutputs& spent) {
  if (spent.inputSum < spent.outputSum) {
    return Failf("input value {} less than output value {}", spent.inputSum, spent.outputSum);
  }
  return {};
}

Error InvalidTx(const Transaction& tx, const Error& err) {
  return Error::Wrapf(err, "invalid transaction {}", ToHex(tx.TxID()));
}

using SpentInBlock = std::unordered_set<OutPoint, primitives::OutPointHasher>;

// Records the transaction's spends; fails when one of them was spent earlier in the block.
Status checkNoDoubleSpend(const Transaction& tx, SpentInBlock& spent) {
  for (const auto& in : tx.Inputs) {
    if (!spent.insert(in.PreviousOutput).second) {
      return Failf("transaction {} double-spends output within block", ToHex(tx.TxID()));
    }
  }
  return {};
}

// No transaction of the block may create an output that is unspent already: a second transaction
// with the same id would overwrite the first one's output, and disconnecting the block would then
// delete it for good. Only coinbases can repeat an id (any other transaction spends outputs that
// no longer exist), but every transaction is checked since a repeated coinbase can recreate the
// outputs that a repeated child spends.
Status checkNoOverwrite(const Block& block, std::span<const Hash> txids, const UTXOLookup& utxos) {
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    const Transaction* tx = block.Txs[i].get();
    const Hash& txid = txids[i];
    for (uint32_t k = 0; k < tx->Outputs.size(); ++k) {
      if (utxos.Get(OutPoint{txid, k})) {
        return Failf("output {}:{} already exists unspent", ToHex(txid), k);
      }
    }
  }
  return {};
}

// The rules of the block itself that need no parent and no UTXO set: at least one transaction,
// the weight limit, one coinbase and it first, the merkle root, the coinbase's claim at the
// header's height, and above height 0 the witness commitment and the administration fee.
// refuseMutation also refuses a merkle tree that repeats a transaction or subtree.
Status checkBlockStructure(const Block& block, const primitives::TxIds& ids,
                           const ChainParams& params, bool refuseMutation) {
  const uint64_t height = block.Header.Height;
  if (block.Txs.empty()) return Failf("block has no transactions");
  if (params.MaxBlockWeight > 0) {
    size_t weight = block.Weight();
    if (weight > static_cast<uint64_t>(params.MaxBlockWeight)) {
      return Failf("block weight {} exceeds maximum {}", weight, params.MaxBlockWeight);
    }
  }
  const Transaction& coinbase = *block.Txs[0];
  if (!coinbase.IsCoinbase()) return Failf("first transaction is not a coinbase");
  for (size_t i = 1; i < block.Txs.size(); ++i) {
    if (block.Txs[i]->IsCoinbase()) {
      return Failf("transaction {} is a coinbase but is not the first transaction", i);
    }
  }
  bool mutated = false;
  Hash merkle = primitives::MerkleRootOfIds(ids.txids, mutated);
  if (merkle != block.Header.MerkleRoot) {
    return Failf("merkle root mismatch: header has {}, computed {}", ToHex(block.Header.MerkleRoot),
                 ToHex(merkle));
  }
  if (refuseMutation && mutated) {
    return Failf("merkle tree repeats a transaction or subtree (mutated block)");
  }

  // The claim is summed exactly and no output may be negative: a negative output would let
  // another output of the same coinbase create coins beyond the subsidy.
  uint128 claimed = 0;
  for (size_t k = 0; k < coinbase.Outputs.size(); ++k) {
    int64_t value = coinbase.Outputs[k].Value;
    if (value < 0) return Failf("coinbase output {} has negative value {}", k, value);
    claimed += static_cast<uint64_t>(value);
  }
  int64_t subsidy = BlockSubsidy(height, params);
  if (claimed > static_cast<uint64_t>(subsidy)) {
    return Failf("coinbase output {} exceeds maximum reward {} at height {}", Decimal(claimed),
                 subsidy, height);
  }

  if (height > 0) {
    auto commitment = primitives::ExtractWitnessCommitment(block.Txs[0]);
    if (!commitment) return Failf("coinbase missing required witness commitment output");
    Hash want = primitives::WitnessCommitmentOfIds(ids.wtxids);
    if (*commitment != want) {
      return Failf("witness commitment mismatch: got {}, want {}", ToHex(*commitment), ToHex(want));
    }
    Bytes admin = params.AdminScript();
    if (!admin.empty() && !HasAdminFeeOutput(coinbase, admin, params.AdminFeeAtoms)) {
      return Failf("coinbase missing required admin fee output of {} atoms to {}",
                   params.AdminFeeAtoms, params.AdminAddress);
    }
  }
  return {};
}

}  // namespace

int64_t BlockSubsidy(uint64_t height, const ChainParams& params) {
  uint64_t halvings = height / params.HalvingInterval;
  if (halvings >= 64) return 0;
  return params.InitialReward >> halvings;
}

const Error ErrBlockTimeTooNew("block timestamp too far in the future");

Status ValidateBlockHeader(const Block& block, const BlockHeader* prevHeader,
                           const ChainParams& params) {
  return ValidateBlockHeaderAt(block, prevHeader, params, util::UnixNow());
}

Status ValidateBlockHeaderAt(const Block& block, const BlockHeader* prevHeader,
                             const ChainParams& /*params*/, int64_t now) {
  const BlockHeader& h = block.Header;
  Hash hash = h.Hash();
  if (!consensus::HashMeetsDifficulty(h.Bits, hash)) {
    return Failf("block hash {} does not meet difficulty target (bits: {:08x})", ToHex(hash),
                 h.Bits);
  }
  if (h.Height == 0) {
    if (h.PreviousHash != Hash{}) return Failf("genesis block must have zero previous hash");
    return {};
  }
  if (prevHeader == nullptr) return Failf("previous header required for non-genesis block");
  if (h.Height != prevHeader->Height + 1) {
    return Failf("invalid block height: expected {}, got {}", prevHeader->Height + 1, h.Height);
  }
  Hash prev_hash = prevHeader->Hash();
  if (h.PreviousHash != prev_hash) {
    return Failf("block previous hash mismatch: expected {}, got {}", ToHex(prev_hash),
                 ToHex(h.PreviousHash));
  }
  if (h.Timestamp > now + kMaxFutureSeconds) {
    return Fail(Error::Wrapping(
        fmt::format("block timestamp {} is too far in the future (now: {})", h.Timestamp, now),
        ErrBlockTimeTooNew));
  }
  if (h.Timestamp <= prevHeader->Timestamp) {
    return Failf("block timestamp {} is not greater than previous block timestamp {}", h.Timestamp,
                 prevHeader->Timestamp);
  }
  return {};
}

Status ValidateBlock(const Block& block, const BlockHeader* prevHeader, const UTXOLookup& utxos,
                     const ChainParams& params) {
  return ValidateBlockAt(block, prevHeader, utxos, params, util::UnixNow());
}

Status ValidateBlockAt(const Block& block, const BlockHeader* prevHeader, const UTXOLookup& utxos,
                       const ChainParams& params, int64_t now) {
  BlockValidation validation(block, params, nullptr);
  if (auto st = validation.Start(prevHeader, utxos, now); !st) return st;
  return validation.Finish();
}

Status CheckBlockSanity(const Block& block, const ChainParams& params) {
  if (auto st = checkBlockStructure(block, primitives::ComputeTxIds(block.Txs), params,
                                    /*refuseMutation=*/true);
      !st) {
    return st;
  }
  const Bytes admin = params.AdminScript();
  SpentInBlock spent_in_block;
  for (size_t i = 1; i < block.Txs.size(); ++i) {
    const Transaction& tx = *block.Txs[i];
    if (auto st = checkNoDoubleSpend(tx, spent_in_block); !st) return st;
    if (auto st = checkTxShape(tx, params, admin); !st) return Fail(InvalidTx(tx, st.error()));
  }
  return {};
}

// The script checks of one transaction, handed to the pool.
// A transaction after the coinbase whose spent outputs the walk has found.
struct BlockValidation::FoundTx {
  size_t tx;  // index in the block
  SpentOutputs spent;
  std::vector<ByteView> scripts;  // of spent.outputs
};

// The script checks of a run of one transaction's inputs, handed to the pool.
struct BlockValidation::ScriptJob {
  const FoundTx* found;
  size_t begin, end;  // inputs
  std::optional<Error> failure;
};

BlockValidation::BlockValidation(const Block& block, const ChainParams& params,
                                 util::ThreadPool* pool)
    : block_(block), params_(params), pool_(pool), group_(pool) {}

BlockValidation::~BlockValidation() { group_.Wait(); }

// The transactions after the coinbase: the rules of each are tested in block order, and each
// transaction's script checks — most of the work — go to the pool as soon as its inputs are found,
// so they run while the rest of the block is read and while the caller stages its records.
Status BlockValidation::Start(const BlockHeader* prevHeader, const UTXOLookup& utxos, int64_t now) {
  Status st = start(prevHeader, utxos, now);
  if (!st) {
    cancelled_ = true;
    startError_ = st.error();
  }
  return st;
}

Status BlockValidation::start(const BlockHeader* prevHeader, const UTXOLookup& utxos, int64_t now) {
  if (auto st = ValidateBlockHeaderAt(block_, prevHeader, params_, now); !st) {
    return Fail(Error::Wrap("invalid block header", st.error()));
  }
  ids_ = primitives::ComputeTxIds(block_.Txs, pool_);
  if (auto st = checkBlockStructure(block_, ids_, params_, /*refuseMutation=*/false); !st) {
    return st;
  }
  const uint64_t height = block_.Header.Height;
  const Bytes admin = params_.AdminScript();
  SpentInBlock spent_in_block;
  for (size_t i = 1; i < block_.Txs.size(); ++i) {
    const Transaction& tx = *block_.Txs[i];
    if (auto st = checkNoDoubleSpend(tx, spent_in_block); !st) {
      firstOther_ = st.error();
      break;
    }
    SpentOutputs spent;
    if (auto st = checkTxInputs(tx, utxos, height, params_, admin, spent); !st) {
      firstOther_ = InvalidTx(tx, st.error());
      break;
    }
    // The amounts are checked after the scripts, so this transaction's scripts still run first.
    if (auto st = checkTxAmounts(spent); !st) firstOther_ = InvalidTx(tx, st.error());
    std::vector<ByteView> scripts = ScriptViews(spent);
    const FoundTx& found = found_.emplace_back(FoundTx{i, std::move(spent), std::move(scripts)});
    if (verifiedScripts().Contains(ids_.wtxids[i], params_.Net)) {
      if (firstOther_) break;
      continue;
    }
    // Runs of a few inputs, so that the threads share out even a block of a few large
    // transactions; the jobs are numbered in block and input order.
    for (size_t begin = 0; begin < tx.Inputs.size(); begin += kInputsPerJob) {
      const size_t end = std::min(begin + kInputsPerJob, tx.Inputs.size());
      ScriptJob& job = jobs_.emplace_back(ScriptJob{&found, begin, end, std::nullopt});
      group_.Add([this, j = jobs_.size() - 1, &job] { runScriptJob(j, job); });
    }
    if (firstOther_) break;
  }
  // The overwrite rule is tested after the walk only so that the script checks start at once; it
  // still outranks every rule of the walk and every script.
  return checkNoOverwrite(block_, ids_.txids, utxos);
}

void BlockValidation::runScriptJob(size_t j, ScriptJob& job) {
  // Nothing to learn once the block is refused or a failure before this one is known.
  if (cancelled_.load(std::memory_order_relaxed)) return;
  if (j > firstFailed_.load(std::memory_order_relaxed)) return;
  const Transaction& tx = *block_.Txs[job.found->tx];
  if (auto st = checkTxScripts(tx, job.found->spent, job.found->scripts, params_.Net, job.begin,
                               job.end, ScriptRules::kConsensus);
      !st) {
    job.failure = InvalidTx(tx, st.error());
    size_t seen = firstFailed_.load();
    while (j < seen && !firstFailed_.compare_exchange_weak(seen, j)) {
    }
  }
}

std::vector<spentUTXO> BlockValidation::SpentRecords() const {
  size_t inputs = 0;
  for (const FoundTx& found : found_) inputs += found.spent.outputs.size();
  std::vector<spentUTXO> records;
  records.reserve(inputs);
  for (const FoundTx& found : found_) {
    const Transaction& tx = *block_.Txs[found.tx];
    for (size_t k = 0; k < found.spent.outputs.size(); ++k) {
      records.push_back({tx.Inputs[k].PreviousOutput, found.spent.outputs[k]});
    }
  }
  return records;
}

Status BlockValidation::Finish() {
  group_.Wait();
  if (startError_) return Fail(*startError_);
  // The first failure in block order: a script's before the rule that stopped the walk.
  if (size_t j = firstFailed_.load(); j < jobs_.size()) {
    return Fail(*std::next(jobs_.begin(), static_cast<ptrdiff_t>(j))->failure);
  }
  if (firstOther_) return Fail(*firstOther_);
  return {};
}

namespace {

Status validateTx(const Transaction& tx, const UTXOLookup& utxos, uint64_t height,
                  const ChainParams& params, ScriptRules rules) {
  SpentOutputs spent;
  if (auto st = checkTxInputs(tx, utxos, height, params, params.AdminScript(), spent); !st) {
    return st;
  }
  const auto scripts = ScriptViews(spent);
  if (auto st = checkTxScripts(tx, spent, scripts, params.Net, 0, tx.Inputs.size(), rules); !st) {
    return st;
  }
  if (rules == ScriptRules::kPoolPolicy) verifiedScripts().Add(tx.WTxID(), params.Net);
  return checkTxAmounts(spent);
}

}  // namespace

Status ValidateTx(const Transaction& tx, const UTXOLookup& utxos, uint64_t height,
                  const ChainParams& params) {
  return validateTx(tx, utxos, height, params, ScriptRules::kConsensus);
}

Status ValidateTxForPool(const Transaction& tx, const UTXOLookup& utxos, uint64_t height,
                         const ChainParams& params) {
  if (const size_t weight = tx.Weight(); weight > kMaxPoolTxWeight) {
    return Failf("tx weight {} exceeds policy limit {}", weight, kMaxPoolTxWeight);
  }
  return validateTx(tx, utxos, height, params, ScriptRules::kPoolPolicy);
}

}  // namespace dvnt::chain
