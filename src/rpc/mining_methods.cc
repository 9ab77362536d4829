// Mining and network: block templates for external miners, solved blocks from them, the mining
// state, the network hash-rate estimate, and the node's network side.
#include "rpc/mining_methods.h"

#include <fmt/format.h>

#include "chain/blockchain.h"
#include "chain/chain_work.h"
#include "chain/validation.h"
#include "consensus/compact.h"
#include "mempool/tx_pool.h"
#include "mining/cpu_miner.h"
#include "primitives/merkle.h"
#include "rpc/chain_methods.h"
#include "rpc/converters.h"
#include "rpc/methods.h"
#include "util/clock.h"
#include "util/hex.h"

namespace dvnt::rpc {
namespace {

// Wide enough for any sum or difference of 64-bit amounts and times.
__extension__ typedef __int128 Int128;

using util::ToHex;

constexpr size_t kTemplateCandidates = 2000;
constexpr uint64_t kDefaultHashpsBlocks = 120;
constexpr int64_t kProtocolVersion = 70001;
constexpr const char* kUserAgent = "/Dorvanted:0.1.0/";

MethodResult getBlockTemplate(Call& call, const Params&) {
  const chain::Blockchain& chain = call.svc.chain;
  // The tip, its bits and the pool as of one block: block acceptance drops a block's transactions
  // from the pool before it lets go of its write lock, so none of the tip's is listed.
  struct Read {
    chain::Blockchain::TipState tip;
    std::vector<primitives::TxRef> candidates;
    std::vector<int64_t> fees;
  };
  const Read read = chain.ReadTip([&](const chain::Blockchain::TipState& tip) {
    Read r{tip, call.svc.pool.GetSorted(kTemplateCandidates), {}};
    r.fees.reserve(r.candidates.size());
    for (const auto& tx : r.candidates) {
      r.fees.push_back(call.svc.pool.FeeOf(tx->TxID()).value_or(mempool::FeeInfo{}).Fee);
    }
    return r;
  });
  const auto& bits = read.tip.nextBits;
  if (!bits) return RpcFail(kInternalError, "calc bits: " + bits.error().message());
  const Hash& best_hash = read.tip.hash;
  const uint64_t height = read.tip.height + 1;
  const int64_t subsidy = chain::BlockSubsidy(height, call.svc.params);

  // Every candidate is listed as the pool orders them; the miner decides what to include.
  const auto& candidates = read.candidates;
  Json txs = Json::array();
  int64_t fees = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& tx = candidates[i];
    const int64_t fee = read.fees[i];
    fees += fee;
    txs.push_back({
        {"data", ToHex(tx->Serialize())},
        {"txid", ToHex(tx->TxID())},
        {"fee", fee},
        {"sigops", 0},
        {"depends", Json::array()},
    });
  }

  // The commitment over the candidates behind a placeholder coinbase, whose witness id counts as
  // zero whatever it holds.
  primitives::Transaction placeholder;
  placeholder.Version = 1;
  placeholder.Inputs.push_back({{Hash{}, 0xFFFFFFFF}, {}, 0xFFFFFFFF, {}});
  placeholder.Outputs.push_back({subsidy + fees, {0x51}});
  std::vector<primitives::TxRef> list;
  list.reserve(candidates.size() + 1);
  list.push_back(std::make_shared<const primitives::Transaction>(std::move(placeholder)));
  list.insert(list.end(), candidates.begin(), candidates.end());
  const Bytes commitment =
      primitives::BuildWitnessCommitmentScript(primitives::ComputeWitnessCommitment(list));

  const primitives::BlockHeader& tip = read.tip.header;
  const int64_t max_weight = call.svc.params.MaxBlockWeight;
  return Json{
      {"version", 1},
      {"previousblockhash", ToHex(best_hash)},
      {"transactions", std::move(txs)},
      // Block validation caps the coinbase at the subsidy: the pool's fees are not the miner's to
      // claim, so a block that claimed them would be refused.
      {"coinbasevalue", subsidy},
      {"target", PaddedHex(consensus::CompactToBig(*bits))},
      {"bits", BitsHex(*bits)},
      {"height", height},
      {"curtime", util::UnixNow()},
      {"mintime", tip.Timestamp + 1},
      {"mutable", {"time", "transactions", "prevblock"}},
      {"noncerange", "00000000ffffffffffffffff"},
      {"default_witness_commitment", ToHex(commitment)},
      {"sizelimit", max_weight / 4},
      {"weightlimit", max_weight},
  };
}

MethodResult submitBlock(Call& call, const Params& params) {
  if (params.empty()) return RpcFail(kInvalidParams, "hex string required");
  if (!params[0].is_string()) return RpcFail(kInvalidParams, "parameter must be a hex string");
  auto raw = util::FromHex(params[0].get_ref<const std::string&>());
  if (!raw) return RpcFail(kInvalidParams, "invalid hex: " + raw.error().message());
  auto block = primitives::DeserializeBlock(*raw);
  if (!block) return RpcFail(kInvalidParams, "failed to decode block: " + block.error().message());
  if (auto st = call.svc.chain.ProcessBlock(*block); !st) {
    return RpcFail(kVerifyError, "rejected: " + st.error().message());
  }
  // The pool has dropped what the block confirms already: block acceptance does it.
  if (call.svc.peers.broadcastBlock) call.svc.peers.broadcastBlock(*block);
  return Json(nullptr);
}

MethodResult getMiningInfo(Call& call, const Params&) {
  const chain::Blockchain& chain = call.svc.chain;
  const mining::CpuMiner* miner = call.svc.miner.load();
  const size_t pooled = call.svc.pool.Count();
  return Json{
      {"blocks", chain.BestHeight()},
      {"currentblocksize", 0},
      {"currentblocktx", pooled},
      {"difficulty", bitsToFloat64(chain.BestHeader().Bits)},
      {"errors", ""},
      {"hashespersec", miner ? miner->HashRate() : 0},
      {"networkhashps", computeNetworkHashps(chain, kDefaultHashpsBlocks)},
      {"pooledtx", pooled},
      {"chain", call.svc.params.Name},
      {"generate", miner != nullptr && miner->IsRunning()},
  };
}

MethodResult getNetworkHashps(Call& call, const Params& params) {
  uint64_t blocks = kDefaultHashpsBlocks;
  if (!params.empty()) {
    auto v = toUint64(params[0]);
    if (v && *v != 0) blocks = *v;
  }
  return Json(computeNetworkHashps(call.svc.chain, blocks));
}

MethodResult getNetworkInfo(Call& call, const Params&) {
  const PeerHooks& peers = call.svc.peers;
  return Json{
      {"version", kProtocolVersion},
      {"subversion", kUserAgent},
      {"protocolversion", kProtocolVersion},
      {"connections", peers.peerCount ? peers.peerCount() : 0},
      {"networks", Json::array()},
      {"relayfee", 0.00001},
      {"incrementalfee", 0.00001},
      {"localaddresses", Json::array()},
      {"warnings", ""},
  };
}

MethodResult getPeerInfo(Call& call, const Params&) {
  Json out = Json::array();
  if (!call.svc.peers.peerInfo) return out;
  for (const PeerInfo& p : call.svc.peers.peerInfo()) {
    out.push_back({
        {"addr", p.addr},
        {"inbound", p.inbound},
        {"useragent", p.useragent},
        {"startheight", p.startheight},
        {"version", kProtocolVersion},
    });
  }
  return out;
}

// A header by height: the height index, then the header store.
std::optional<primitives::BlockHeader> HeaderAt(const chain::Blockchain& chain, uint64_t height) {
  auto hash = chain.GetBlockHashAtHeight(height);
  if (!hash) return std::nullopt;
  auto header = chain.GetBlockHeader(*hash);
  if (!header) return std::nullopt;
  return *header;
}

}  // namespace

double computeNetworkHashps(const chain::Blockchain& chain, uint64_t blocks) {
  const uint64_t tip = chain.BestHeight();
  if (tip == 0) return 0;
  if (static_cast<int64_t>(blocks) < 1) blocks = kDefaultHashpsBlocks;
  const uint64_t start = tip - std::min(tip, blocks);
  const auto first = HeaderAt(chain, start);
  const auto last = HeaderAt(chain, tip);
  if (!first || !last) return 0;
  // Timestamps are signed and unchecked here: the difference is taken wide so that it cannot
  // overflow.
  const Int128 span = static_cast<Int128>(last->Timestamp) - first->Timestamp;
  if (span <= 0) return 0;
  mpz_class work = 0;
  for (uint64_t h = start + 1; h <= tip; ++h) {
    if (auto header = HeaderAt(chain, h)) work += chain::compactWork(header->Bits);
  }
  return ToFloat64(work) / static_cast<double>(span);
}

void RegisterMiningMethods(MethodTable& table) {
  table.Register("getblocktemplate", getBlockTemplate);
  table.Register("submitblock", submitBlock);
  table.Register("getmininginfo", getMiningInfo);
  table.Register("getnetworkhashps", getNetworkHashps);
  table.Register("getnetworkinfo", getNetworkInfo);
  table.Register("getpeerinfo", getPeerInfo);
}

}  // namespace dvnt::rpc
