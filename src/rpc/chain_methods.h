// Shapes shared by the chain query methods and the mining methods.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>

#include "primitives/transaction.h"
#include "rpc/json.h"

namespace dvnt::rpc {

// txid, version, vin, vout, locktime and size (the full encoding's length). Each input shows txid,
// vout, scriptsig and sequence, except that a coinbase's first input shows coinbase in place of
// scriptsig. Outputs show value (coins), n and scriptpubkey. Witness data is not shown.
Json txToJSON(const primitives::Transaction& tx);

// The difficulty of bits relative to the target 0x207FFFFF encodes (difficulty 1 on every
// network); 0 for a zero target, negative for a target with the sign bit set.
double bitsToFloat64(uint32_t bits);

// The nearest 64-bit float to value (ties to even); infinite beyond the float range.
double ToFloat64(const mpz_class& value);

// Lower-case hexadecimal of a non-negative value, zero-padded to at least 64 digits.
std::string PaddedHex(const mpz_class& value);

// Atoms as coins.
inline double Coins(int64_t atoms) { return static_cast<double>(atoms) / 100000000.0; }

// Compact bits as exactly 8 lower-case hexadecimal digits.
std::string BitsHex(uint32_t bits);

}  // namespace dvnt::rpc
