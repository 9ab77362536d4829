/*
 * Keeps a witness stack as one byte buffer plus cumulative end offsets; the constructors total the
 * item sizes first so that reserve runs once before the copying.
 */
#include "primitives/witness.h"

#include <cstdlib>
#include <limits>

#include "util/compact_size.h"
#include "util/memory_usage.h"

namespace dvnt::primitives {

Witness::Witness(std::initializer_list<Bytes> items) {
  size_t bytes = 0;
  for (const Bytes& item : items) bytes += item.size();
  reserve(items.size(), bytes);
  for (const Bytes& item : items) push_back(item);
}

Witness::Witness(const std::vector<Bytes>& items) {
  size_t bytes = 0;
  for (const Bytes& item : items) bytes += item.size();
  reserve(items.size(), bytes);
  for (const Bytes& item : items) push_back(item);
}

void Witness::push_back(ByteView item) {
  const size_t end = data_.size() + item.size();
  // Checked before either array changes, because a larger end would wrap in the 32-bit cast below.
  if (end > std::numeric_limits<uint32_t>::max()) std::abort();
  data_.insert(data_.end(), item.begin(), item.end());
  // Items of 3, 0 and 2 bytes give ends 3, 3, 5.
  ends_.push_back(static_cast<uint32_t>(end));
}

void Witness::clear() {
  data_.clear();
  ends_.clear();
}

void Witness::reserve(size_t items, size_t bytes) {
  ends_.reserve(items);
  data_.reserve(bytes);
}

size_t Witness::SerializedSize() const {
  // Items of 3 and 2 bytes take 1 + 5 here and 1 + 1 below, 8 in all.
  size_t n = util::CompactSizeLen(size()) + data_.size();
  for (ByteView item : *this) n += util::CompactSizeLen(item.size());
  return n;
}

size_t Witness::MemoryUsage() const {
  return util::VectorMemoryUsage(data_) + util::VectorMemoryUsage(ends_);
}

}  // namespace dvnt::primitives
