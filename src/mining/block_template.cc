#include "mining/block_template.h"

#include "chain/validation.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/sleep.h"

namespace dvnt::mining {

using primitives::Transaction;
using primitives::TxRef;

namespace {

constexpr size_t kMaxCandidates = 2000;
constexpr int64_t kCoinbaseReserve = 4000;  // weight units kept for the coinbase and the header
constexpr uint64_t kCoinbaseMaturity = 100;
constexpr int64_t kMaxFutureSeconds = 7200;

}  // namespace

Result<int64_t> calcTxFee(const Transaction& tx, const chain::UTXOLookup& utxoSet) {
  // Wrapping sums: values come from the pool, and an absurd one must not be undefined behaviour.
  uint64_t in = 0;
  for (const auto& input : tx.Inputs) {
    auto utxo = utxoSet.Get(input.PreviousOutput);
    if (!utxo) {
      return Failf("UTXO not found: {}:{}", util::ToHex(input.PreviousOutput.TxID),
                   input.PreviousOutput.Index);
    }
    in += static_cast<uint64_t>(utxo->Value);
  }
  uint64_t out = 0;
  for (const auto& output : tx.Outputs) out += static_cast<uint64_t>(output.Value);
  return static_cast<int64_t>(in - out);
}

bool spendsImmatureCoinbase(const Transaction& tx, const chain::UTXOLookup& utxoSet,
                            uint64_t height) {
  for (const auto& input : tx.Inputs) {
    auto utxo = utxoSet.Get(input.PreviousOutput);
    if (utxo && utxo->IsCoinbase && height < utxo->Height + kCoinbaseMaturity) return true;
  }
  return false;
}

void PlaceCoinbase(std::vector<TxRef>& txs, const chain::ChainParams& params, uint64_t height,
                   int64_t value, ByteView coinbaseScript, uint64_t extraNonce) {
  Transaction coinbase = primitives::NewCoinbaseTx(height, value, coinbaseScript, extraNonce);
  const Bytes admin = params.AdminScript();
  if (!admin.empty() && params.AdminFeeAtoms < value) {
    coinbase.Outputs[0].Value = value - params.AdminFeeAtoms;
    coinbase.Outputs.insert(coinbase.Outputs.begin(), {params.AdminFeeAtoms, admin});
  }
  // The commitment counts the coinbase's witness id as zero, so it is computed before its output
  // exists.
  txs[0] = std::make_shared<const Transaction>(coinbase);
  const Hash commitment = primitives::ComputeWitnessCommitment(txs);
  coinbase.Outputs.push_back({0, primitives::BuildWitnessCommitmentScript(commitment)});
  txs[0] = std::make_shared<const Transaction>(std::move(coinbase));
}

Result<BlockTemplate> NewBlockTemplate(const chain::Blockchain* chain, const mempool::TxPool& pool,
                                       ByteView coinbaseScript, uint64_t extraNonce,
                                       std::stop_token stop, const TemplateClock& clock) {
  if (chain == nullptr) return Failf("blockchain is nil");
  if (coinbaseScript.empty()) return Failf("coinbase script is empty");
  auto now = [&] { return clock.now ? clock.now() : util::UnixNow(); };
  const chain::ChainParams& params = chain->params();

  // The tip, its bits, the UTXO set and the pool as of one block: the chain's read lock is held
  // while they are read, block acceptance drops a block's transactions from the pool before it
  // lets go of its write lock, and the pool admits only what was checked against the current tip.
  // So no candidate is confirmed already, and every one found in the set spends outputs of this
  // very tip: a block made of them is refused only when another block has taken the tip first.
  struct Picked {
    primitives::BlockHeader tip;
    uint64_t height = 0;
    Result<uint32_t> bits;
    std::vector<TxRef> txs{nullptr};  // the coinbase goes first once it is built
  };
  Picked picked = chain->ReadTip([&](const chain::Blockchain::TipState& at) {
    Picked p{at.header, at.height + 1, at.nextBits};
    if (!p.bits) return p;
    const chain::UTXOLookup& utxos = chain->utxoSet();
    int64_t weight = 0;
    for (TxRef& candidate : pool.GetSorted(kMaxCandidates)) {
      auto fee = calcTxFee(*candidate, utxos);
      if (!fee || *fee < 0) continue;
      if (spendsImmatureCoinbase(*candidate, utxos, p.height)) continue;
      if (params.MaxBlockWeight > 0) {
        const auto tx_weight = static_cast<int64_t>(candidate->Weight());
        if (weight + tx_weight > params.MaxBlockWeight - kCoinbaseReserve) continue;
        weight += tx_weight;
      }
      p.txs.push_back(std::move(candidate));
    }
    return p;
  });
  if (!picked.bits) return Fail(Error::Wrap("calc next bits", picked.bits.error()));
  const primitives::BlockHeader& tip = picked.tip;
  const uint64_t height = picked.height;
  const uint32_t bits = *picked.bits;
  const int64_t subsidy = chain::BlockSubsidy(height, params);
  std::vector<TxRef>& txs = picked.txs;
  // Fees are left unclaimed: the coinbase may claim the subsidy and no more.
  const int64_t value = subsidy;

  PlaceCoinbase(txs, params, height, value, coinbaseScript, extraNonce);

  BlockTemplate tmpl;
  tmpl.Header.Version = 1;
  tmpl.Header.PreviousHash = tip.Hash();
  tmpl.Header.MerkleRoot = primitives::CalcMerkleRoot(txs);
  tmpl.Header.Bits = bits;
  tmpl.Header.Nonce = 0;
  tmpl.Header.Height = height;
  const int64_t clock_now = now();
  tmpl.Header.Timestamp = tip.Timestamp >= clock_now ? tip.Timestamp + 1 : clock_now;
  while (tmpl.Header.Timestamp > now() + kMaxFutureSeconds) {
    if (util::SleepUnlessStopped(stop, clock.step)) {
      return Failf("block template: stopped while waiting for the clock to reach the tip's time");
    }
  }
  tmpl.Txs = std::move(txs);
  tmpl.CoinbaseValue = value;
  tmpl.Height = height;
  tmpl.Bits = bits;
  return tmpl;
}

}  // namespace dvnt::mining
