// Candidate blocks for the miner: the pool's best transactions that spend confirmed, mature
// outputs, a coinbase paying the subsidy (less the administration fee, which goes to the network's
// admin script) to the caller's script, the witness commitment, the merkle root and every header
// field but the nonce. Building one changes neither the chain nor the pool; several threads may
// build at once (each with its own extra nonce), and each template belongs to the thread that built
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "chain/blockchain.h"
#include "chain/utxo.h"
#include "mempool/tx_pool.h"
#include "primitives/block.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::mining {

struct BlockTemplate {
  primitives::BlockHeader Header;      // Nonce 0; the miner varies only the nonce
  std::vector<primitives::TxRef> Txs;  // coinbase first, then the pool's own objects
  int64_t CoinbaseValue = 0;           // the coinbase's value before the administration fee
  uint64_t Height = 0;
  uint32_t Bits = 0;
};

// The wall clock and the step of the wait for it, replaceable so tests need not wait an hour.
struct TemplateClock {
  std::function<int64_t()> now;  // Unix seconds; empty: the system clock
  std::chrono::milliseconds step{1000};
};

// A template on the current tip paying coinbaseScript, whose coinbase carries extraNonce. The tip,
// its bits, the UTXO set and the pool are read as of one block (under the chain's read lock, with
// the pool kept in step by the chain's connect hook): no confirmed transaction is offered, and a
// block made from the template is refused only when another block took the tip first. Pool
// transactions are taken in mining order (at most 2000 looked at) unless an input is not in the
// confirmed UTXO set, the fee is negative, a spent coinbase output is immature at the new height,
// or the transaction does not fit the weight left after 4000 units for the coinbase and header.
// The coinbase claims the subsidy alone: fees are not paid to it, since blocks may claim no more
// than the subsidy. The timestamp is the clock's, or the tip's plus one second when the tip is not
// older; while it lies more than two hours ahead of the clock the call waits in steps of the clock,
// and gives up with an error as soon as stop is requested.
// Errors: "blockchain is nil", "coinbase script is empty", "calc next bits: %w",
// "block template: stopped while waiting for the clock to reach the tip's time".
Result<BlockTemplate> NewBlockTemplate(const chain::Blockchain* chain, const mempool::TxPool& pool,
                                       ByteView coinbaseScript, uint64_t extraNonce,
                                       std::stop_token stop = {}, const TemplateClock& clock = {});

// Puts at txs[0] (which must exist) the coinbase of a block at height: value to coinbaseScript,
// less the network's administration fee paid first to its admin script, extraNonce in its script,
// and last the witness commitment over txs (the coinbase's own witness id counting as zero).
void PlaceCoinbase(std::vector<primitives::TxRef>& txs, const chain::ChainParams& params,
                   uint64_t height, int64_t value, ByteView coinbaseScript, uint64_t extraNonce);

// The sum of the spent outputs' values less the sum of the outputs' values, from the confirmed set
// only (an output of a pooled transaction is not found). May be negative. Fails with
// "UTXO not found: %x:%d" at the first input whose output is not there.
Result<int64_t> calcTxFee(const primitives::Transaction& tx, const chain::UTXOLookup& utxoSet);

// True when some input spends a coinbase output of the set that is not yet 100 blocks deep at
// height (an output created at h is spendable from h + 100). Missing outputs are ignored.
bool spendsImmatureCoinbase(const primitives::Transaction& tx, const chain::UTXOLookup& utxoSet,
                            uint64_t height);

}  // namespace dvnt::mining
