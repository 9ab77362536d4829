// Chain queries: the chain's summary, block hashes by height, headers, blocks and transactions.
// Read-only; each read takes the chain's or the pool's lock on its own.
#include "rpc/chain_methods.h"

#include <fmt/format.h>

#include <cmath>

#include "chain/blockchain.h"
#include "consensus/compact.h"
#include "mempool/tx_pool.h"
#include "rpc/converters.h"
#include "rpc/methods.h"
#include "util/hex.h"

namespace dvnt::rpc {

using util::ToHex;

namespace {

constexpr uint32_t kReferenceBits = 0x207FFFFF;

// The members a header shows in getblockheader and getblock.
Json HeaderJSON(const chain::Blockchain& chain, const primitives::BlockHeader& header,
                const Hash& hash) {
  Json out = {
      {"hash", ToHex(hash)},
      {"height", header.Height},
      {"version", header.Version},
      {"previousblockhash", ToHex(header.PreviousHash)},
      {"merkleroot", ToHex(header.MerkleRoot)},
      {"time", header.Timestamp},
      {"bits", BitsHex(header.Bits)},
      {"nonce", header.Nonce},
      {"difficulty", bitsToFloat64(header.Bits)},
  };
  // Whatever the height index holds next, whether or not this header is on the main chain.
  if (auto next = chain.GetBlockHashAtHeight(header.Height + 1)) {
    out["nextblockhash"] = ToHex(*next);
  }
  return out;
}

// Everything in the answer derives from the best block, so the answer is kept until the tip
// changes, and repeated calls are answered on the connection's thread from what was kept.
MethodResult getBlockchainInfo(Call& call, const Params&) {
  const chain::Blockchain& chain = call.svc.chain;
  const uint64_t version = chain.TipVersion();  // before the tip is read: see TipAnswerCache
  // One read of the tip, so height, hash and bits belong to the same block.
  const primitives::BlockHeader tip = chain.BestHeader();
  const Hash best = tip.Hash();
  const mpz_class work = chain.ChainWork(best);
  Json result{
      {"chain", call.svc.params.Name}, {"blocks", tip.Height},
      {"bestblockhash", ToHex(best)},  {"difficulty", bitsToFloat64(tip.Bits)},
      {"mediantime", tip.Timestamp},   {"chainwork", PaddedHex(work)},
      {"softforks", Json::array()},
  };
  call.svc.chainInfo.Put(version, EncodeJSON(result));
  return result;
}

std::optional<std::string> getBlockchainInfoInline(Call& call, const Params&) {
  auto kept = call.svc.chainInfo.Get(call.svc.chain.TipVersion());
  if (!kept) return std::nullopt;
  return *kept;
}

MethodResult getBlockHash(Call& call, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "height required");
  auto height = toUint64(params[0]);
  if (!height) return RpcFail(kInvalidParams, "invalid height: " + height.error().message());
  auto hash = call.svc.chain.GetBlockHashAtHeight(*height);
  if (!hash) return RpcFail(kInternalError, "block not found: " + hash.error().message());
  return Json(ToHex(*hash));
}

MethodResult getBlockHeader(Call& call, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "hash required");
  auto hash = parseHash(params[0]);
  if (!hash) return RpcFail(kInvalidParams, hash.error().message());
  const bool verbose = params.size() > 1 ? toBool(params[1]).value_or(false) : true;
  auto header = call.svc.chain.GetBlockHeader(*hash);
  if (!header) return RpcFail(kInternalError, "header not found: " + header.error().message());
  if (!verbose) return Json(ToHex(header->Serialize()));
  return HeaderJSON(call.svc.chain, *header, *hash);
}

MethodResult getBlock(Call& call, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "hash required");
  auto hash = parseHash(params[0]);
  if (!hash) return RpcFail(kInvalidParams, hash.error().message());
  const uint64_t verbosity = params.size() > 1 ? toUint64(params[1]).value_or(1) : 1;
  auto block = call.svc.chain.GetBlock(*hash);
  if (!block) return RpcFail(kInternalError, "block not found: " + block.error().message());
  if (verbosity == 0) return Json(ToHex(block->Serialize()));
  Json out = HeaderJSON(call.svc.chain, block->Header, *hash);
  Json txs = Json::array();
  for (const auto& tx : block->Txs) {
    txs.push_back(verbosity == 2 ? txToJSON(*tx) : Json(ToHex(tx->TxID())));
  }
  out["ntx"] = block->Txs.size();
  out["tx"] = std::move(txs);
  out["size"] = primitives::kHeaderSize + primitives::TransactionsSize(block->Txs);
  return out;
}

MethodResult getRawTransaction(Call& call, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "txid required");
  auto txid = parseHash(params[0]);
  if (!txid) return RpcFail(kInvalidParams, txid.error().message());
  const bool verbose = params.size() > 1 ? toBool(params[1]).value_or(false) : false;
  primitives::TxRef tx = call.svc.pool.Get(*txid);
  std::optional<Hash> block_hash;
  if (!tx) {
    auto found = call.svc.chain.GetTransactionWithBlockHash(*txid);
    if (!found) return RpcFail(kTxNotFound, "transaction not found");
    tx = std::move(found->Tx);
    block_hash = found->BlockHash;
  }
  if (!verbose) return Json(ToHex(tx->Serialize()));
  Json out = txToJSON(*tx);
  if (block_hash) out["blockhash"] = ToHex(*block_hash);
  return out;
}

}  // namespace

Json txToJSON(const primitives::Transaction& tx) {
  const bool coinbase = tx.IsCoinbase();
  Json vin = Json::array();
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const auto& in = tx.Inputs[i];
    Json item = {
        {"txid", ToHex(in.PreviousOutput.TxID)},
        {"vout", in.PreviousOutput.Index},
        {"sequence", in.Sequence},
    };
    item[coinbase && i == 0 ? "coinbase" : "scriptsig"] = ToHex(in.ScriptSig);
    vin.push_back(std::move(item));
  }
  Json vout = Json::array();
  for (size_t n = 0; n < tx.Outputs.size(); ++n) {
    vout.push_back({
        {"value", Coins(tx.Outputs[n].Value)},
        {"n", n},
        {"scriptpubkey", ToHex(tx.Outputs[n].ScriptPubKey)},
    });
  }
  return Json{
      {"txid", ToHex(tx.TxID())}, {"version", tx.Version},   {"vin", std::move(vin)},
      {"vout", std::move(vout)},  {"locktime", tx.LockTime}, {"size", tx.TotalSize()},
  };
}

double ToFloat64(const mpz_class& value) {
  const int sign = sgn(value);
  if (sign == 0) return 0;
  mpz_class mag = abs(value);
  const size_t bits = mpz_sizeinbase(mag.get_mpz_t(), 2);
  double out;
  if (bits <= 64) {
    out = static_cast<double>(mpz_get_ui(mag.get_mpz_t()));  // the conversion rounds to nearest
  } else {
    // Keep the top 64 bits and fold every lower bit into the lowest kept one (a sticky bit), so
    // the one rounding of the 64-bit conversion gives the nearest float of the whole value.
    const size_t shift = bits - 64;
    mpz_class top = mag >> shift;
    if (mpz_scan1(mag.get_mpz_t(), 0) < shift) top |= 1;
    out = std::ldexp(static_cast<double>(mpz_get_ui(top.get_mpz_t())), static_cast<int>(shift));
  }
  return sign < 0 ? -out : out;
}

double bitsToFloat64(uint32_t bits) {
  const mpz_class target = consensus::CompactToBig(bits);
  if (target == 0) return 0;
  const double t = ToFloat64(target);
  if (t == 0) return 0;
  return ToFloat64(consensus::CompactToBig(kReferenceBits)) / t;
}

std::string PaddedHex(const mpz_class& value) {
  std::string hex = value.get_str(16);
  if (hex.size() < 64) hex.insert(0, 64 - hex.size(), '0');
  return hex;
}

std::string BitsHex(uint32_t bits) { return fmt::format("{:08x}", bits); }

void RegisterChainMethods(MethodTable& table) {
  table.Register("getblockchaininfo", getBlockchainInfo);
  table.Register("getblockhash", getBlockHash);
  table.Register("getblockheader", getBlockHeader);
  table.Register("getblock", getBlock);
  table.Register("getrawtransaction", getRawTransaction);
  table.RegisterInline("getblockchaininfo", getBlockchainInfoInline);
}

}  // namespace dvnt::rpc
