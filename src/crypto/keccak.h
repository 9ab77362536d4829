// SHA3-256 of inputs that fit one 136-byte rate block, on the node's own Keccak-f[1600]: the hot
// paths of block hashing and the nonce search, where the general OpenSSL functions of hash.h
// spend more on context set-up than on hashing. Pure functions with no heap allocation and no
// shared mutable state: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

namespace dvnt::crypto {

// Bytes absorbed per Keccak-f[1600] permutation by SHA3-256.
inline constexpr size_t kSHA3256Rate = 136;

// SHA3-256 of data. Input shorter than kSHA3256Rate takes one permutation here; longer input is
// passed to SHA3256 of hash.h, so the result is right for every length.
Hash SHA3256Short(ByteView data);

// DoubleSHA3256 of a 96-byte block header encoding: the block hash and the proof-of-work hash.
// Always equal to DoubleSHA3256(header); two permutations, no allocation.
Hash DoubleSHA3256Header(const std::array<uint8_t, 96>& header);

// The compiled forms of the permutation. kBaseline runs on every CPU; kBmi, using the BMI1 and
// BMI2 instructions of x86-64, only where KeccakFormAvailable says so. The functions above run the
// fastest available form; the overloads below run the one named (the baseline in its place when
// it is not available), so that tests cover every form the build contains.
enum class KeccakForm { kBaseline, kBmi };
bool KeccakFormAvailable(KeccakForm form);
Hash SHA3256Short(KeccakForm form, ByteView data);
Hash DoubleSHA3256Header(KeccakForm form, const std::array<uint8_t, 96>& header);

}  // namespace dvnt::crypto
