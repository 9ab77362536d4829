// The witness stack of a transaction input: its items held back to back in one byte buffer, with
// the end offset of each item in a second array. A witness of many small items costs a few bytes
// of memory per item instead of a heap block each, so a decoded transaction takes memory in
// proportion to its encoding. Reads look like a vector of byte strings: size(), operator[] and
// iteration give views into the buffer, valid until the witness is changed or destroyed.
// A plain value; safe to share between threads once built.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "util/bytes.h"

namespace dvnt::primitives {

class Witness {
 public:
  // A random-access iterator over the items, yielding a view of each.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = ByteView;
    using difference_type = std::ptrdiff_t;
    using reference = ByteView;
    using pointer = void;

    const_iterator() = default;
    ByteView operator*() const { return (*w_)[i_]; }
    ByteView operator[](difference_type n) const { return (*w_)[i_ + static_cast<size_t>(n)]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      auto t = *this;
      --i_;
      return t;
    }
    const_iterator& operator+=(difference_type n) {
      i_ += static_cast<size_t>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      i_ -= static_cast<size_t>(n);
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.i_ <=> b.i_;
    }

   private:
    friend class Witness;
    const_iterator(const Witness* w, size_t i) : w_(w), i_(i) {}
    const Witness* w_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = ByteView;
  using size_type = size_t;

  Witness() = default;
  // The items in order, copied. For builders and tests: Witness{sig, pubKey}.
  Witness(std::initializer_list<Bytes> items);
  // The items of a list of byte strings, copied.
  Witness(const std::vector<Bytes>& items);  // NOLINT(google-explicit-constructor): as a list

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Item i (i < size()), as a view into the buffer.
  ByteView operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return ByteView(data_.data() + begin, ends_[i] - begin);
  }
  ByteView front() const { return (*this)[0]; }
  ByteView back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Appends a copy of item. Item bytes of one witness may total at most 4 GiB (the offsets are 32
  // bits); more ends the process, since no encoding that fits in memory can describe it.
  void push_back(ByteView item);
  void clear();
  // Room for items items of bytes bytes in all, allocated once.
  void reserve(size_t items, size_t bytes);

  // The serialized size of the stack: its item count, then each item's length and bytes, as
  // CompactSizes.
  size_t SerializedSize() const;
  // The heap that the two arrays take (their capacities, with the allocator's rounding).
  size_t MemoryUsage() const;

  // Equal items in equal order; how the arrays were grown plays no part.
  bool operator==(const Witness& o) const { return ends_ == o.ends_ && data_ == o.data_; }

 private:
  Bytes data_;                  // the items back to back
  std::vector<uint32_t> ends_;  // ends_[i]: the end of item i in data_
};

}  // namespace dvnt::primitives
