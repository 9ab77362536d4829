// The driver of a simulated network: it plays every miner and every wallet of a run, and watches
// every node's tip.
//
//  - Mining: blocks are found by a Poisson process of the configured mean spacing; each block goes
//    to a miner node drawn by its share of the hash rate, is built on that node's own template
//    (so a node that has not heard of the latest block mines a competing one, as a real miner
//    would), solved here and submitted to that node.
//  - Load: a steady stream of signed payments, sent to nodes drawn at random, sized so blocks come
//    out near the configured size. Payments spend only outputs two blocks deep, since templates
//    take only transactions whose inputs are confirmed.
//  - Watching: every node's best block is read every poll interval; each change is recorded.
//
// Before the measured part, the driver mines the funding blocks on node 0 (coinbase maturity),
// splits the coinbases into many outputs and waits until every node has the same tip. It prints
// one JSON line per phase on standard output ({"event":"measure_start","t_ms":...}, ...) so the
// harness can time its link schedule, and writes everything it saw as one JSON document.
//
// Usage: dvnt-simdriver CONFIG.json OUT.json
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chain/params.h"
#include "chain/sign.h"
#include "consensus/pow.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "mining/block_template.h"
#include "primitives/block.h"
#include "primitives/merkle.h"
#include "primitives/script.h"
#include "simnet/liar_peer.h"
#include "simnet/rpc_conn.h"
#include "util/hex.h"

namespace dvnt::simnet {
namespace {

using Json = nlohmann::json;
using primitives::Transaction;
using primitives::TxRef;
using Clock = std::chrono::system_clock;

constexpr uint64_t kCoinbaseMaturity = 100;
constexpr int64_t kFeePerByte = 2;
constexpr size_t kSplitOutputs = 250;  // outputs of each funding split
// Outputs of a payment below this value are not worth spending again: the input is retired.
constexpr int64_t kMinOutputValue = 10'000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

std::atomic<bool> gInterrupted{false};

void Emit(const Json& line) {
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& msg) {
  Emit({{"event", "error"}, {"message", msg}, {"t_ms", NowMs()}});
  std::fprintf(stderr, "dvnt-simdriver: %s\n", msg.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, std::string_view what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}

struct Coin {
  primitives::OutPoint out;
  int64_t value = 0;
};

struct MinerShare {
  int node = 0;
  double share = 0;
};

struct Config {
  std::vector<std::string> rpc;  // per node
  std::string rpcUser, rpcPassword;
  std::string network = "testnet";
  std::vector<MinerShare> miners;
  double spacingS = 10;
  double durationS = 60;
  int pollMs = 50;
  uint64_t seed = 1;
  int64_t blockBytes = 0;  // 0: no payments
  size_t outputsPerTx = 20;
  size_t inputsPerTx = 1;
  // Pay to P2WPKH and spend with witnesses: a witness byte weighs a quarter of another, so blocks
  // of witness-heavy payments carry more bytes under the same weight limit.
  bool witness = false;
  double settleS = 60;  // the longest wait for agreement at the end
  double syncTimeoutS = 300;
  std::string liar;  // "ip:port" of the lying peer the driver plays; empty: none

  static Config Parse(const Json& j) {
    Config c;
    for (const auto& n : j.at("nodes")) c.rpc.push_back(n.at("rpc").get<std::string>());
    c.rpcUser = j.value("rpc_user", "");
    c.rpcPassword = j.value("rpc_password", "");
    c.network = j.value("network", c.network);
    for (const auto& m : j.at("miners")) c.miners.push_back({m.at("node"), m.at("share")});
    c.spacingS = j.value("spacing_s", c.spacingS);
    c.durationS = j.value("duration_s", c.durationS);
    c.pollMs = j.value("poll_ms", c.pollMs);
    c.seed = j.value("seed", c.seed);
    c.blockBytes = j.value("block_bytes", c.blockBytes);
    c.outputsPerTx = j.value("outputs_per_tx", c.outputsPerTx);
    c.inputsPerTx = j.value("inputs_per_tx", c.inputsPerTx);
    c.witness = j.value("witness", c.witness);
    c.settleS = j.value("settle_s", c.settleS);
    c.syncTimeoutS = j.value("sync_timeout_s", c.syncTimeoutS);
    c.liar = j.value("liar", "");
    if (c.rpc.empty() || c.miners.empty()) Die("config needs nodes and miners");
    for (const auto& m : c.miners) {
      if (m.node < 0 || static_cast<size_t>(m.node) >= c.rpc.size() || m.share <= 0) {
        Die("a miner names no node or has no share");
      }
    }
    if (c.outputsPerTx < 1) c.outputsPerTx = 1;
    c.inputsPerTx = std::clamp<size_t>(c.inputsPerTx, 1, 100);
    return c;
  }
};

// What the driver knows of a block it mined.
struct BlockInfo {
  Hash parent{};
  uint64_t height = 0;
  std::vector<Coin> created;  // outputs of the driver's payments it confirms
  bool released = false;      // those outputs went to the spendable set
};

class Driver {
 public:
  explicit Driver(Config cfg)
      : cfg_(std::move(cfg)), params_(*chain::ParamsForNetwork(cfg_.network)), rng_(cfg_.seed) {
    key_ = Must(crypto::GenerateKeyPair(), "generate key");
    const Hash20 keyHash = crypto::Hash160(key_.PubKey);
    script_ = cfg_.witness ? chain::P2WPKHScript(keyHash) : primitives::P2PKHScript(keyHash);
    for (const auto& addr : cfg_.rpc) {
      conns_.push_back(std::make_unique<RpcConn>(addr, cfg_.rpcUser, cfg_.rpcPassword));
    }
    if (!cfg_.liar.empty()) liar_ = std::make_unique<LiarPeer>(params_, cfg_.liar);
  }

  Json Run() {
    Json out;
    out["config"] = {{"nodes", cfg_.rpc.size()},
                     {"spacing_s", cfg_.spacingS},
                     {"duration_s", cfg_.durationS},
                     {"poll_ms", cfg_.pollMs},
                     {"block_bytes", cfg_.blockBytes},
                     {"outputs_per_tx", cfg_.outputsPerTx},
                     {"inputs_per_tx", cfg_.inputsPerTx},
                     {"witness", cfg_.witness},
                     {"seed", cfg_.seed}};
    waitForNodes();
    const int64_t fundStart = NowMs();
    fund();
    Emit({{"event", "funded"}, {"t_ms", NowMs()}, {"height", tipOf(0).second}});
    waitForAgreement(cfg_.syncTimeoutS, "initial sync");
    out["funding_ms"] = NowMs() - fundStart;

    startPoller();
    measureStart_ = NowMs();
    Emit({{"event", "measure_start"}, {"t_ms", measureStart_}});
    std::jthread load;
    if (cfg_.blockBytes > 0) load = std::jthread([this](std::stop_token st) { loadLoop(st); });
    mineLoop();
    load.request_stop();
    if (load.joinable()) load.join();
    measureEnd_ = NowMs();
    Emit({{"event", "measure_end"}, {"t_ms", measureEnd_}});

    // Two blocks of equal work keep their halves of the network apart until a next block: after a
    // while, one more (not measured) is mined on the tip most nodes hold.
    bool agreed = false;
    for (int tries = 0; tries < 4 && !agreed && !gInterrupted; ++tries) {
      agreed = waitForAgreement(cfg_.settleS / 4, "final agreement", /*fatal=*/false);
      if (!agreed) {
        Json record;
        mineOn(majorityNode(), false, &record);
        record["tiebreak"] = true;
        tiebreaks_.push_back(record);
      }
    }
    const int64_t settled = NowMs();
    // One more sweep or two, so the record ends with the tips the agreement was seen on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * cfg_.pollMs + 50));
    stopPoller();
    Emit({{"event", "settled"}, {"t_ms", settled}, {"agreed", agreed}});

    out["measure_start_ms"] = measureStart_;
    out["measure_end_ms"] = measureEnd_;
    out["settled_ms"] = settled;
    out["agreed"] = agreed;
    out["blocks"] = blocksJson_;
    out["tiebreaks"] = tiebreaks_;
    out["tips"] = tipsJson_;
    out["arrivals"] = arrivalsJson_;
    out["load"] = {{"tx_sent", txSent_.load()},
                   {"tx_refused", txRefused_.load()},
                   {"tx_rate_target", txRate_},
                   {"tx_bytes", txBytes_},
                   {"coins_exhausted", coinsExhausted_.load()},
                   {"first_refusal", firstRefusal_}};
    out["poll_errors"] = pollErrors_.load();
    if (liar_) {
      out["liar"] = {{"connections", liar_->Connections()},
                     {"ignored_requests", liar_->IgnoredRequests()}};
    }
    Json finalTips = Json::array();
    for (size_t i = 0; i < conns_.size(); ++i) {
      auto tip = tipOf(static_cast<int>(i));
      finalTips.push_back({{"hash", util::ToHex(tip.first)}, {"height", tip.second}});
    }
    out["final_tips"] = finalTips;
    return out;
  }

 private:
  // --- nodes -------------------------------------------------------------------------------

  std::pair<Hash, uint64_t> tipOf(int node) {
    auto info = Must(conns_[node]->Call("getblockchaininfo"), "getblockchaininfo");
    auto hash = Must(util::FromHex(info.at("bestblockhash").get<std::string>()), "tip hash");
    return {ToArray<32>(hash.data()), info.at("blocks").get<uint64_t>()};
  }

  void waitForNodes() {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (auto& conn : conns_) {
      while (!conn->Call("getblockchaininfo", Json::array(), std::chrono::seconds(2))) {
        if (Clock::now() > deadline) Die("node at " + conn->addr() + " never answered");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }

  // A node holding the tip that most nodes hold.
  int majorityNode() {
    std::map<Hash, std::pair<int, int>> count;  // tip -> (nodes, one of them)
    for (size_t i = 0; i < conns_.size(); ++i) {
      auto& c = count[tipOf(int(i)).first];
      c = {c.first + 1, int(i)};
    }
    auto best = count.begin();
    for (auto it = count.begin(); it != count.end(); ++it) {
      if (it->second.first > best->second.first) best = it;
    }
    return best->second.second;
  }

  bool waitForAgreement(double timeoutS, std::string_view what, bool fatal = true) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(timeoutS * 1000));
    while (!gInterrupted) {
      const auto first = tipOf(0).first;
      bool same = true;
      for (size_t i = 1; i < conns_.size() && same; ++i) same = tipOf(int(i)).first == first;
      if (same) return true;
      if (Clock::now() > deadline) {
        if (fatal) Die(fmt::format("{}: the nodes did not agree on a tip in time", what));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // --- blocks ------------------------------------------------------------------------------

  struct Mined {
    Hash hash{};
    TxRef coinbase;
    bool accepted = false;
    std::string error;
  };

  // Builds a block on node's template with the transactions it offers (up to the weight limit),
  // solves it and submits it to that node.
  Mined mineOn(int node, bool withTxs, Json* record) {
    RpcConn& conn = *conns_[node];
    auto tmpl = Must(conn.Call("getblocktemplate"), "getblocktemplate");
    const uint64_t height = tmpl.at("height").get<uint64_t>();
    const int64_t value = tmpl.at("coinbasevalue").get<int64_t>();
    auto prev = Must(util::FromHex(tmpl.at("previousblockhash").get<std::string>()), "prev hash");
    const uint32_t bits =
        static_cast<uint32_t>(std::stoul(tmpl.at("bits").get<std::string>(), nullptr, 16));

    std::vector<TxRef> txs{nullptr};
    int64_t weight = 4000;  // header and coinbase
    const int64_t limit = tmpl.at("weightlimit").get<int64_t>();
    if (withTxs) {
      for (const auto& t : tmpl.at("transactions")) {
        auto raw = Must(util::FromHex(t.at("data").get<std::string>()), "template tx hex");
        auto tx = Must(primitives::DeserializeTx(raw), "template tx");
        const auto w = static_cast<int64_t>(tx.Tx.Weight());
        if (weight + w > limit) continue;
        weight += w;
        txs.push_back(std::make_shared<const Transaction>(std::move(tx.Tx)));
      }
    }
    mining::PlaceCoinbase(txs, params_, height, value, script_, extraNonce_++);

    primitives::Block block;
    block.Header.Version = 1;
    block.Header.PreviousHash = ToArray<32>(prev.data());
    block.Header.MerkleRoot = primitives::CalcMerkleRoot(txs);
    block.Header.Bits = bits;
    block.Header.Height = height;
    block.Header.Timestamp =
        std::max(tmpl.at("curtime").get<int64_t>(), tmpl.at("mintime").get<int64_t>());
    block.Txs = std::move(txs);
    const int64_t solveStart = NowMs();
    if (!consensus::MineBlock(std::stop_token{}, block.Header)) Die("nonce space exhausted");
    const int64_t solveMs = NowMs() - solveStart;

    Mined m;
    m.hash = block.Header.Hash();
    m.coinbase = block.Txs[0];
    const Bytes raw = block.Serialize();
    if (liar_) liar_->Announce(m.hash);  // the liar is first to tell, and never delivers
    const int64_t submitted = NowMs();
    auto st = conn.Call("submitblock", Json::array({util::ToHex(raw)}));
    const int64_t accepted = NowMs();
    m.accepted = st.has_value();
    if (!st) m.error = st.error().message();

    BlockInfo info;
    info.parent = block.Header.PreviousHash;
    info.height = height;
    if (m.accepted) {
      std::lock_guard lock(coinsMu_);
      for (size_t i = 1; i < block.Txs.size(); ++i) {
        auto it = pending_.find(block.Txs[i]->TxID());
        if (it == pending_.end()) continue;
        info.created.insert(info.created.end(), it->second.begin(), it->second.end());
        pending_.erase(it);
      }
    }
    if (m.accepted) {
      std::lock_guard lock(minedMu_);
      mined_[m.hash] = {block.Header.PreviousHash, height, submitted};
    }
    tree_[m.hash] = std::move(info);
    if (m.accepted) releaseBuried(m.hash);

    if (record != nullptr) {
      *record = {{"hash", util::ToHex(m.hash)},
                 {"parent", util::ToHex(block.Header.PreviousHash)},
                 {"height", height},
                 {"miner", node},
                 {"t_submit_ms", submitted},
                 {"t_accepted_ms", accepted},
                 {"solve_ms", solveMs},
                 {"bytes", raw.size()},
                 {"weight", block.Weight()},
                 {"txs", block.Txs.size()},
                 {"accepted", m.accepted}};
      if (!m.accepted) (*record)["error"] = m.error;
    }
    return m;
  }

  // Outputs confirmed by blocks two or more deep under tip become spendable.
  void releaseBuried(const Hash& tip) {
    auto it = tree_.find(tip);
    for (int depth = 0; it != tree_.end(); ++depth) {
      if (depth >= 2) {
        if (it->second.released) break;
        it->second.released = true;
        std::lock_guard lock(coinsMu_);
        for (const Coin& c : it->second.created) coins_.push(c);
      }
      it = tree_.find(it->second.parent);
    }
  }

  // --- funding -----------------------------------------------------------------------------

  void fund() {
    // Enough split outputs for two block spacings of payments, and at least one coinbase.
    txBytes_ = static_cast<int64_t>(samplePaymentSize());
    txRate_ =
        cfg_.blockBytes > 0 ? double(cfg_.blockBytes) / (cfg_.spacingS * double(txBytes_)) : 0.0;
    const size_t needed = static_cast<size_t>(txRate_ * cfg_.spacingS * 3) * cfg_.inputsPerTx + 1;
    const size_t coinbases = cfg_.blockBytes > 0 ? (needed + kSplitOutputs - 1) / kSplitOutputs : 0;

    std::vector<TxRef> coinbaseTxs;
    for (size_t i = 0; i < kCoinbaseMaturity + coinbases + 1 && !gInterrupted; ++i) {
      Mined m = mineOn(0, false, nullptr);
      if (!m.accepted) Die("funding block refused: " + m.error);
      coinbaseTxs.push_back(m.coinbase);
    }
    if (coinbases == 0) return;

    std::vector<Transaction> splits;
    for (size_t i = 0; i < coinbases; ++i) {
      const Transaction& cb = *coinbaseTxs[i];
      for (uint32_t o = 0; o < cb.Outputs.size(); ++o) {
        if (cb.Outputs[o].ScriptPubKey != script_) continue;
        const Coin coin{{cb.TxID(), o}, cb.Outputs[o].Value};
        splits.push_back(payment({&coin, 1}, kSplitOutputs));
      }
    }
    for (const auto& tx : splits) {
      Must(conns_[0]->Call("sendrawtransaction", Json::array({util::ToHex(tx.Serialize())})),
           "send funding split");
      remember(tx);
    }
    // The splits confirm in the next block; two more make them spendable.
    for (int i = 0; i < 3; ++i) {
      Mined m = mineOn(0, true, nullptr);
      if (!m.accepted) Die("funding block refused: " + m.error);
    }
  }

  size_t samplePaymentSize() {
    const std::vector<Coin> coins(cfg_.inputsPerTx, Coin{{Hash{}, 0}, 1'000'000'000});
    return payment(coins, cfg_.outputsPerTx).Serialize().size();
  }

  // The driver's coins paying `outputs` equal outputs back to its key, fee included.
  Transaction payment(std::span<const Coin> coins, size_t outputs) {
    Transaction tx;
    tx.Version = 1;
    int64_t value = 0;
    for (const Coin& c : coins) {
      tx.Inputs.push_back({c.out, {}, 0xFFFFFFFF, {}});
      value += c.value;
    }
    const size_t perInput = cfg_.witness ? 68 : 149, perOutput = cfg_.witness ? 31 : 34;
    const size_t estimate = 10 + coins.size() * perInput + outputs * perOutput + 3;
    const int64_t fee = static_cast<int64_t>(estimate) * kFeePerByte;
    const int64_t each = (value - fee) / static_cast<int64_t>(outputs);
    for (size_t i = 0; i < outputs; ++i) tx.Outputs.push_back({each, script_});
    for (size_t i = 0; i < coins.size(); ++i) {
      if (auto st = chain::SignInput(tx, i, script_, coins[i].value, key_.PrivKey, key_.PubKey,
                                     params_.Net);
          !st) {
        Die("sign: " + st.error().message());
      }
    }
    return tx;
  }

  void remember(const Transaction& tx) {
    std::vector<Coin> outs;
    const Hash id = tx.TxID();
    for (uint32_t i = 0; i < tx.Outputs.size(); ++i) outs.push_back({{id, i}, tx.Outputs[i].Value});
    std::lock_guard lock(coinsMu_);
    pending_[id] = std::move(outs);
  }

  // --- measured part -----------------------------------------------------------------------

  void mineLoop() {
    std::exponential_distribution<double> gap(1.0 / cfg_.spacingS);
    std::vector<double> shares;
    for (const auto& m : cfg_.miners) shares.push_back(m.share);
    std::discrete_distribution<size_t> pick(shares.begin(), shares.end());
    const int64_t end = measureStart_ + int64_t(cfg_.durationS * 1000);
    int64_t next = measureStart_ + int64_t(gap(rng_) * 1000);
    while (!gInterrupted) {
      if (next >= end) {
        // No block falls in what is left: the measured part still lasts its whole time.
        while (!gInterrupted && NowMs() < end) {
          std::this_thread::sleep_for(
              std::chrono::milliseconds(std::min<int64_t>(end - NowMs(), 200)));
        }
        break;
      }
      const int64_t now = NowMs();
      if (next > now) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(next - now, 200)));
        continue;
      }
      const int node = cfg_.miners[pick(rng_)].node;
      Json record;
      record["t_found_ms"] = next;
      Json rest;
      mineOn(node, true, &rest);
      record.update(rest);
      blocksJson_.push_back(record);
      Emit({{"event", "block"},
            {"height", record["height"]},
            {"miner", node},
            {"bytes", record["bytes"]},
            {"accepted", record["accepted"]}});
      next += int64_t(gap(rng_) * 1000);
    }
  }

  void loadLoop(std::stop_token stop) {
    std::mt19937_64 rng(cfg_.seed * 7919 + 1);
    std::uniform_int_distribution<size_t> pickNode(0, conns_.size() - 1);
    // Own connections: the mining thread uses the others.
    std::vector<std::unique_ptr<RpcConn>> conns;
    for (const auto& addr : cfg_.rpc) {
      conns.push_back(std::make_unique<RpcConn>(addr, cfg_.rpcUser, cfg_.rpcPassword));
    }
    const int64_t start = NowMs();
    uint64_t sent = 0;
    while (!stop.stop_requested() && !gInterrupted) {
      const double due = txRate_ * double(NowMs() - start) / 1000.0;
      if (double(sent) >= due) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::vector<Coin> coins;
      {
        std::lock_guard lock(coinsMu_);
        while (!coins_.empty() && coins.size() < cfg_.inputsPerTx) {
          Coin c = coins_.top();
          coins_.pop();
          if (c.value >= kMinOutputValue * int64_t(cfg_.outputsPerTx)) coins.push_back(c);
        }
      }
      ++sent;
      if (coins.size() < cfg_.inputsPerTx) {
        ++coinsExhausted_;
        continue;
      }
      Transaction tx = payment(coins, cfg_.outputsPerTx);
      remember(tx);
      auto st = conns[pickNode(rng)]->Call("sendrawtransaction",
                                           Json::array({util::ToHex(tx.Serialize())}));
      ++txSent_;
      if (!st) {
        if (txRefused_++ == 0) firstRefusal_ = st.error().message();
        std::lock_guard lock(coinsMu_);
        pending_.erase(tx.TxID());
      }
    }
  }

  // --- watching ----------------------------------------------------------------------------

  // Every poll interval, each node's best block. A node whose best block is at or above a recent
  // block's height without descending from it (it holds a rival) is asked whether it has that block
  // all the same, so a block's arrival is seen even where it does not become the best.
  void startPoller() {
    poller_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::unique_ptr<RpcConn>> conns;
      for (const auto& addr : cfg_.rpc) {
        conns.push_back(std::make_unique<RpcConn>(addr, cfg_.rpcUser, cfg_.rpcPassword));
      }
      std::vector<std::string> last(conns.size());
      std::vector<std::set<Hash>> has(conns.size());  // mined blocks each node is known to hold
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        std::map<Hash, Mined0> mined;
        {
          std::lock_guard lock(minedMu_);
          mined = mined_;
        }
        for (size_t i = 0; i < conns.size(); ++i) {
          auto info = conns[i]->Call("getblockchaininfo", Json::array(), std::chrono::seconds(5));
          const int64_t t = NowMs();
          if (!info) {
            ++pollErrors_;
            continue;
          }
          std::string hex = info->at("bestblockhash").get<std::string>();
          const uint64_t height = info->at("blocks").get<uint64_t>();
          if (hex != last[i]) {
            last[i] = hex;
            auto raw = util::FromHex(hex);
            if (raw && raw->size() == 32) {
              for (Hash h = ToArray<32>(raw->data()); mined.contains(h) && has[i].insert(h).second;
                   h = mined[h].parent) {
              }
            }
            std::lock_guard lock(tipsMu_);
            tipsJson_.push_back({t, i, height, std::move(hex)});
          }
          for (const auto& [hash, b] : mined) {
            if (b.height > height || has[i].contains(hash) || t - b.submitted > 120'000) continue;
            auto header = conns[i]->Call("getblockheader", Json::array({util::ToHex(hash)}),
                                         std::chrono::seconds(5));
            if (!header) continue;
            has[i].insert(hash);
            std::lock_guard lock(tipsMu_);
            arrivalsJson_.push_back({NowMs(), i, util::ToHex(hash)});
          }
        }
        next += std::chrono::milliseconds(cfg_.pollMs);
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // a slow sweep does not make the next ones hurry
        std::this_thread::sleep_until(next);
      }
    });
  }

  void stopPoller() {
    poller_.request_stop();
    if (poller_.joinable()) poller_.join();
  }

  struct ByValue {
    bool operator()(const Coin& a, const Coin& b) const { return a.value < b.value; }
  };

  const Config cfg_;
  const chain::ChainParams params_;
  std::mt19937_64 rng_;
  crypto::KeyPair key_;
  Bytes script_;
  std::vector<std::unique_ptr<RpcConn>> conns_;  // the mining thread's
  std::unique_ptr<LiarPeer> liar_;
  uint64_t extraNonce_ = 0;

  std::map<Hash, BlockInfo> tree_;  // mining thread only
  std::mutex coinsMu_;
  std::priority_queue<Coin, std::vector<Coin>, ByValue> coins_;  // spendable, largest first
  std::map<Hash, std::vector<Coin>> pending_;                    // sent, not yet mined

  double txRate_ = 0;
  int64_t txBytes_ = 0;
  std::atomic<uint64_t> txSent_{0}, txRefused_{0}, coinsExhausted_{0}, pollErrors_{0};
  std::string firstRefusal_;

  int64_t measureStart_ = 0, measureEnd_ = 0;
  Json blocksJson_ = Json::array();
  Json tiebreaks_ = Json::array();
  std::mutex tipsMu_;
  Json tipsJson_ = Json::array();
  Json arrivalsJson_ = Json::array();  // blocks seen held off the best chain: [t, node, hash]
  struct Mined0 {
    Hash parent{};
    uint64_t height = 0;
    int64_t submitted = 0;
  };
  std::mutex minedMu_;
  std::map<Hash, Mined0> mined_;  // every accepted block the driver mined
  std::jthread poller_;
};

}  // namespace
}  // namespace dvnt::simnet

int main(int argc, char** argv) {
  using namespace dvnt::simnet;
  if (argc != 3) {
    std::fprintf(stderr, "usage: dvnt-simdriver CONFIG.json OUT.json\n");
    return 2;
  }
  std::signal(SIGINT, [](int) { gInterrupted = true; });
  std::signal(SIGTERM, [](int) { gInterrupted = true; });
  std::ifstream in(argv[1]);
  auto cfg = Json::parse(in, nullptr, false);
  if (cfg.is_discarded()) Die(std::string("cannot read config ") + argv[1]);
  Driver driver(Config::Parse(cfg));
  const Json out = driver.Run();
  std::ofstream(argv[2]) << out.dump(1) << "\n";
  Emit({{"event", "done"}, {"t_ms", NowMs()}});
  return 0;
}
