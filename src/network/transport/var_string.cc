/*
 * Writes and reads length-prefixed strings, returning the bytes consumed so that a decoder can
 * step to the next field.
 */
#include "network/transport/var_string.h"

#include "primitives/varint.h"

namespace dvnt::network {

void writeVarString(Bytes& buffer, std::string_view text) {
  primitives::encodeVarInt(buffer, text.size());
  Append(buffer, AsBytes(text));
}

Result<std::pair<std::string, size_t>> readVarString(ByteView bytes) {
  auto count = primitives::DecodeVarInt(bytes);
  if (!count) return Fail(count.error());
  const auto [length, prefix] = *count;
  // Subtracting the prefix, rather than adding it to length, keeps a huge length from wrapping.
  // With 10 bytes and a 1-byte prefix, 9 passes and 10 fails.
  if (length > bytes.size() - prefix) return Failf("var string exceeds data length");
  const auto* text = reinterpret_cast<const char*>(bytes.data() + prefix);
  return std::pair<std::string, size_t>{std::string(text, length), prefix + length};
}

}  // namespace dvnt::network
