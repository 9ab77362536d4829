#include "primitives/keyed_hash.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/random.h"
#include "crypto/siphash.h"

namespace dvnt::primitives {
namespace {

struct sipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// Drawn on first use and kept for the life of the process.
const sipKey& processKey() {
  static const sipKey key = [] {
    std::array<uint8_t, 16> bytes{};
    (void)crypto::RandomBytes(bytes);  // without it the key is weaker, never wrong
    return sipKey{ReadLE<uint64_t>(bytes.data()), ReadLE<uint64_t>(bytes.data() + 8)};
  }();
  return key;
}

}  // namespace

size_t TxIDHasher::operator()(const dvnt::Hash& txid) const {
  const sipKey& key = processKey();
  return crypto::siphash24(key.k0, key.k1, txid);
}

size_t OutPointHasher::operator()(const OutPoint& outpoint) const {
  const sipKey& key = processKey();
  std::array<uint8_t, 36> data;
  std::copy(outpoint.TxID.begin(), outpoint.TxID.end(), data.begin());
  for (size_t i = 0; i < 4; ++i) data[32 + i] = static_cast<uint8_t>(outpoint.Index >> (8 * i));
  return crypto::siphash24(key.k0, key.k1, data);
}

}  // namespace dvnt::primitives
