/*
 * Writes and reads variable-length integers, where the first byte is either the value itself or a
 * marker for the width that follows.
 */
#include "util/compact_size.h"

namespace dvnt::util {

void AppendCompactSize(Bytes& out, uint64_t n) {
  if (n < 0xFD) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    // The marker is not part of the value: 515 (0x0203) becomes FD 03 02, and 253 itself already
    // needs this form.
    out.push_back(0xFD);
    AppendLE(out, static_cast<uint16_t>(n));
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(0xFE);
    AppendLE(out, static_cast<uint32_t>(n));
  } else {
    out.push_back(0xFF);
    AppendLE(out, n);
  }
}

Result<std::pair<uint64_t, size_t>> DecodeCompactSize(ByteView data) {
  if (data.empty()) return Failf("invalid varint encoding");
  uint8_t first = data[0];
  size_t width = first < 0xFD ? 0 : first == 0xFD ? 2 : first == 0xFE ? 4 : 8;
  // ReadLE does no bounds check, so the announced width must be proved present before the switch.
  if (data.size() < 1 + width) return Failf("invalid varint encoding");
  switch (width) {
    case 0:
      return std::pair<uint64_t, size_t>{first, 1};
    case 2:
      return std::pair<uint64_t, size_t>{ReadLE<uint16_t>(&data[1]), 3};
    case 4:
      return std::pair<uint64_t, size_t>{ReadLE<uint32_t>(&data[1]), 5};
    default:
      return std::pair<uint64_t, size_t>{ReadLE<uint64_t>(&data[1]), 9};
  }
}

}  // namespace dvnt::util
