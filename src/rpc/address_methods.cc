// Addresses, filters and snapshots: the history, unspent outputs and balance of a P2PKH address,
// the compact block filters with their header chain and checkpoints, and dumping and loading the
// UTXO set. Each call reads the chain's indexes without the chain lock, except that building a
// snapshot holds the read lock for its whole scan.
#include <fmt/format.h>

#include <string>

#include "chain/block_filter.h"
#include "chain/blockchain.h"
#include "chain/snapshot.h"
#include "crypto/base58.h"
#include "crypto/hash.h"
#include "primitives/script.h"
#include "rpc/chain_methods.h"
#include "rpc/converters.h"
#include "rpc/methods.h"
#include "util/hex.h"

namespace dvnt::rpc {
namespace {

using util::ToHex;

constexpr int64_t kDefaultTxLimit = 50;
constexpr uint64_t kMaxCFHeaders = 2000;
constexpr uint64_t kCheckpointInterval = 1000;

// The 20-byte public-key hash of a Base58Check address; the version byte is not compared with the
// network's. The error is the message the envelope carries.
std::expected<Hash20, std::string> DecodeAddress(const std::string& address) {
  auto decoded = crypto::Base58CheckDecode(address);
  if (!decoded) return std::unexpected("invalid address: " + decoded.error().message());
  if (decoded->Payload.size() != 20) {
    return std::unexpected(std::string("invalid address: expected 20-byte pubkey hash"));
  }
  return ToArray<20>(decoded->Payload.data());
}

// The address parameter of the address lookups: the text as given and its hash.
struct AddressParam {
  std::string text;
  Hash20 hash{};
};

std::expected<AddressParam, RpcError> ReadAddress(const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "address required");
  if (!params[0].is_string()) return RpcFail(kInvalidParams, "address must be a string");
  AddressParam out{params[0].get<std::string>()};
  auto hash = DecodeAddress(out.text);
  if (!hash) return RpcFail(kInvalidParams, hash.error());
  out.hash = *hash;
  return out;
}

uint64_t Confirmations(uint64_t best, uint64_t height) {
  return height > best ? 0 : best - height + 1;
}

// The stored filter header of the block, as hexadecimal; empty when it cannot be read.
std::string FilterHeaderHex(const chain::Blockchain& chain, const Hash& block) {
  auto header = chain.GetFilterHeader(block);
  return header ? ToHex(*header) : std::string();
}

MethodResult validateAddress(Call&, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "address required");
  if (!params[0].is_string()) return RpcFail(kInvalidParams, "address must be a string");
  const std::string& text = params[0].get_ref<const std::string&>();
  auto hash = DecodeAddress(text);
  if (!hash) return Json{{"isvalid", false}, {"address", text}};
  return Json{
      {"isvalid", true},
      {"address", text},
      {"scriptPubKey", ToHex(primitives::P2PKHScript(*hash))},
      {"ismine", false},
      {"iswatchonly", false},
      {"isscript", false},
  };
}

MethodResult getAddressTransactions(Call& call, const Params& params) {
  auto addr = ReadAddress(params);
  if (!addr) return std::unexpected(addr.error());
  int64_t limit = kDefaultTxLimit;
  if (params.size() > 1) {
    auto given = toInt(params[1]);
    if (given && *given > 0) limit = *given;
  }
  const chain::Blockchain& chain = call.svc.chain;
  auto records = chain.GetTransactionsByAddress(limit, addr->hash);
  if (!records) {
    return RpcFail(kInternalError, "address lookup failed: " + records.error().message());
  }
  const uint64_t best = chain.BestHeight();
  Json out = Json::array();
  for (const chain::AddressTxRecord& r : *records) {
    // Summed in unsigned arithmetic so that no output values, however large, make the sum
    // undefined; validated blocks keep it far inside the range.
    uint64_t atoms = 0;
    for (const auto& o : r.Tx->Outputs) {
      if (primitives::IsP2PKHScript(o.ScriptPubKey) &&
          primitives::ExtractP2PKHHash(o.ScriptPubKey) == addr->hash) {
        atoms += static_cast<uint64_t>(o.Value);
      }
    }
    out.push_back({
        {"txid", ToHex(r.Tx->TxID())},
        {"type", r.Tx->IsCoinbase() ? "coinbase" : "received"},
        {"amount", Coins(static_cast<int64_t>(atoms))},
        {"fee", 0.0},
        {"address", addr->text},
        {"blockhash", ToHex(r.BlockHash)},
        {"height", r.Height},
        {"confirmations", Confirmations(best, r.Height)},
        {"status", "confirmed"},
        {"timestamp", r.Timestamp},
    });
  }
  return out;
}

MethodResult getAddressUTXOs(Call& call, const Params& params) {
  auto addr = ReadAddress(params);
  if (!addr) return std::unexpected(addr.error());
  const chain::Blockchain& chain = call.svc.chain;
  auto utxos = chain.utxoSet().GetUTXOsByAddress(addr->hash);
  if (!utxos) return RpcFail(kInternalError, "UTXO lookup failed: " + utxos.error().message());
  const uint64_t best = chain.BestHeight();
  Json out = Json::array();
  for (const chain::UTXO& u : *utxos) {
    out.push_back({
        {"txid", ToHex(u.TxID)},
        {"vout", u.Index},
        {"value", Coins(u.Value)},
        {"value_atoms", u.Value},
        {"height", u.Height},
        {"confirmations", Confirmations(best, u.Height)},
    });
  }
  return out;
}

MethodResult getAddressBalance(Call& call, const Params& params) {
  auto addr = ReadAddress(params);
  if (!addr) return std::unexpected(addr.error());
  const int64_t balance = call.svc.chain.utxoSet().Balance(addr->hash);
  return Json{{"address", addr->text}, {"balance", Coins(balance)}, {"balance_atoms", balance}};
}

MethodResult getBlockFilter(Call& call, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "missing block hash");
  if (!params[0].is_string()) return RpcFail(kInvalidParams, "block hash must be a string");
  const std::string& text = params[0].get_ref<const std::string&>();
  auto hash = parseHash(params[0]);
  if (!hash) return RpcFail(kInvalidParams, "invalid block hash");
  // Another JSON type in the second place is ignored, as a client passing a number would expect.
  if (params.size() > 1 && params[1].is_string()) {
    const std::string& type = params[1].get_ref<const std::string&>();
    if (!type.empty() && type != "basic") {
      return RpcFail(kInvalidParams, "only 'basic' filter type supported");
    }
  }
  const chain::Blockchain& chain = call.svc.chain;
  if (auto filter = chain.GetBlockFilter(*hash); filter && !filter->empty()) {
    Json out = {{"filter", ToHex(*filter)}, {"blockhash", text}};
    if (auto header = chain.GetFilterHeader(*hash)) out["header"] = ToHex(*header);
    return out;
  }
  // A block without a stored filter (a side-chain block) gets one built from its own outputs; the
  // scripts it spends are not known here, and nothing is stored.
  auto block = chain.GetBlock(*hash);
  if (!block) return RpcFail(kInvalidParams, "block not found: " + block.error().message());
  return Json{{"filter", ToHex(chain::BuildBlockFilter(*block, {}))}, {"blockhash", text}};
}

// The stop hash parameter shared by getcfheaders and getcfcheckpt, and the height of its header.
std::expected<uint64_t, RpcError> ReadStopHeight(const chain::Blockchain& chain,
                                                 const Json& value) {
  if (!value.is_string()) return RpcFail(kInvalidParams, "stopHash must be string");
  auto hash = parseHash(value);
  if (!hash) return RpcFail(kInvalidParams, "bad stopHash");
  auto header = chain.GetBlockHeader(*hash);
  if (!header) return RpcFail(kInvalidParams, "unknown stopHash: " + header.error().message());
  return header->Height;
}

MethodResult getCFHeaders(Call& call, const Params& params) {
  if (params.size() < 2) return RpcFail(kInvalidParams, "getcfheaders: need startHeight, stopHash");
  auto start = toUint64(params[0]);
  if (!start) return RpcFail(kInvalidParams, "startHeight: " + start.error().message());
  const chain::Blockchain& chain = call.svc.chain;
  auto stop = ReadStopHeight(chain, params[1]);
  if (!stop) return std::unexpected(stop.error());
  if (*stop < *start) return RpcFail(kInvalidParams, "startHeight > stop height");
  // Compared as a difference: stop - start + 1 would wrap for the widest range.
  if (*stop - *start >= kMaxCFHeaders) {
    return RpcFail(kInvalidParams, fmt::format("batch limit {} exceeded", kMaxCFHeaders));
  }
  Hash previous{};
  if (*start > 0) {
    auto prev = chain.GetBlockHashAtHeight(*start - 1);
    if (!prev) return RpcFail(kInternalError, "walk prev: " + prev.error().message());
    if (auto header = chain.GetFilterHeader(*prev)) previous = *header;
  }
  Json headers = Json::array();
  for (uint64_t h = *start;; ++h) {
    auto hash = chain.GetBlockHashAtHeight(h);
    if (!hash) return RpcFail(kInternalError, fmt::format("hash at {}: {}", h, hash.error()));
    headers.push_back(FilterHeaderHex(chain, *hash));
    if (h == *stop) break;
  }
  return Json{
      {"filter_type", "basic"},
      {"stop_hash", params[1]},
      {"previous_header", ToHex(previous)},
      {"headers", std::move(headers)},
  };
}

MethodResult getCFCheckpt(Call& call, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "getcfcheckpt: need stopHash");
  const chain::Blockchain& chain = call.svc.chain;
  auto stop = ReadStopHeight(chain, params[0]);
  if (!stop) return std::unexpected(stop.error());
  Json headers = Json::array();
  for (uint64_t h = kCheckpointInterval; h <= *stop; h += kCheckpointInterval) {
    if (auto hash = chain.GetBlockHashAtHeight(h)) headers.push_back(FilterHeaderHex(chain, *hash));
    if (*stop - h < kCheckpointInterval) break;  // the next step would pass stop (or wrap)
  }
  return Json{
      {"filter_type", "basic"},
      {"stop_hash", params[0]},
      {"filter_headers", std::move(headers)},
  };
}

MethodResult dumpSnapshot(Call& call, const Params&) {
  auto snap = call.svc.chain.BuildSnapshot();
  if (!snap) return RpcFail(kInternalError, "build snapshot: " + snap.error().message());
  const Bytes bytes = snap->Serialize();
  return Json{
      {"height", snap->Height},
      {"blockhash", ToHex(snap->BlockHash)},
      {"hash", ToHex(crypto::SHA256(bytes))},  // Snapshot::Hash without serialising again
      {"snapshot_hex", ToHex(bytes)},
      {"utxo_count", snap->UTXOs.size()},
  };
}

MethodResult loadSnapshot(Call& call, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "missing snapshot hex");
  if (!params[0].is_string()) return RpcFail(kInvalidParams, "snapshot must be a hex string");
  auto bytes = util::FromHex(params[0].get_ref<const std::string&>());
  if (!bytes) return RpcFail(kInvalidParams, "bad hex: " + bytes.error().message());
  auto snap = chain::DeserializeSnapshot(*bytes);
  if (!snap) return RpcFail(kInvalidParams, "parse snapshot: " + snap.error().message());
  auto loaded = call.svc.chain.LoadSnapshot(*snap);
  if (!loaded) return RpcFail(kInternalError, "write snapshot: " + loaded.error().message());
  return Json{
      {"loaded", *loaded},
      {"height", snap->Height},
      {"hash", ToHex(snap->Hash())},
  };
}

}  // namespace

void RegisterAddressMethods(MethodTable& table) {
  table.Register("validateaddress", validateAddress);
  table.Register("getaddresstransactions", getAddressTransactions);
  table.Register("getaddressutxos", getAddressUTXOs);
  table.Register("getaddressbalance", getAddressBalance);
  table.Register("getblockfilter", getBlockFilter);
  table.Register("getcfheaders", getCFHeaders);
  table.Register("getcfcheckpt", getCFCheckpt);
  table.Register("dumpsnapshot", dumpSnapshot);
  table.Register("loadsnapshot", loadSnapshot);
}

}  // namespace dvnt::rpc
