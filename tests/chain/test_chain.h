// A chain in a temporary store for tests, with helpers that build valid blocks and signed
// transactions on it. Testnet parameters by default: blocks spaced more than two block times apart
// keep the easiest target, so mining a block takes a couple of hashes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "chain/blockchain.h"
#include "chain/params.h"
#include "common/test_util.h"
#include "crypto/keys.h"
#include "primitives/block.h"
#include "storage/db.h"

namespace dvnt::testing {

// The outputs a spend takes as inputs: where each is and what it holds.
struct Coin {
  primitives::OutPoint outPoint;
  primitives::TxOutput output;
};

class TestChain {
 public:
  // wrap, when given, wraps the store before the chain opens it; coinsCacheBytes bounds the UTXO
  // set's cache.
  explicit TestChain(chain::ChainParams params = chain::TestnetParams(),
                     std::unique_ptr<storage::DB> (*wrap)(std::unique_ptr<storage::DB>) = nullptr,
                     size_t coinsCacheBytes = chain::UTXOSet::kDefaultCacheBytes);
  ~TestChain();
  TestChain(const TestChain&) = delete;
  TestChain& operator=(const TestChain&) = delete;

  chain::Blockchain& chain() { return *chain_; }
  // Lets the chain go, as a node that stops does (its cache is written out); the store stays open.
  // There is no chain until Reopen.
  void Stop() { chain_.reset(); }
  // Stops the chain and opens a new one on the same store, as a node that starts again would. On
  // failure there is no chain until a later Reopen succeeds.
  Status Reopen(size_t coinsCacheBytes = chain::UTXOSet::kDefaultCacheBytes);
  storage::DB& db() { return *db_; }
  const chain::ChainParams& params() const { return params_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The key that receives every coinbase reward, and its P2PKH script.
  const crypto::KeyPair& miner() const { return miner_; }
  Bytes minerScript() const;

  // A block on parent (default: the current tip) holding a coinbase and txs: the coinbase pays the
  // subsidy to the miner (less the administration fee, which it pays when the network has one) and
  // carries the witness commitment. Its timestamp is parent + 2 block times + 1 s, its bits the
  // expected ones, and it is mined. tweak, when given, may change the block before the commitment,
  // merkle root and proof of work are completed.
  primitives::Block BuildBlock(std::vector<primitives::TxRef> txs = {},
                               const primitives::BlockHeader* parent = nullptr,
                               const std::function<void(primitives::Block&)>& tweak = nullptr);
  // Recomputes the witness commitment (when the coinbase carries one) and the merkle root, then
  // mines the header again.
  static void Finish(primitives::Block& block);
  static void Mine(primitives::BlockHeader& header);

  // Builds a block on the tip and connects it; fails the test when ProcessBlock fails.
  primitives::Block AddBlock(std::vector<primitives::TxRef> txs = {});
  // Adds n blocks and returns the last.
  primitives::Block AddBlocks(int n);

  // The miner's coinbase output of a block, as a coin.
  static Coin CoinbaseCoin(const primitives::Block& block);

  // A version-1 transaction spending the coins (all paying the miner's P2PKH script) to outputs,
  // each input signed by the miner key; the administration-fee output is added when the network
  // has one. net defaults to the chain's.
  primitives::TxRef Spend(const std::vector<Coin>& coins, std::vector<primitives::TxOutput> outputs,
                          uint32_t version = 1, std::optional<uint32_t> net = std::nullopt,
                          uint32_t sequence = 0xFFFFFFFF) const;

 private:
  TempDir dir_;
  chain::ChainParams params_;
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<chain::Blockchain> chain_;
  crypto::KeyPair miner_;
  uint64_t extraNonce_ = 0;
};

}  // namespace dvnt::testing
