/*
 * Builds and recognises output scripts by total length and fixed opcode bytes alone; each
 * extractor runs its shape check first, then copies the hash or key from a fixed offset.
 */
#include "primitives/script.h"

namespace dvnt::primitives {

Bytes P2PKHScript(const Hash20& hash) {
  Bytes script;
  script.reserve(kP2PKHScriptSize);
  script.insert(script.end(), {0x76, 0xA9, 0x14});
  Append(script, hash);
  script.insert(script.end(), {0x88, 0xAC});
  return script;
}

bool IsP2PKHScript(ByteView script) {
  // The length is compared first, so short-circuiting keeps the indexes up to 24 inside the
  // script, even for an empty one.
  return script.size() == kP2PKHScriptSize && script[0] == 0x76 && script[1] == 0xA9 &&
         script[2] == 0x14 && script[23] == 0x88 && script[24] == 0xAC;
}

std::optional<Hash20> ExtractP2PKHHash(ByteView script) {
  if (!IsP2PKHScript(script)) return std::nullopt;
  return ToArray<20>(script.data() + 3);
}

bool IsP2WPKHScript(ByteView script) {
  return script.size() == kP2WPKHScriptSize && script[0] == 0x00 && script[1] == 0x14;
}

std::optional<Hash20> ExtractP2WPKHHash(ByteView script) {
  if (!IsP2WPKHScript(script)) return std::nullopt;
  return ToArray<20>(script.data() + 2);
}

bool IsP2TRScript(ByteView script) {
  // 0x20 pushes 32 bytes, hence 2 + 32 = 34.
  return script.size() == kP2TRScriptSize && script[0] == 0x51 && script[1] == 0x20;
}

std::optional<dvnt::Hash> ExtractP2TRKey(ByteView script) {
  if (!IsP2TRScript(script)) return std::nullopt;
  return ToArray<32>(script.data() + 2);
}

}  // namespace dvnt::primitives
