// The payout sweeper: at a fixed interval it adds up the spendable outputs of the miner's own P2PKH
// address and, once they reach a threshold, spends all of them in one transaction to the payout
// address (less the network fee and the administration fee), signed with the miner key, puts it
// into the pool and relays it. It never sweeps again while its previous sweep is still pooled and
// can confirm, and leaves alone outputs that a pooled transaction spends (a payment the operator
// made from the miner key), so a sweep never replaces anything.
//
// Start and Stop are safe from any thread; checkAndSweep runs on the sweeper's own thread (tests
// call it directly on a sweeper that is not started). The miner key serves only to derive the
// miner's address and to sign: it is never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "chain/blockchain.h"
#include "chain/utxo.h"
#include "chain/validation.h"
#include "crypto/keys.h"
#include "mempool/tx_pool.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::mining {

// The 20-byte hash of a Base58Check address whose payload is 20 bytes. The version byte is not
// compared with anything. Errors: "base58 decode: %w"; "expected 20-byte hash160, got %d bytes".
Result<Hash20> decodeP2PKHAddress(std::string_view address);

class PayoutSweeper {
 public:
  // Relays a transaction to the peers; empty when the node has no peer server.
  using TxAnnouncer = std::function<void(const primitives::Transaction&)>;

  static constexpr std::chrono::seconds kDefaultInterval{30};
  // Outputs of a coinbase are spendable in the block this many blocks above theirs.
  static constexpr uint64_t kCoinbaseMaturity = chain::kCoinbaseMaturity;
  // The most outputs one sweep spends: about 300 000 weight units of P2PKH inputs, so that a sweep
  // stays within the pool's transaction weight limit. Outputs beyond it wait for the next sweep.
  static constexpr size_t kMaxSweepInputs = 500;

  // Checks, in order, and fails with the first that applies: "payout: minerKey must be 32 bytes",
  // "payout: destAddr must be set", "payout: threshold must be positive", "payout: invalid
  // destAddr: %w". A negative feeAtoms becomes 0 and an interval of 0 or less 30 seconds. chain and
  // pool must outlive the sweeper.
  static Result<std::unique_ptr<PayoutSweeper>> NewPayoutSweeper(
      chain::Blockchain& chain, mempool::TxPool& pool, TxAnnouncer peerSrv, ByteView minerKey,
      std::string destAddr, int64_t threshold, int64_t feeAtoms,
      std::chrono::nanoseconds interval = kDefaultInterval);

  ~PayoutSweeper();  // stops and joins
  PayoutSweeper(const PayoutSweeper&) = delete;
  PayoutSweeper& operator=(const PayoutSweeper&) = delete;

  // Starts the loop, whose first check comes one interval later; does nothing while running.
  void Start();
  // Ends the loop and returns once its thread has ended (a check under way finishes first), so
  // that nothing touches the chain after the store closes. Harmless when stopped.
  void Stop();
  bool IsRunning() const { return running_.load(); }

  // One check: drops the pending sweep from the pool when it can no longer confirm, then sweeps
  // when the spendable total (outputs no pooled transaction spends) reaches the threshold and no
  // earlier sweep is pending. Success also covers "nothing to do". Errors: "derive pubkey: %w",
  // "get utxos: %w", "build tx: %w", "mempool reject: %w". Must not run on two threads at once.
  Status checkAndSweep();

  // The signed sweep of outputs (all of them, in the given order) to the payout address: one
  // output of total - fee - admin, then the administration fee's output when the network has one.
  // Errors: decodeP2PKHAddress's; "balance %d insufficient to cover network fee %d + admin fee
  // %d"; "sign input %d: %w".
  Result<primitives::Transaction> buildSweepTx(std::span<const chain::UTXO> outputs,
                                               const crypto::PublicKey& publicKey,
                                               int64_t fee) const;

  // The larger of fee and the transaction's virtual size: at least one atom per virtual byte.
  static int64_t effectiveFee(int64_t fee, const primitives::Transaction& tx);

  // The id of the pending sweep (the last put into the pool, until a check finds it gone); all
  // zero when there is none.
  Hash pendingTxid() const { return pendingTxid_; }

  // Sweeps put into the pool since construction. Safe from any thread.
  uint64_t Sweeps() const { return sweeps_.load(); }

 private:
  PayoutSweeper(chain::Blockchain& chain, mempool::TxPool& pool, TxAnnouncer peerSrv,
                const crypto::PrivateKey& minerKey, std::string destAddr, int64_t threshold,
                int64_t feeAtoms, std::chrono::nanoseconds interval);

  void loop(std::stop_token stop);

  chain::Blockchain& bc_;
  mempool::TxPool& pool_;
  const TxAnnouncer peerSrv_;
  const crypto::PrivateKey minerKey_;
  const std::string destAddr_;
  const int64_t threshold_;
  const int64_t feeAtoms_;
  const std::chrono::nanoseconds interval_;

  std::atomic<bool> running_{false};
  std::atomic<uint64_t> sweeps_{0};
  std::mutex taskMu_;   // guards the loop's thread between Start and Stop
  std::jthread task_;   // its stop token is the stop signal of one run
  Hash pendingTxid_{};  // touched by the loop's thread only
};

}  // namespace dvnt::mining
