#include "cli/payment.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "chain/policy.h"
#include "chain/script.h"
#include "chain/sign.h"
#include "cli/amount.h"
#include "crypto/hash.h"
#include "primitives/script.h"

namespace dvnt::cli {
namespace {

__extension__ using Wide = __int128;

// The transaction with the given inputs and outputs, every input signed.
Result<primitives::Transaction> Signed(std::span<const Spendable> inputs,
                                       std::vector<primitives::TxOutput> outputs,
                                       const crypto::KeyPair& key, uint32_t net) {
  primitives::Transaction tx;
  tx.Version = 1;
  tx.LockTime = 0;
  for (const Spendable& c : inputs) tx.Inputs.push_back({c.outPoint, {}, 0xFFFFFFFF, {}});
  tx.Outputs = std::move(outputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (auto st = chain::SignInput(tx, i, inputs[i].script, inputs[i].value, key.PrivKey,
                                   key.PubKey, net);
        !st) {
      return Fail(st.error());
    }
  }
  return tx;
}

// The transaction with the given outputs and inputs carrying the largest signature data they can
// get (a 72-byte low-S DER signature with its hash type, and the key), so that its size bounds
// the signed transaction's from above without signing anything.
primitives::Transaction Sized(std::span<const Spendable> inputs,
                              std::vector<primitives::TxOutput> outputs,
                              const crypto::PublicKey& pubKey) {
  const Bytes sig(73, 0x30);
  const Bytes key(pubKey.begin(), pubKey.end());
  primitives::Transaction tx;
  tx.Version = 1;
  for (const Spendable& c : inputs) {
    primitives::TxInput in{c.outPoint, {}, 0xFFFFFFFF, {}};
    if (primitives::IsP2PKHScript(c.script)) {
      in.ScriptSig = chain::BuildP2PKHScriptSig(sig, key);
    } else {
      in.Witness = primitives::Witness{sig, key};
    }
    tx.Inputs.push_back(std::move(in));
  }
  tx.Outputs = std::move(outputs);
  return tx;
}

}  // namespace

int64_t VirtualSize(const primitives::Transaction& tx) {
  return static_cast<int64_t>((tx.Weight() + 3) / 4);
}

Result<Payment> BuildPayment(std::vector<Spendable> coins, const crypto::KeyPair& key,
                             const Bytes& destScript, int64_t amount, int64_t feeRate,
                             const chain::ChainParams& params) {
  if (amount <= 0) return Failf("amount must be positive");
  if (feeRate <= 0) return Failf("fee rate must be positive");
  std::ranges::stable_sort(
      coins, [](const Spendable& a, const Spendable& b) { return a.value > b.value; });
  const Bytes adminScript = params.AdminScript();
  const int64_t admin = adminScript.empty() ? 0 : params.AdminFeeAtoms;
  const Bytes changeScript = primitives::P2PKHScript(crypto::Hash160(key.PubKey));
  const int64_t dust = kP2PKHInputVBytes * feeRate;
  // Amounts come from the node and the user: sums are kept in 128 bits so that no total wraps.
  const Wide target = static_cast<Wide>(amount) + admin;

  const auto outputs = [&](int64_t change) {
    std::vector<primitives::TxOutput> outs{{amount, destScript}};
    if (!adminScript.empty()) outs.push_back({admin, adminScript});
    if (change > 0) outs.push_back({change, changeScript});
    return outs;
  };

  Wide total = 0;
  int64_t lastFee = 0;
  for (size_t n = 1; n <= coins.size(); ++n) {
    total += coins[n - 1].value;
    const std::span<const Spendable> inputs(coins.data(), n);
    // Sized from above first, so that only the final choice of inputs is signed.
    const primitives::Transaction bound = Sized(inputs, outputs(1), key.PubKey);
    if (bound.Weight() > chain::kMaxPoolTxWeight) {
      return Failf(
          "the payment would need more than {} inputs, too many for one transaction; send a "
          "smaller amount first",
          n - 1);
    }
    // The transaction without change is the smallest these inputs make: when even that is out of
    // reach, more inputs are needed; the fee it would pay is what an error reports.
    lastFee = VirtualSize(Sized(inputs, outputs(0), key.PubKey)) * feeRate;
    if (total < target + lastFee) continue;
    const int64_t changeFee = VirtualSize(bound) * feeRate;
    const Wide spare = total - target - changeFee;
    if (total >= target + changeFee && spare > dust && spare <= INT64_MAX) {
      // Signatures come out a byte or two shorter than the bound. The first signing pays at least
      // the bound, so it is always acceptable; later rounds give the difference back to the change
      // until the fee is what the signed size asks for.
      int64_t change = static_cast<int64_t>(spare);
      std::optional<Payment> best;
      for (int round = 0; round < 4; ++round) {
        auto tx = Signed(inputs, outputs(change), key, params.Net);
        if (!tx) return Fail(tx.error());
        const int64_t need = VirtualSize(*tx) * feeRate;
        const int64_t paid = static_cast<int64_t>(total - target) - change;
        if (paid >= need) best = Payment{std::move(*tx), paid, change};
        if (paid == need) break;
        const int64_t next = change + paid - need;
        if (next <= dust) break;
        change = next;
      }
      if (best) return std::move(*best);
    }
    // No change output: whatever is above the target is the fee.
    auto tx = Signed(inputs, outputs(0), key, params.Net);
    if (!tx) return Fail(tx.error());
    const Wide paid = total - target;
    lastFee = VirtualSize(*tx) * feeRate;
    if (paid >= lastFee && paid <= INT64_MAX) {
      return Payment{std::move(*tx), static_cast<int64_t>(paid), 0};
    }
  }
  const auto clamp = [](Wide v) { return static_cast<int64_t>(std::min<Wide>(v, INT64_MAX)); };
  return Failf(
      "insufficient funds: {} DVNT spendable, {} DVNT needed (amount {} + administration fee {} + "
      "network fee {})",
      FormatAmount(clamp(total)), FormatAmount(clamp(target + lastFee)), FormatAmount(amount),
      FormatAmount(admin), FormatAmount(lastFee));
}

}  // namespace dvnt::cli
