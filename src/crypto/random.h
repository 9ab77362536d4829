// Bytes from the operating system's cryptographic random source, for private keys, the blinding
// of the secp256k1 context and handshake keys. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "util/error.h"

namespace dvnt::crypto {

// Fills out with random bytes from getrandom(2), waiting for the kernel's pool to be seeded if it
// is not yet. Fails only when the system call does, with "getrandom: <reason>"; out is then
// unspecified.
Status RandomBytes(std::span<uint8_t> out);

}  // namespace dvnt::crypto
