/*
 * Converts bytes to hexadecimal text and back, two digits a byte with the high half first.
 */
#include "util/hex.h"

namespace dvnt::util {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ToHex(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Result<Bytes> FromHex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // Writing i + 1 < size, not i < size - 1, keeps empty text from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t bad = hi < 0 ? i : i + 1;
      return Failf("invalid hex character {:?} at offset {}", text[bad], bad);
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // Tested after the loop, so a bad character within a full pair is reported ahead of an odd
  // length: "zz1" fails at offset 0.
  if (text.size() % 2 != 0) return Failf("odd length hex string");
  return out;
}

}  // namespace dvnt::util
