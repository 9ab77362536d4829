// The process-wide secp256k1 context shared by the crypto folder's curve code (keys, signatures,
// taproot, ElligatorSwift). It is created and blinded once, on first use, and only read afterwards,
// so every thread may use it at once. Internal to src/crypto/: other layers call the byte-oriented
// functions of keys.h and taproot.h instead.
#pragma once

#include <secp256k1.h>

namespace dvnt::crypto {

// The shared context, ready for signing and verification. Never randomize or otherwise modify it:
// the library allows no concurrent use of a context while it changes.
const secp256k1_context* Secp256k1Context();

}  // namespace dvnt::crypto
