// What the chain benchmarks share: a RocksDB store in a temporary directory that removes itself,
// P2WPKH and P2TR key-path outputs and their signing, and the completion of a block (coinbase with
// witness commitment, merkle root, expected bits, proof of work) so that ProcessBlock accepts it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "chain/blockchain.h"
#include "chain/sighash.h"
#include "chain/taproot_sighash.h"
#include "chain/validation.h"
#include "consensus/pow.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/taproot.h"
#include "primitives/block.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "primitives/script.h"
#include "storage/db.h"
#include "util/error.h"

namespace dvnt::bench {

// Benchmark set-up has no caller to hand a failure to: it names the step and ends the program.
[[noreturn]] inline void Die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "bench set-up failed: %s: %s\n", what.c_str(), err.message().c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

inline void Must(Status st, const std::string& what) {
  if (!st) Die(what, st.error());
}

// A store in a fresh directory of its own under the system's temporary directory; closed and
// removed, with everything in it, on destruction.
class TempStore {
 public:
  TempStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dvnt-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Die("create temporary directory", Error(pattern));
    dir_ = pattern;
    db_ = Must(storage::OpenStore(dir_.string()), "open store");
  }
  ~TempStore() {
    if (db_) (void)db_->Close();
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  storage::DB& db() { return *db_; }

  // Closes and opens the store again. Reopening replays the write-ahead log into table files, so
  // reads afterwards come from tables (as after a node restart) rather than from the memtable.
  // References to the old db() are invalid afterwards.
  void Reopen() {
    Must(db_->Close(), "close store");
    db_.reset();
    db_ = Must(storage::OpenStore(dir_.string()), "reopen store");
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<storage::DB> db_;
};

// 0x00 0x14 followed by the key hash.
inline Bytes P2WPKHScript(const Hash20& keyHash) {
  Bytes script(2 + keyHash.size());
  script[1] = 0x14;
  std::copy(keyHash.begin(), keyHash.end(), script.begin() + 2);
  return script;
}

// A spendable output: where it is and what it holds.
struct Coin {
  primitives::OutPoint outPoint;
  int64_t value = 0;
};

// A version-1 transaction spending coins, which all pay key's P2WPKH script, to outputs; every
// input is signed with key for the network net.
inline primitives::TxRef SpendP2WPKH(const std::vector<Coin>& coins,
                                     std::vector<primitives::TxOutput> outputs,
                                     const crypto::KeyPair& key, uint32_t net) {
  const Bytes scriptCode = primitives::P2PKHScript(crypto::Hash160(key.PubKey));
  primitives::Transaction tx;
  tx.Version = 1;
  for (const Coin& c : coins) tx.Inputs.push_back({c.outPoint, {}, 0xFFFFFFFF, {}});
  tx.Outputs = std::move(outputs);
  // Every signature hash first: the cache must not see the transaction change while in use.
  std::vector<Hash> sighashes;
  {
    chain::SigHashCache cache(tx);
    for (size_t i = 0; i < coins.size(); ++i) {
      sighashes.push_back(
          chain::CalcSigHashWitnessV0(tx, i, scriptCode, coins[i].value, net, &cache));
    }
  }
  const Bytes pubKey(key.PubKey.begin(), key.PubKey.end());
  for (size_t i = 0; i < coins.size(); ++i) {
    Bytes sig = Must(crypto::Sign(key.PrivKey, sighashes[i]), "sign input");
    sig.push_back(chain::kSigHashAll);
    tx.Inputs[i].Witness = {std::move(sig), pubKey};
  }
  return std::make_shared<const primitives::Transaction>(std::move(tx));
}

// A key-path-only taproot key: the secret that signs and the P2TR script of its output key.
struct TaprootKey {
  crypto::PrivateKey tweakedPriv{};
  Bytes script;  // 0x51 0x20 followed by the output key
};

inline TaprootKey MakeTaprootKey(const crypto::KeyPair& internal) {
  TaprootKey k;
  k.tweakedPriv = Must(crypto::TapTweakPrivKey(internal.PrivKey, std::nullopt), "tweak secret");
  const ByteView xonly = ByteView(internal.PubKey).subspan(1);
  const auto out = Must(crypto::TapTweakPubKey(xonly, std::nullopt), "tweak key");
  k.script = {0x51, 0x20};
  k.script.insert(k.script.end(), out.OutputKey.begin(), out.OutputKey.end());
  return k;
}

// A version-2 transaction spending coins, which all pay key's P2TR script, to outputs; every input
// carries a 64-byte key-path signature for the network net.
inline primitives::TxRef SpendP2TRKeyPath(const std::vector<Coin>& coins,
                                          std::vector<primitives::TxOutput> outputs,
                                          const TaprootKey& key, uint32_t net) {
  primitives::Transaction tx;
  tx.Version = 2;
  for (const Coin& c : coins) tx.Inputs.push_back({c.outPoint, {}, 0xFFFFFFFF, {}});
  tx.Outputs = std::move(outputs);
  const std::vector<ByteView> scripts(coins.size(), key.script);
  std::vector<int64_t> values;
  for (const Coin& c : coins) values.push_back(c.value);
  std::vector<Hash> sighashes;
  {
    chain::SigHashCache cache(tx);
    for (size_t i = 0; i < coins.size(); ++i) {
      sighashes.push_back(Must(chain::CalcTaprootKeySpendSigHash(
                                   tx, i, scripts, values, chain::kSigHashDefault, net, &cache),
                               "key-spend hash"));
    }
  }
  for (size_t i = 0; i < coins.size(); ++i) {
    const auto sig = Must(crypto::SchnorrSign(key.tweakedPriv, sighashes[i]), "sign input");
    tx.Inputs[i].Witness = {Bytes(sig.begin(), sig.end())};
  }
  return std::make_shared<const primitives::Transaction>(std::move(tx));
}

// The outputs of tx as coins.
inline std::vector<Coin> OutputsOf(const primitives::Transaction& tx) {
  std::vector<Coin> coins;
  const Hash txid = tx.TxID();
  for (uint32_t k = 0; k < tx.Outputs.size(); ++k) {
    coins.push_back({{txid, k}, tx.Outputs[k].Value});
  }
  return coins;
}

// One block's transactions: coins in groups of inputsPerTx, each group spent by the transaction
// spend(group, outputs) signs, with one output of the same value to payTo for each input. The
// outputs they create are appended to created.
template <typename Spend>
std::vector<primitives::TxRef> SpendInGroups(const std::vector<Coin>& coins, size_t inputsPerTx,
                                             const Bytes& payTo, const Spend& spend,
                                             std::vector<Coin>& created) {
  std::vector<primitives::TxRef> txs;
  for (size_t i = 0; i < coins.size(); i += inputsPerTx) {
    std::vector<Coin> in(coins.begin() + static_cast<ptrdiff_t>(i),
                         coins.begin() + static_cast<ptrdiff_t>(i + inputsPerTx));
    std::vector<primitives::TxOutput> outs;
    for (const Coin& c : in) outs.push_back({c.value, payTo});
    txs.push_back(spend(in, std::move(outs)));
    auto outputs = OutputsOf(*txs.back());
    created.insert(created.end(), outputs.begin(), outputs.end());
  }
  return txs;
}

// A valid block on parent holding txs after a coinbase that pays the subsidy to payTo (less the
// administration fee, paid when the network has one) and carries the witness commitment. The
// timestamp is parent + 2 block times + 1 s, which keeps a minimum-difficulty network at its
// easiest target, so mining takes a few hashes. The txs must pay no fee.
inline primitives::Block BuildBlock(const chain::Blockchain& chain,
                                    const primitives::BlockHeader& parent,
                                    std::vector<primitives::TxRef> txs, ByteView payTo,
                                    uint64_t extraNonce) {
  const chain::ChainParams& params = chain.params();
  primitives::Block block;
  primitives::BlockHeader& h = block.Header;
  h.Version = 1;
  h.PreviousHash = parent.Hash();
  h.Height = parent.Height + 1;
  h.Timestamp = parent.Timestamp + 2 * params.BlockTime + 1;
  h.Bits = Must(chain.calcExpectedBits(h.Height, &parent, h.Timestamp), "expected bits");

  const Bytes admin = params.AdminScript();
  const int64_t reward =
      chain::BlockSubsidy(h.Height, params) - (admin.empty() ? 0 : params.AdminFeeAtoms);
  primitives::Transaction coinbase = primitives::NewCoinbaseTx(h.Height, reward, payTo, extraNonce);
  if (!admin.empty()) coinbase.Outputs.push_back({params.AdminFeeAtoms, admin});
  // The coinbase's own leaf in the witness tree is all zeros, so the commitment can be computed
  // with the coinbase still lacking it.
  block.Txs.push_back(std::make_shared<const primitives::Transaction>(coinbase));
  for (auto& tx : txs) block.Txs.push_back(std::move(tx));
  coinbase.Outputs.push_back({0, primitives::BuildWitnessCommitmentScript(
                                     primitives::ComputeWitnessCommitment(block.Txs))});
  block.Txs[0] = std::make_shared<const primitives::Transaction>(std::move(coinbase));
  h.MerkleRoot = primitives::CalcMerkleRoot(block.Txs);

  std::stop_source never;
  if (!consensus::MineBlock(never.get_token(), h)) Die("mine block", Error("no nonce found"));
  return block;
}

}  // namespace dvnt::bench
