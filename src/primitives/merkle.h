// The block's two merkle roots (over transaction ids and over witness transaction ids) and the
// witness commitment the coinbase carries: the coinbase output that ties the witness root into
// the transaction-id tree and so into the header.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/thread_pool.h"

namespace dvnt::primitives {

// Merkle root of the transactions' TxID in block order: 32 zero bytes for no transactions, the
// single id for one; otherwise each level pairs neighbours (the last entry of an odd level with
// itself) and hashes each pair as DoubleSHA3256(left || right). Elements must be non-null.
dvnt::Hash CalcMerkleRoot(std::span<const TxRef> txs);
// The same root, and whether some level pairs two equal hashes. Such a list has the root of a
// shorter one (the last transactions or subtrees repeated, as the padding of an odd level would
// repeat them), so a root alone does not pin the transactions down: a block whose tree is mutated
// is never valid.
dvnt::Hash CalcMerkleRoot(std::span<const TxRef> txs, bool& mutated);

// The ids of a list of transactions, each hashed once, for callers that need them repeatedly
// (connecting a block uses every id four times).
struct TxIds {
  std::vector<dvnt::Hash> txids;   // TxID() in list order
  std::vector<dvnt::Hash> wtxids;  // WTxID() in list order
};
// With a pool, the hashing is spread over its threads and the calling thread.
TxIds ComputeTxIds(std::span<const TxRef> txs, util::ThreadPool* pool = nullptr);

// The roots of the trees above from the ids themselves.
dvnt::Hash MerkleRootOfIds(std::span<const dvnt::Hash> txids, bool& mutated);
dvnt::Hash WitnessCommitmentOfIds(std::span<const dvnt::Hash> wtxids);

// The same tree over WTxID, so the coinbase leaf is 32 zero bytes.
dvnt::Hash CalcWitnessMerkleRoot(std::span<const TxRef> txs);

// DoubleSHA3256(CalcWitnessMerkleRoot(txs) || 32 zero bytes of witness reserved value).
dvnt::Hash ComputeWitnessCommitment(std::span<const TxRef> txs);

// The 38-byte output script 0x6A 0x24 0xAA 0x21 0xA9 0xED || commitment: OP_RETURN, a 36-byte
// push, the commitment header and the commitment.
Bytes BuildWitnessCommitmentScript(const dvnt::Hash& commitment);

// The commitment a coinbase carries: bytes 6 to 37 of the last output whose script is at least 38
// bytes long and begins with the commitment header. nullopt when coinbase is null or no output
// matches.
std::optional<dvnt::Hash> ExtractWitnessCommitment(const Transaction* coinbase);
inline std::optional<dvnt::Hash> ExtractWitnessCommitment(const TxRef& coinbase) {
  return ExtractWitnessCommitment(coinbase.get());
}

}  // namespace dvnt::primitives
