#include "crypto/siphash.h"

#include <bit>

namespace dvnt::crypto {
namespace {

struct sipState {
  uint64_t v0, v1, v2, v3;
};

// One SipRound: the add-rotate-xor mixing of the four state words.
inline void sipRound(sipState& s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

inline void compress(sipState& s, uint64_t m) {
  s.v3 ^= m;
  sipRound(s);
  sipRound(s);
  s.v0 ^= m;
}

}  // namespace

uint64_t siphash24(uint64_t k0, uint64_t k1, ByteView data) {
  sipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};

  const size_t size = data.size();
  const uint8_t* p = data.data();
  const size_t whole = size - size % 8;
  for (size_t i = 0; i < whole; i += 8) compress(s, ReadLE<uint64_t>(p + i));

  // The last word holds the remaining 0-7 bytes and the message length modulo 256 in its top byte.
  uint64_t last = static_cast<uint64_t>(size) << 56;
  for (size_t i = whole; i < size; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  compress(s, last);

  s.v2 ^= 0xff;
  sipRound(s);
  sipRound(s);
  sipRound(s);
  sipRound(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace dvnt::crypto
