#include "storage/db.h"

namespace dvnt::storage {

Status DB::WriteFrom(size_t count, size_t /*bytes*/, const FillFn& fill) {
  struct Collect final : OpSink {
    std::vector<batchOp> ops;
    void Put(ByteView key, ByteView value) override {
      ops.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()), false});
    }
    void Delete(ByteView key) override { ops.push_back({Bytes(key.begin(), key.end()), {}, true}); }
  } collect;
  collect.ops.reserve(count);
  fill(collect);
  return TakeBatch(std::move(collect.ops));
}

}  // namespace dvnt::storage
