// Byte strings and fixed-size hashes shared by every layer, with little- and big-endian helpers.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace dvnt {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
// A 32-byte hash, held in the order the hash function emits it; never byte-reversed.
using Hash = std::array<uint8_t, 32>;
using Hash20 = std::array<uint8_t, 20>;  // RIPEMD-160 of SHA-256: public-key hashes

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Orders byte strings as unsigned bytes from the first, like the store orders keys; transparent,
// so maps keyed by Bytes can be searched with a ByteView.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

inline void Append(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

template <typename T>
inline void AppendLE(Bytes& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

template <typename T>
inline void AppendBE(Bytes& out, T value) {
  for (size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads sizeof(T) bytes at p; the caller has checked the length.
template <typename T>
inline T ReadLE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

template <typename T>
inline T ReadBE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <size_t N>
inline std::array<uint8_t, N> ToArray(const uint8_t* p) {
  std::array<uint8_t, N> a;
  std::memcpy(a.data(), p, N);
  return a;
}

}  // namespace dvnt
