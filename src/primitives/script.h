// The fixed output-script shapes the node recognises and builds: P2PKH, P2WPKH (witness version 0
// key hash) and P2TR (witness version 1 x-only key). Shape checks only; spending rules live with
// script verification.
#pragma once

#include <optional>

#include "util/bytes.h"

namespace dvnt::primitives {

inline constexpr size_t kP2PKHScriptSize = 25;
inline constexpr size_t kP2WPKHScriptSize = 22;
inline constexpr size_t kP2TRScriptSize = 34;

// OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG: 0x76 0xA9 0x14 || hash || 0x88 0xAC.
Bytes P2PKHScript(const Hash20& hash);

// True when script is exactly the 25-byte P2PKH shape.
bool IsP2PKHScript(ByteView script);
// The 20-byte public-key hash (bytes 3 to 22) of a P2PKH script; nullopt for any other script.
std::optional<Hash20> ExtractP2PKHHash(ByteView script);

// True when script is exactly 22 bytes beginning 0x00 0x14.
bool IsP2WPKHScript(ByteView script);
// Bytes 2 to 21 of a P2WPKH script; nullopt for any other script.
std::optional<Hash20> ExtractP2WPKHHash(ByteView script);

// True when script is exactly 34 bytes beginning 0x51 0x20.
bool IsP2TRScript(ByteView script);
// The 32-byte x-only output key (bytes 2 to 33) of a P2TR script; nullopt for any other script.
std::optional<dvnt::Hash> ExtractP2TRKey(ByteView script);

}  // namespace dvnt::primitives
