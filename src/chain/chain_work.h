// Chain work: the proof of work a chain carries, which decides between competing branches. Every
// block that joins the main chain (and every deeper-fork side block) has its cumulative work
// stored under "cw/" + hash, in the same batch as its other records. A block stored as a sibling
// of the tip has no record of its own: its work is computed from its parent's when asked for.
#pragma once

#include <gmpxx.h>

#include <cstdint>

#include "storage/db.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::chain {

// floor(2^256 / (target + 1)) for the compact target; 0 when the target is zero or negative.
mpz_class compactWork(uint32_t bits);

// The stored cumulative work of the block; a missing, unreadable or empty entry reads as 0.
mpz_class getChainWork(storage::DB& db, const Hash& hash);

// The cumulative work of a stored block: its record, or, for a block stored without one, the
// work of its headers down to the nearest block that has one. Fails when a header on the way is
// not stored.
Result<mpz_class> branchChainWork(storage::DB& db, const Hash& hash);

// Queues "cw/" + hash with the work as a big-endian magnitude without leading zero bytes (zero is
// the empty value).
void putChainWork(storage::Batch& batch, const mpz_class& work, const Hash& hash);

// The stored form of a work value, and back.
Bytes EncodeWork(const mpz_class& work);
mpz_class DecodeWork(ByteView data);

}  // namespace dvnt::chain
