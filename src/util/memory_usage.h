// Estimates of the heap that containers really take, for the components that bound their memory
// by what their entries cost rather than by what those entries weigh on the wire. Pure functions.
#pragma once

#include <cstddef>
#include <vector>

namespace dvnt::util {

// The heap taken by one allocation of n bytes from glibc's allocator: the request plus its 8-byte
// header, rounded up to 16 bytes, and never less than 32. No allocation is made for 0 bytes.
constexpr size_t HeapBlockSize(size_t n) {
  if (n == 0) return 0;
  const size_t chunk = (n + 8 + 15) & ~size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// The heap block behind a vector's storage: its capacity, not its size.
template <typename T, typename A>
size_t VectorMemoryUsage(const std::vector<T, A>& v) {
  return HeapBlockSize(v.capacity() * sizeof(T));
}

}  // namespace dvnt::util
