#include "primitives/merkle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "crypto/hash.h"

namespace dvnt::primitives {
namespace {

constexpr std::array<uint8_t, 6> kCommitmentHeader = {0x6A, 0x24, 0xAA, 0x21, 0xA9, 0xED};
constexpr size_t kCommitmentScriptSize = kCommitmentHeader.size() + 32;

// Reduces the leaves level by level in place. When mutated is set, it tells whether a level paired
// two equal hashes of its own (the padding of an odd level does not count).
dvnt::Hash MerkleRoot(std::vector<dvnt::Hash> level, bool* mutated = nullptr) {
  if (level.empty()) return dvnt::Hash{};
  std::array<uint8_t, 64> pair;
  while (level.size() > 1) {
    if (mutated != nullptr) {
      for (size_t i = 0; i + 1 < level.size(); i += 2) {
        if (level[i] == level[i + 1]) *mutated = true;
      }
    }
    if (level.size() % 2 != 0) level.push_back(level.back());
    for (size_t i = 0; i < level.size() / 2; ++i) {
      std::memcpy(pair.data(), level[2 * i].data(), 32);
      std::memcpy(pair.data() + 32, level[2 * i + 1].data(), 32);
      level[i] = crypto::DoubleSHA3256(pair);
    }
    level.resize(level.size() / 2);
  }
  return level.front();
}

template <typename IdOf>
dvnt::Hash RootOf(std::span<const TxRef> txs, IdOf id_of, bool* mutated = nullptr) {
  std::vector<dvnt::Hash> leaves;
  // One spare slot: an odd first level duplicates its last entry without reallocating.
  leaves.reserve(txs.size() + 1);
  for (const TxRef& tx : txs) leaves.push_back(id_of(*tx));
  return MerkleRoot(std::move(leaves), mutated);
}

}  // namespace

dvnt::Hash CalcMerkleRoot(std::span<const TxRef> txs) {
  return RootOf(txs, [](const Transaction& tx) { return tx.TxID(); });
}

dvnt::Hash CalcMerkleRoot(std::span<const TxRef> txs, bool& mutated) {
  mutated = false;
  return RootOf(
      txs, [](const Transaction& tx) { return tx.TxID(); }, &mutated);
}

dvnt::Hash CalcWitnessMerkleRoot(std::span<const TxRef> txs) {
  return RootOf(txs, [](const Transaction& tx) { return tx.WTxID(); });
}

namespace {

dvnt::Hash CommitmentOfRoot(const dvnt::Hash& witnessRoot) {
  std::array<uint8_t, 64> data{};  // the second half is the all-zero witness reserved value
  std::memcpy(data.data(), witnessRoot.data(), 32);
  return crypto::DoubleSHA3256(data);
}

std::vector<dvnt::Hash> Leaves(std::span<const dvnt::Hash> ids) {
  std::vector<dvnt::Hash> leaves;
  leaves.reserve(ids.size() + 1);
  leaves.assign(ids.begin(), ids.end());
  return leaves;
}

}  // namespace

dvnt::Hash ComputeWitnessCommitment(std::span<const TxRef> txs) {
  return CommitmentOfRoot(CalcWitnessMerkleRoot(txs));
}

TxIds ComputeTxIds(std::span<const TxRef> txs, util::ThreadPool* pool) {
  TxIds ids;
  ids.txids.resize(txs.size());
  ids.wtxids.resize(txs.size());
  auto hash_range = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      ids.txids[i] = txs[i]->TxID();
      ids.wtxids[i] = txs[i]->WTxID();
    }
  };
  // Chunks of a few dozen transactions: enough to share out, few enough to cost nothing to hand
  // over.
  constexpr size_t kChunk = 64;
  if (pool == nullptr || txs.size() <= kChunk) {
    hash_range(0, txs.size());
    return ids;
  }
  util::JobGroup group(pool);
  for (size_t begin = 0; begin < txs.size(); begin += kChunk) {
    group.Add([&, begin] { hash_range(begin, std::min(begin + kChunk, txs.size())); });
  }
  group.Wait();
  return ids;
}

dvnt::Hash MerkleRootOfIds(std::span<const dvnt::Hash> txids, bool& mutated) {
  mutated = false;
  return MerkleRoot(Leaves(txids), &mutated);
}

dvnt::Hash WitnessCommitmentOfIds(std::span<const dvnt::Hash> wtxids) {
  return CommitmentOfRoot(MerkleRoot(Leaves(wtxids)));
}

Bytes BuildWitnessCommitmentScript(const dvnt::Hash& commitment) {
  Bytes script;
  script.reserve(kCommitmentScriptSize);
  Append(script, kCommitmentHeader);
  Append(script, commitment);
  return script;
}

std::optional<dvnt::Hash> ExtractWitnessCommitment(const Transaction* coinbase) {
  if (coinbase == nullptr) return std::nullopt;
  // The last matching output wins, so search from the back.
  for (auto it = coinbase->Outputs.rbegin(); it != coinbase->Outputs.rend(); ++it) {
    const Bytes& script = it->ScriptPubKey;
    if (script.size() >= kCommitmentScriptSize &&
        std::equal(kCommitmentHeader.begin(), kCommitmentHeader.end(), script.begin())) {
      return ToArray<32>(script.data() + kCommitmentHeader.size());
    }
  }
  return std::nullopt;
}

}  // namespace dvnt::primitives
