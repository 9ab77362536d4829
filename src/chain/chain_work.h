// Chain work: the proof of work a chain carries, which decides between competing branches. Every
// block that joins the main chain (and every deeper-fork side block) has its cumulative work
// stored under "cw/" + hash, in the same batch as its other records.
#pragma once

#include <gmpxx.h>

#include <cstdint>

#include "storage/db.h"
#include "util/bytes.h"

namespace dvnt::chain {

// floor(2^256 / (target + 1)) for the compact target; 0 when the target is zero or negative.
mpz_class compactWork(uint32_t bits);

// The stored cumulative work of the block; a missing, unreadable or empty entry reads as 0.
mpz_class getChainWork(storage::DB& db, const Hash& hash);

// Queues "cw/" + hash with the work as a big-endian magnitude without leading zero bytes (zero is
// the empty value).
void putChainWork(storage::Batch& batch, const mpz_class& work, const Hash& hash);

// The stored form of a work value, and back.
Bytes EncodeWork(const mpz_class& work);
mpz_class DecodeWork(ByteView data);

}  // namespace dvnt::chain
