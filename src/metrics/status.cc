/*
 * Builds the JSON status document from live sources and two small histories kept here: pool
 * samples added by periodic calls, and a cache of recent headers. Render reads the chain tip once,
 * gets the headers leading to it, then adds peer, pool and hash rate figures and the samples. mu_
 * guards both histories and is not held during the pool and peer calls.
 */
#include "metrics/status.h"

#include <nlohmann/json.hpp>

#include "chain/blockchain.h"
#include "mempool/orphan_pool.h"
#include "mempool/tx_pool.h"
#include "metrics/node_metrics.h"
#include "network/peer_server.h"
#include "rpc/chain_methods.h"
#include "util/hex.h"

namespace dvnt::metrics {

using Json = nlohmann::ordered_json;

// The floor of 1 keeps the tip in the block list and the newest sample in the history.
StatusDocument::StatusDocument(const NodeMetrics& metrics, size_t recentBlocks, size_t poolSamples)
    : metrics_(metrics),
      recentBlocks_(std::max<size_t>(recentBlocks, 1)),
      poolSamples_(std::max<size_t>(poolSamples, 1)) {}

void StatusDocument::SamplePool(int64_t now) {
  const mempool::TxPool* pool = metrics_.sources().pool;
  if (pool == nullptr) return;
  const PoolSample sample{now, pool->Count(), pool->Size()};
  std::lock_guard lock(mu_);
  samples_.push_back(sample);
  while (samples_.size() > poolSamples_) samples_.pop_front();
}

// The result refers to headers_, so it is good only while mu_ is held, and the chain source must
// not be null. With recentBlocks_ at 100 and a tip at height 2, the walk gathers heights 2, 1, 0
// and stores them as 0, 1, 2.
const std::vector<primitives::BlockHeader>& StatusDocument::recentHeadersLocked(
    const primitives::BlockHeader& tip) {
  const Hash tipHash = tip.Hash();
  if (cached_ && tipHash == cachedTip_) return headers_;
  const chain::Blockchain& chain = *metrics_.sources().chain;
  std::vector<primitives::BlockHeader> newestFirst{tip};
  // Walked by parent hash, so a reorganisation during the walk cannot mix two branches.
  while (newestFirst.size() < recentBlocks_ && newestFirst.back().Height > 0) {
    auto parent = chain.GetBlockHeader(newestFirst.back().PreviousHash);
    // A parent that is not found ends the walk; the shorter list is then cached until the tip
    // changes.
    if (!parent) break;
    newestFirst.push_back(*parent);
  }
  headers_.assign(newestFirst.rbegin(), newestFirst.rend());
  cachedTip_ = tipHash;
  cached_ = true;
  return headers_;
}

std::string StatusDocument::Render(int64_t now) {
  const Sources& src = metrics_.sources();
  Json doc;
  doc["network"] = src.network;
  doc["version"] = src.version;
  doc["now"] = now;

  Json blocks = Json::array();
  if (src.chain != nullptr) {
    // One copy of the tip serves the height, hash, age and block rows, so they agree even if the
    // chain moves on meanwhile.
    const primitives::BlockHeader tip = src.chain->BestHeader();
    doc["height"] = tip.Height;
    doc["tip"] = {{"hash", util::ToHex(tip.Hash())},
                  {"time", tip.Timestamp},
                  {"age_seconds", now - tip.Timestamp}};
    doc["difficulty"] = rpc::bitsToFloat64(tip.Bits);
    std::lock_guard lock(mu_);
    const auto& headers = recentHeadersLocked(tip);
    // Timestamps 1000 and 1060 give the intervals null and 60.
    for (size_t i = 0; i < headers.size(); ++i) {
      Json row = {{"height", headers[i].Height},
                  {"time", headers[i].Timestamp},
                  {"difficulty", rpc::bitsToFloat64(headers[i].Bits)}};
      // The interval to the block before; the oldest block shown has none.
      row["interval"] = i > 0 ? Json(headers[i].Timestamp - headers[i - 1].Timestamp) : Json();
      blocks.push_back(std::move(row));
    }
  }
  doc["blocks"] = std::move(blocks);

  if (src.peers != nullptr) {
    size_t inbound = 0, outbound = 0;
    for (const auto& info : src.peers->GetPeerInfo()) (info.inbound ? inbound : outbound)++;
    doc["peers"] = {{"inbound", inbound},
                    {"outbound", outbound},
                    {"best_height", src.peers->BestPeerHeight().first}};
  }
  Json pool = Json::object();
  if (src.pool != nullptr) {
    pool["transactions"] = src.pool->Count();
    pool["bytes"] = src.pool->Size();
    pool["fees_atoms"] = src.pool->TotalFees();
  }
  if (src.orphans != nullptr) pool["orphans"] = src.orphans->Count();
  doc["pool"] = std::move(pool);
  doc["hash_rate"] = metrics_.HashRate();

  Json history = Json::array();
  {
    std::lock_guard lock(mu_);
    for (const PoolSample& s : samples_) {
      history.push_back({{"time", s.time}, {"transactions", s.transactions}, {"bytes", s.bytes}});
    }
  }
  doc["pool_history"] = std::move(history);
  // Invalid UTF-8 in a string is replaced instead of making dump throw.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dvnt::metrics
