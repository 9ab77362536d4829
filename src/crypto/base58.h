// Base58 text in the Bitcoin alphabet, Base58Check (a version byte, a payload and a four-byte
// double SHA-256 checksum) and the pay-to-public-key-hash address built on it, the only address
// form of the chain. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::crypto {

// Each leading zero byte becomes one "1"; the rest, as a big-endian number, is written in base
// 58, most significant digit first.
std::string Base58Encode(ByteView data);

// The inverse of Base58Encode: each leading "1" gives one zero byte. Any character outside the
// alphabet, including every non-ASCII byte, gives an empty result.
Bytes Base58Decode(std::string_view text);

// Base58 of version || payload || the first 4 bytes of Hash256(version || payload).
std::string Base58CheckEncode(uint8_t version, ByteView payload);

struct Base58CheckData {
  uint8_t Version = 0;
  Bytes Payload;  // any length, possibly empty: callers check what they expect
};

// Splits a Base58Check text into its version and payload after checking the checksum. Errors:
// "base58check: too short" when fewer than 5 bytes decode (an invalid character included);
// "base58check: invalid checksum".
Result<Base58CheckData> Base58CheckDecode(std::string_view text);

// The address of a public key: Base58CheckEncode(version, Hash160(pub_key)). The key bytes are
// hashed as given, without a check of their form; an empty key fails with
// "public key bytes cannot be empty".
Result<std::string> PubKeyToAddress(ByteView pub_key, uint8_t version);

}  // namespace dvnt::crypto
