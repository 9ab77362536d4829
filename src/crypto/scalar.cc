/*
 * Byte-wise arithmetic on big-endian scalars, where the reduction uses the range check to decide
 * whether to subtract.
 */
#include "crypto/scalar.h"

namespace dvnt::crypto {

bool IsBelowGroupOrder(const ScalarBytes& s) {
  // std::array compares its uint8_t elements lexicographically: big-endian numeric order.
  return s < kGroupOrder;
}

bool IsZeroScalar(const ScalarBytes& s) {
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return acc == 0;
}

ScalarBytes ReduceModGroupOrder(const ScalarBytes& s) {
  if (IsBelowGroupOrder(s)) return s;
  ScalarBytes out;
  int borrow = 0;
  for (size_t i = s.size(); i-- > 0;) {
    int d = int{s[i]} - int{kGroupOrder[i]} - borrow;
    borrow = d < 0 ? 1 : 0;
    // A borrow adds 256: 0x00 - 0x41 is -65, stored as 191, and the next higher byte pays one.
    out[i] = static_cast<uint8_t>(d + 256 * borrow);
  }
  return out;
}

}  // namespace dvnt::crypto
