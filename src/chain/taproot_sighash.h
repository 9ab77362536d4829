// The two taproot signature hashes: the key-spend hash that a P2TR key-path signature commits to
// and the script-spend hash of the signature checks inside a tapscript. They are BIP 341's messages
// with the 4-byte network value ahead of the epoch byte, the hash types 0x00 (default) and 0x01
// (all) only, no annex and no code separators. Pure functions, safe from any thread; a
// SigHashCache belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <span>

#include "chain/sighash.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::chain {

// The hash type of a 64-byte signature; a 65-byte signature names it explicitly (0x01 only).
inline constexpr uint8_t kSigHashDefault = 0x00;

inline constexpr size_t kTaprootKeySpendMsgSize = 179;
inline constexpr size_t kTapScriptMsgSize = 216;

// The key-spend message, 179 bytes: Net (4 LE) ‖ epoch 0x00 ‖ hash type ‖ Version ‖ LockTime ‖
// sha_prevouts ‖ sha_amounts ‖ sha_scriptpubkeys ‖ sha_sequences ‖ sha_outputs ‖ spend type 0x00 ‖
// input index (4 LE). spentScripts and spentValues hold the output spent by every input of tx, in
// input order. Errors, checked in this order: "taproot sighash: input index %d out of range";
// "taproot sighash: prevout vectors must match input count"; "taproot sighash: unsupported hash
// type 0x%02x" (above 0x01).
//
// cache, when given and built for tx, supplies the sub-hashes, so that the inputs of one
// transaction share them; a cache of another transaction object is ignored.
Result<Bytes> TaprootKeySpendSigMsg(const primitives::Transaction& tx, size_t inputIndex,
                                    std::span<const ByteView> spentScripts,
                                    std::span<const int64_t> spentValues, uint8_t hashType,
                                    uint32_t net, SigHashCache* cache = nullptr);

// TaggedHash("TapSighash", TaprootKeySpendSigMsg(...)), with its errors.
Result<Hash> CalcTaprootKeySpendSigHash(const primitives::Transaction& tx, size_t inputIndex,
                                        std::span<const ByteView> spentScripts,
                                        std::span<const int64_t> spentValues, uint8_t hashType,
                                        uint32_t net, SigHashCache* cache = nullptr);

// The script-spend message, 216 bytes: the key-spend message's first 174 bytes, then spend type
// 0x02 ‖ input index (4 LE) ‖ tapleaf hash ‖ key version 0x00 ‖ code-separator position
// 0xFFFFFFFF. The same checks as the key spend, with "tapscript sighash: " in place of "taproot
// sighash: " in their messages.
Result<Bytes> TapScriptSigMsg(const primitives::Transaction& tx, size_t inputIndex,
                              std::span<const ByteView> spentScripts,
                              std::span<const int64_t> spentValues, uint8_t hashType,
                              const Hash& tapLeafHash, uint32_t net, SigHashCache* cache = nullptr);

// TaggedHash("TapSighash", TapScriptSigMsg(...)), with its errors.
Result<Hash> CalcTapScriptSigHash(const primitives::Transaction& tx, size_t inputIndex,
                                  std::span<const ByteView> spentScripts,
                                  std::span<const int64_t> spentValues, uint8_t hashType,
                                  const Hash& tapLeafHash, uint32_t net,
                                  SigHashCache* cache = nullptr);

}  // namespace dvnt::chain
