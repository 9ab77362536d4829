// A cursor over a received payload, for the message decoders: fixed-size reads that the caller
// bounds with Remaining() first, and CompactSize and string reads that fail on short input.
// A plain value over borrowed bytes; the bytes must outlive it.
#pragma once

#include <string>

#include "network/transport/var_string.h"
#include "primitives/varint.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::network {

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }
  ByteView Rest() const { return data_.subspan(pos_); }
  void Skip(size_t n) { pos_ += n; }

  template <typename T>
  T LE() {
    T v = ReadLE<T>(&data_[pos_]);
    pos_ += sizeof(T);
    return v;
  }
  dvnt::Hash Hash32() {
    dvnt::Hash h = ToArray<32>(&data_[pos_]);
    pos_ += 32;
    return h;
  }
  Result<uint64_t> VarInt() {
    auto r = primitives::DecodeVarInt(Rest());
    if (!r) return Fail(r.error());
    pos_ += r->second;
    return r->first;
  }
  Result<std::string> VarString() {
    auto r = readVarString(Rest());
    if (!r) return Fail(r.error());
    pos_ += r->second;
    return std::move(r->first);
  }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace dvnt::network
