#include "coins_scenario.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "chain/chain_work.h"
#include "chain/validation.h"
#include "primitives/script.h"
#include "test_chain.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using primitives::Block;
using primitives::BlockHeader;
using primitives::OutPoint;
using primitives::TxOutput;
using primitives::TxRef;

// Past two block times the minimum-difficulty rule gives the limit; at the target spacing the
// retarget gives the limit too, so neither makes mining dearer.
constexpr int64_t kLate = 241;
constexpr int64_t kSteady = 120;
// Blocks a second apart make the retarget ask for more work than the limit: enough of them give a
// quick sibling more work than a late tip.
constexpr int64_t kQuick = 1;
constexpr int kQuickBlocks = 14;
constexpr int kCoinbaseOnly = 105;

// The miner's spendable outputs on one branch.
struct Wallet {
  std::deque<Coin> coins;     // oldest first
  uint64_t nextCoinbase = 1;  // height of the next coinbase to spend
};

class Builder {
 public:
  Builder() {
    const Bytes miner = gen_.minerScript();
    s_.payees = {primitives::ExtractP2PKHHash(miner).value(), Hash20{0xA1, 0x1C},
                 Hash20{0xB0, 0xB}};
  }

  // A block on parent, timestamped spacing seconds after it, fed to the generating chain, whose
  // answer must start with want.
  // tweak, when given, may change the block further before it is completed.
  Block Add(const BlockHeader& parent, int64_t spacing, std::vector<TxRef> txs,
            const std::string& want = "ok", const std::function<void(Block&)>& tweak = nullptr) {
    const int64_t timestamp = parent.Timestamp + spacing;
    Block b = gen_.BuildBlock(std::move(txs), &parent, [&](Block& blk) {
      blk.Header.Timestamp = timestamp;
      blk.Header.Bits =
          gen_.chain().calcExpectedBits(blk.Header.Height, &parent, timestamp).value();
      if (tweak) tweak(blk);
    });
    auto st = gen_.chain().ProcessBlock(b);
    std::string answer = st ? "ok" : st.error().message();
    if (answer.rfind(want, 0) != 0) {
      throw std::runtime_error("scenario block " + std::to_string(s_.blocks.size()) + ": " +
                               answer + " (wanted " + want + ")");
    }
    for (const auto& tx : b.Txs) {
      if (!tx->IsCoinbase()) {
        for (const auto& in : tx->Inputs) s_.outpoints.push_back(in.PreviousOutput);
      }
      for (uint32_t k = 0; k < tx->Outputs.size(); ++k) s_.outpoints.push_back({tx->TxID(), k});
    }
    s_.blocks.push_back(b);
    s_.answers.push_back(std::move(answer));
    return b;
  }

  // Up to three transactions for a block at height: one spends the wallet's next coinbase into
  // three outputs of its own and one for the first payee; one joins the two oldest coins; one
  // pays a little of the newest coin (often created by the block before) to the second payee. Their
  // outputs join the wallet. fee tells apart the spends of rival branches.
  std::vector<TxRef> Spends(Wallet& w, uint64_t height, int64_t fee) {
    const Bytes miner = gen_.minerScript();
    std::vector<TxRef> txs;
    std::vector<Coin> created;
    auto keep = [&](const TxRef& tx, std::initializer_list<uint32_t> outputs) {
      for (uint32_t k : outputs) created.push_back({{tx->TxID(), k}, tx->Outputs[k]});
      txs.push_back(tx);
    };
    if (w.nextCoinbase + chain::kCoinbaseMaturity <= height) {
      Coin cb = coinbaseCoin(w.nextCoinbase++);
      const int64_t quarter = cb.output.Value / 4;
      keep(gen_.Spend({cb}, {{quarter, miner},
                             {quarter, miner},
                             {quarter, miner},
                             {cb.output.Value - 3 * quarter - fee, payee(1)}}),
           {0, 1, 2});
    }
    if (w.coins.size() >= 3) {
      std::vector<Coin> in = {w.coins[0], w.coins[1]};
      w.coins.erase(w.coins.begin(), w.coins.begin() + 2);
      const int64_t sum = in[0].output.Value + in[1].output.Value;
      keep(gen_.Spend(in, {{sum / 2, miner}, {sum - sum / 2 - fee, miner}}), {0, 1});
    }
    if (!w.coins.empty()) {
      Coin newest = w.coins.back();
      w.coins.pop_back();
      const int64_t paid = 10'000;
      keep(gen_.Spend({newest}, {{paid, payee(2)}, {newest.output.Value - paid - fee, miner}}),
           {1});
    }
    w.coins.insert(w.coins.end(), created.begin(), created.end());
    return txs;
  }

  BlockHeader Tip() { return gen_.chain().BestHeader(); }
  TestChain& gen() { return gen_; }

  CoinsScenario Finish() {
    s_.tip = gen_.chain().BestHash();
    std::sort(s_.outpoints.begin(), s_.outpoints.end(), [](const OutPoint& a, const OutPoint& b) {
      return std::tie(a.TxID, a.Index) < std::tie(b.TxID, b.Index);
    });
    s_.outpoints.erase(std::unique(s_.outpoints.begin(), s_.outpoints.end()), s_.outpoints.end());
    return std::move(s_);
  }
  CoinsScenario& scenario() { return s_; }

 private:
  Bytes payee(size_t i) const { return primitives::P2PKHScript(s_.payees[i]); }
  // The coinbase of the main-chain block at height, from the history every branch shares.
  Coin coinbaseCoin(uint64_t height) {
    auto hash = gen_.chain().GetBlockHashAtHeight(height).value();
    return TestChain::CoinbaseCoin(gen_.chain().GetBlock(hash).value());
  }

  TestChain gen_;
  CoinsScenario s_;
};

CoinsScenario Build() {
  Builder b;
  for (int i = 0; i < kCoinbaseOnly; ++i) b.Add(b.Tip(), kSteady, {});

  Wallet main;
  b.scenario().firstSpends = b.scenario().blocks.size();
  for (int i = 0; i < kQuickBlocks; ++i) {
    const BlockHeader tip = b.Tip();
    b.Add(tip, kQuick, b.Spends(main, tip.Height + 1, 1000));
  }

  // A late tip, then a quick sibling that spends the same coins otherwise and carries more work.
  const BlockHeader parent = b.Tip();
  Wallet late = main;
  Block tip = b.Add(parent, kLate, b.Spends(late, parent.Height + 1, 1000));
  Block sibling = b.Add(parent, kQuick, b.Spends(main, parent.Height + 1, 3000));
  if (chain::compactWork(sibling.Header.Bits) <= chain::compactWork(tip.Header.Bits)) {
    throw std::runtime_error("scenario: the quick sibling carries no more work than the tip");
  }
  b.scenario().siblingWins = b.scenario().blocks.size() - 1;
  for (int i = 0; i < 6; ++i) {
    const BlockHeader at = b.Tip();
    b.Add(at, kLate, b.Spends(main, at.Height + 1, 1000));
  }

  // Four main blocks, each spending what the one before created; then a fork from below them.
  // Its first block repeats the first main block's transactions; the others spend the same coins
  // otherwise. It ties at its fourth block and overtakes at its fifth.
  const BlockHeader fork = b.Tip();
  Wallet side = main;
  for (int i = 0; i < 4; ++i) {
    const BlockHeader at = b.Tip();
    b.Add(at, kLate, b.Spends(main, at.Height + 1, 1000));
    if (i == 1) b.scenario().abandonedSecond = b.scenario().blocks.size() - 1;
  }
  BlockHeader at = fork;
  for (int i = 0; i < 7; ++i) {
    const std::string want = i < 4 ? "deeper fork stored: " : "ok";
    at = b.Add(at, kLate, b.Spends(side, at.Height + 1, i == 0 ? 1000 : 2000), want).Header;
    if (i == 4) b.scenario().forkWins = b.scenario().blocks.size() - 1;
  }
  return b.Finish();
}

// Gives the block's coinbase kWideCoinbaseOutputs more outputs of one atom each, paid out of the
// miner's output.
void WidenCoinbase(Block& block) {
  primitives::Transaction cb = *block.Txs.front();
  const TxOutput one{1, cb.Outputs[0].ScriptPubKey};
  cb.Outputs[0].Value -= static_cast<int64_t>(kWideCoinbaseOutputs);
  cb.Outputs.insert(cb.Outputs.begin() + 1, kWideCoinbaseOutputs, one);
  block.Txs.front() = std::make_shared<const primitives::Transaction>(std::move(cb));
}

BackAndForthScenario BuildBackAndForth() {
  Builder b;
  for (int i = 0; i < kCoinbaseOnly; ++i) b.Add(b.Tip(), kSteady, {});
  const BlockHeader ancestor = b.Tip();
  Wallet xs;
  Wallet ys;
  BackAndForthScenario out;
  auto add = [&](const BlockHeader& parent, Wallet& w, int64_t fee, const std::string& want,
                 const std::function<void(Block&)>& tweak = nullptr) {
    return b.Add(parent, kLate, b.Spends(w, parent.Height + 1, fee), want, tweak).Header;
  };
  const BlockHeader x1 = add(ancestor, xs, 1000, "ok");
  out.x1 = x1.Hash();
  const BlockHeader y1 = add(ancestor, ys, 3000, "sibling fork ignored: ");
  const BlockHeader y2 = add(y1, ys, 3000, "ok");
  const BlockHeader x2 = add(x1, xs, 1000, "deeper fork stored: ");
  add(x2, xs, 1000, "ok", WidenCoinbase);
  out.takesBack = b.scenario().blocks.size() - 1;
  const BlockHeader y3 = add(y2, ys, 3000, "deeper fork stored: ");
  const BlockHeader y4 = add(y3, ys, 3000, "ok");
  out.overtakes = b.scenario().blocks.size() - 1;
  add(y4, ys, 3000, "ok");
  CoinsScenario s = b.Finish();
  out.blocks = std::move(s.blocks);
  out.answers = std::move(s.answers);
  out.tip = s.tip;
  return out;
}

}  // namespace

const BackAndForthScenario& BackAndForthBlocks() {
  static const BackAndForthScenario scenario = BuildBackAndForth();
  return scenario;
}

const CoinsScenario& CoinsScenarioBlocks() {
  static const CoinsScenario scenario = Build();
  return scenario;
}

bool WriteBlocksFile(const std::string& path, const std::vector<Block>& blocks) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const Block& b : blocks) {
    const Bytes data = b.Serialize();
    Bytes record;
    AppendLE(record, static_cast<uint32_t>(data.size()));
    Append(record, data);
    out.write(reinterpret_cast<const char*>(record.data()),
              static_cast<std::streamsize>(record.size()));
  }
  return static_cast<bool>(out.flush());
}

StoreEntries WholeStore(storage::DB& db) {
  StoreEntries out;
  // An empty prefix with a valid pointer: the store hands the prefix's pointer to memcmp.
  auto st = db.ForEachWithPrefix(AsBytes(std::string_view("")), [&](ByteView k, ByteView v) {
    out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return Status{};
  });
  if (!st) throw std::runtime_error(st.error().message());
  return out;
}

namespace {

std::string KeyText(const Bytes& key) {
  auto slash = std::find(key.begin(), key.end(), '/');
  if (slash == key.end()) return std::string(key.begin(), key.end());
  return std::string(key.begin(), slash + 1) + util::ToHex(Bytes(slash + 1, key.end()));
}

}  // namespace

std::string StoreDiff(const StoreEntries& want, const StoreEntries& got) {
  std::string out;
  int shown = 0;
  auto note = [&](const Bytes& key, const char* what) {
    if (shown++ < 8) out += KeyText(key) + ": " + what + "\n";
  };
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      note(key, "missing");
    } else if (it->second != value) {
      note(key, "differs");
    }
  }
  for (const auto& [key, value] : got) {
    if (!want.contains(key)) note(key, "unexpected");
  }
  if (shown > 8) out += std::to_string(shown - 8) + " more\n";
  return out;
}

}  // namespace dvnt::testing
