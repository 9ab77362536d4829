// HKDF (RFC 5869) over HMAC-SHA-256, through OpenSSL: the key expansion of the encrypted peer
// transport. Pure and safe to call from any thread.
#pragma once

#include <cstddef>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::crypto {

// length bytes of HKDF-Expand(HKDF-Extract(salt, ikm), info, length). An empty salt is RFC 5869's
// absent salt (HashLen zero bytes). length must be 1 to 8160 (255 * 32); a failure inside the
// library gives "hkdf: <library reason>".
Result<Bytes> HKDFSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length);

}  // namespace dvnt::crypto
