// Transactions and the pool: admitting a signed transaction, describing the pool, and a fee-rate
// estimate from the rates currently pooled (atoms per virtual byte).
#include <fmt/format.h>

#include <algorithm>

#include "chain/blockchain.h"
#include "chain/validation.h"
#include "mempool/tx_pool.h"
#include "rpc/converters.h"
#include "rpc/methods.h"
#include "util/clock.h"
#include "util/hex.h"

namespace dvnt::rpc {
namespace {

// Wide enough for any sum or difference of 64-bit amounts and times.
__extension__ typedef __int128 Int128;

using util::ToHex;

MethodResult sendRawTransaction(Call& call, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "hex string required");
  if (!params[0].is_string()) return RpcFail(kInvalidParams, "parameter must be a hex string");
  auto raw = util::FromHex(params[0].get_ref<const std::string&>());
  if (!raw) return RpcFail(kInvalidParams, "invalid hex: " + raw.error().message());
  auto decoded = primitives::DeserializeTx(*raw);
  if (!decoded) {
    return RpcFail(kInvalidParams, "failed to decode transaction: " + decoded.error().message());
  }
  auto tx = std::make_shared<const primitives::Transaction>(std::move(decoded->Tx));

  // The totals are summed wide: output values come straight from the client and may add up past
  // the 64-bit range; validation refuses such values below, but the sum must not wrap first.
  chain::Blockchain& chain = call.svc.chain;
  Int128 in_total = 0;
  for (const auto& in : tx->Inputs) {
    if (auto utxo = chain.utxoSet().Get(in.PreviousOutput)) {
      in_total += utxo->Value;
    } else if (auto out = call.svc.pool.GetOutput(in.PreviousOutput)) {
      in_total += out->Value;
    } else {
      return RpcFail(kVerifyError,
                     fmt::format("transaction references unknown UTXO {}:{}",
                                 ToHex(in.PreviousOutput.TxID), in.PreviousOutput.Index));
    }
  }
  Int128 out_total = 0;
  for (const auto& out : tx->Outputs) out_total += out.Value;
  if (out_total > in_total) {
    return RpcFail(kVerifyRejected, "transaction spends more than it references");
  }
  // The pool takes the fee only once validation has passed, and validation bounds every value, so
  // the fee it takes fits in 64 bits.
  const auto fee = static_cast<int64_t>(in_total - out_total);
  auto admitted = call.svc.pool.AddChecked(
      tx, fee, [&] { return chain.TipVersion(); },
      [&] {
        return chain::ValidateTxForPool(*tx, chain.utxoSet(), chain.BestHeight() + 1,
                                        call.svc.params);
      });
  if (!admitted) {
    return RpcFail(kVerifyRejected, "transaction rejected: " + admitted.error().message());
  }
  if (call.svc.peers.broadcastTx) call.svc.peers.broadcastTx(tx);
  return Json(ToHex(tx->TxID()));
}

MethodResult getMempoolInfo(Call& call, const Params&) {
  const mempool::TxPool& pool = call.svc.pool;
  int64_t priced = 0, total_fee = 0, min_rate = 0, max_rate = 0;
  for (const auto& tx : pool.GetAll()) {
    auto fee = pool.FeeOf(tx->TxID());
    if (!fee) continue;  // left the pool since the listing
    if (priced == 0 || fee->FeeRate < min_rate) min_rate = fee->FeeRate;
    if (priced == 0 || fee->FeeRate > max_rate) max_rate = fee->FeeRate;
    total_fee += fee->Fee;
    ++priced;
  }
  const uint64_t bytes = pool.Size();
  return Json{
      {"size", pool.Count()},
      {"bytes", bytes},
      {"usage", pool.MemoryUsage()},
      {"totalfee", total_fee},
      {"minfeerate", min_rate},
      {"maxfeerate", max_rate},
      {"meanfeerate", priced == 0 ? 0 : total_fee / priced},
      {"minrelaytxfee", 1},
      {"fullrbf", true},
      {"packagerelay", true},
  };
}

MethodResult getRawMempool(Call& call, const Params& params) {
  const bool verbose = !params.empty() && toBool(params[0]).value_or(false);
  const auto txs = call.svc.pool.GetAll();
  if (!verbose) {
    Json ids = Json::array();
    for (const auto& tx : txs) ids.push_back(ToHex(tx->TxID()));
    return ids;
  }
  // The pool does not record arrival times: every entry shows the time of the call.
  const int64_t now = util::UnixNow();
  Json out = Json::object();
  for (const auto& tx : txs) out[ToHex(tx->TxID())] = {{"size", tx->TotalSize()}, {"time", now}};
  return out;
}

MethodResult estimateSmartFee(Call& call, const Params& params) {
  uint64_t target = 6;
  if (!params.empty()) {
    auto v = toUint64(params[0]);
    if (v && *v != 0 && *v <= 1008) target = *v;
  }
  const mempool::TxPool& pool = call.svc.pool;
  std::vector<int64_t> rates;
  for (const auto& tx : pool.GetAll()) {
    if (auto fee = pool.FeeOf(tx->TxID())) rates.push_back(fee->FeeRate);
  }
  // An empty pool, or one emptied between the listing and the fee reads, gives the floor.
  if (rates.empty()) return Json{{"feerate", 1}, {"blocks", target}};
  std::sort(rates.begin(), rates.end());
  double fraction;
  if (target <= 1) {
    fraction = 0.95;
  } else if (target <= 3) {
    fraction = 0.80;
  } else if (target <= 6) {
    fraction = 0.50;
  } else if (target <= 24) {
    fraction = 0.25;
  } else {
    fraction = 0.10;
  }
  const auto index = static_cast<size_t>(static_cast<double>(rates.size() - 1) * fraction);
  return Json{{"feerate", std::max<int64_t>(rates[index], 1)}, {"blocks", target}};
}

}  // namespace

void RegisterTxMethods(MethodTable& table) {
  table.Register("sendrawtransaction", sendRawTransaction);
  table.Register("getmempoolinfo", getMempoolInfo);
  table.Register("getrawmempool", getRawMempool);
  table.Register("estimatesmartfee", estimateSmartFee);
}

}  // namespace dvnt::rpc
