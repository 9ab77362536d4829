#include "mining/payout_sweeper.h"

#include <algorithm>
#include <vector>

#include "chain/script.h"
#include "chain/sighash.h"
#include "chain/sign.h"
#include "chain/validation.h"
#include "crypto/base58.h"
#include "crypto/hash.h"
#include "primitives/amount.h"
#include "primitives/script.h"
#include "util/duration.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/sleep.h"

namespace dvnt::mining {

using util::Log;
using util::Logf;

Result<Hash20> decodeP2PKHAddress(std::string_view address) {
  auto decoded = crypto::Base58CheckDecode(address);
  if (!decoded) return Fail(Error::Wrap("base58 decode", decoded.error()));
  if (decoded->Payload.size() != Hash20{}.size()) {
    return Failf("expected 20-byte hash160, got {} bytes", decoded->Payload.size());
  }
  Hash20 hash;
  std::copy(decoded->Payload.begin(), decoded->Payload.end(), hash.begin());
  return hash;
}

Result<std::unique_ptr<PayoutSweeper>> PayoutSweeper::NewPayoutSweeper(
    chain::Blockchain& chain, mempool::TxPool& pool, TxAnnouncer peerSrv, ByteView minerKey,
    std::string destAddr, int64_t threshold, int64_t feeAtoms, std::chrono::nanoseconds interval) {
  if (minerKey.size() != crypto::kPrivKeySize) return Failf("payout: minerKey must be 32 bytes");
  if (destAddr.empty()) return Failf("payout: destAddr must be set");
  if (threshold <= 0) return Failf("payout: threshold must be positive");
  if (auto dest = decodeP2PKHAddress(destAddr); !dest) {
    return Fail(Error::Wrap("payout: invalid destAddr", dest.error()));
  }
  crypto::PrivateKey key;
  std::copy(minerKey.begin(), minerKey.end(), key.begin());
  return std::unique_ptr<PayoutSweeper>(new PayoutSweeper(
      chain, pool, std::move(peerSrv), key, std::move(destAddr), threshold,
      std::max<int64_t>(feeAtoms, 0), interval.count() > 0 ? interval : kDefaultInterval));
}

PayoutSweeper::PayoutSweeper(chain::Blockchain& chain, mempool::TxPool& pool, TxAnnouncer peerSrv,
                             const crypto::PrivateKey& minerKey, std::string destAddr,
                             int64_t threshold, int64_t feeAtoms, std::chrono::nanoseconds interval)
    : bc_(chain),
      pool_(pool),
      peerSrv_(std::move(peerSrv)),
      minerKey_(minerKey),
      destAddr_(std::move(destAddr)),
      threshold_(threshold),
      feeAtoms_(feeAtoms),
      interval_(interval) {}

PayoutSweeper::~PayoutSweeper() { Stop(); }

void PayoutSweeper::Start() {
  std::lock_guard lock(taskMu_);
  if (running_.exchange(true)) return;
  Logf("[payout] sweeper started: dest={} threshold={} atoms ({:.2f} DVNT) interval={}", destAddr_,
       threshold_, static_cast<double>(threshold_) / primitives::kAtomsPerCoin,
       util::FormatDuration(interval_));
  task_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void PayoutSweeper::Stop() {
  std::lock_guard lock(taskMu_);
  if (!running_.exchange(false)) return;
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

// A ticker: checks fall on Start + k * interval, and ticks missed during a long check are dropped
// rather than run back to back.
void PayoutSweeper::loop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!util::SleepUnlessStopped(stop, next - std::chrono::steady_clock::now())) {
    if (auto st = checkAndSweep(); !st) Logf("[payout] error: {}", st.error().message());
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval_;
  }
  Log("[payout] sweeper stopped");
}

int64_t PayoutSweeper::effectiveFee(int64_t fee, const primitives::Transaction& tx) {
  const int64_t vsize = std::max<int64_t>(static_cast<int64_t>((tx.Weight() + 3) / 4), 1);
  return std::max(fee, vsize);
}

Status PayoutSweeper::checkAndSweep() {
  auto pub = crypto::PubKeyFromPrivKey(minerKey_);
  if (!pub) return Fail(Error::Wrap("derive pubkey", pub.error()));
  auto outputs = bc_.utxoSet().GetUTXOsByAddress(crypto::Hash160(*pub));
  if (!outputs) return Fail(Error::Wrap("get utxos", outputs.error()));

  // The pending sweep waits while it can still confirm. One that cannot (a rival spend of its
  // inputs, seen by a peer first or mined) leaves the pool, so that the next sweep is not held back
  // by it.
  if (pendingTxid_ != Hash{}) {
    if (auto pending = pool_.Get(pendingTxid_)) {
      // Its scripts were checked when it entered the pool: what can change is its inputs.
      const bool unspent = std::ranges::all_of(pending->Inputs, [&](const auto& in) {
        return bc_.utxoSet().Get(in.PreviousOutput).has_value();
      });
      if (unspent) return {};
      pool_.Remove(pendingTxid_);
      Logf("[payout] pending sweep {} can no longer confirm: dropped", util::ToHex(pendingTxid_));
    }
    pendingTxid_ = Hash{};
  }

  // Spendable in the next block: coinbase outputs only once they are mature there. Outputs that a
  // pooled transaction spends (a payment the operator made from this key, say) are left to it.
  const uint64_t next = bc_.BestHeight() + 1;
  std::vector<chain::UTXO> kept;
  int64_t total = 0;
  for (auto& utxo : *outputs) {
    if (utxo.IsCoinbase && utxo.Height + kCoinbaseMaturity > next) continue;
    if (pool_.SpenderOf({utxo.TxID, utxo.Index})) continue;
    total += utxo.Value;
    kept.push_back(std::move(utxo));
  }
  if (total < threshold_) return {};
  if (kept.size() > kMaxSweepInputs) {
    kept.resize(kMaxSweepInputs);
    total = 0;
    for (const auto& utxo : kept) total += utxo.Value;
  }

  auto tx = buildSweepTx(kept, *pub, feeAtoms_);
  if (!tx) return Fail(Error::Wrap("build tx", tx.error()));
  const int64_t fee = effectiveFee(feeAtoms_, *tx);
  if (fee != feeAtoms_) {
    tx = buildSweepTx(kept, *pub, fee);
    if (!tx) return Fail(Error::Wrap("build tx", tx.error()));
  }

  const Hash txid = tx->TxID();
  if (pool_.Has(txid)) {
    pendingTxid_ = txid;
    return {};
  }
  auto shared = std::make_shared<const primitives::Transaction>(std::move(*tx));
  // The same admission as every other way into the pool: checked against the tip it enters at, so
  // a block connected meanwhile cannot leave a spent sweep pooled.
  auto admitted = pool_.AddChecked(
      shared, fee, [this] { return bc_.TipVersion(); },
      [&] {
        return chain::ValidateTxForPool(*shared, bc_.utxoSet(), bc_.BestHeight() + 1, bc_.params());
      });
  if (!admitted) return Fail(Error::Wrap("mempool reject", admitted.error()));
  pendingTxid_ = txid;
  sweeps_.fetch_add(1);
  if (peerSrv_) peerSrv_(*shared);
  Logf("[payout] swept {} DVNT (fee {}) → {}  tx={}", primitives::FormatCoins(total - fee),
       primitives::FormatCoins(fee), destAddr_, util::ToHex(txid));
  return {};
}

Result<primitives::Transaction> PayoutSweeper::buildSweepTx(std::span<const chain::UTXO> outputs,
                                                            const crypto::PublicKey& publicKey,
                                                            int64_t fee) const {
  auto destHash = decodeP2PKHAddress(destAddr_);
  if (!destHash) return Fail(destHash.error());

  primitives::Transaction tx;
  tx.Version = 1;
  tx.LockTime = 0;
  int64_t total = 0;
  for (const auto& utxo : outputs) {
    tx.Inputs.push_back({{utxo.TxID, utxo.Index}, {}, 0xFFFFFFFF, {}});
    total += utxo.Value;
  }
  const chain::ChainParams& params = bc_.params();
  const Bytes adminScript = params.AdminScript();
  const int64_t admin = adminScript.empty() ? 0 : params.AdminFeeAtoms;
  const int64_t payout = total - fee - admin;
  if (payout <= 0) {
    return Failf("balance {} insufficient to cover network fee {} + admin fee {}", total, fee,
                 admin);
  }
  tx.Outputs.push_back({payout, primitives::P2PKHScript(*destHash)});
  if (!adminScript.empty()) tx.Outputs.push_back({admin, adminScript});

  // Each input's digest blanks every other input's script, so signing in order is the same as
  // signing from an unsigned copy.
  const Bytes ownScript = primitives::P2PKHScript(crypto::Hash160(publicKey));
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    if (auto st =
            chain::SignInput(tx, i, ownScript, outputs[i].Value, minerKey_, publicKey, params.Net);
        !st) {
      return Fail(st.error());
    }
  }
  return tx;
}

}  // namespace dvnt::mining
