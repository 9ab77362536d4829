/*
 * The default batch path, for a store with no batch form of its own: Prepare copies what fill
 * produces into a list, and WritePrepared hands that list to TakeBatch.
 */
#include "storage/db.h"

#include <memory>

namespace dvnt::storage {

namespace {

struct CollectedOps final : DB::Prepared, DB::OpSink {
  std::vector<batchOp> ops;
  void Put(ByteView key, ByteView value) override {
    ops.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()), false});
  }
  void Delete(ByteView key) override { ops.push_back({Bytes(key.begin(), key.end()), {}, true}); }
};

}  // namespace

std::unique_ptr<DB::Prepared> DB::Prepare(size_t count, size_t /*bytes*/, const FillFn& fill) {
  auto collected = std::make_unique<CollectedOps>();
  collected->ops.reserve(count);
  fill(*collected);
  return collected;
}

Status DB::WritePrepared(std::unique_ptr<Prepared> batch) {
  auto* collected = dynamic_cast<CollectedOps*>(batch.get());
  // A null batch also casts to null and fails here.
  if (collected == nullptr) return Failf("batch was not prepared for this store");
  // TakeBatch falls back to WriteBatch, so a store whose WriteBatch uses WriteFrom must override
  // Prepare and WritePrepared, or the calls would never end.
  return TakeBatch(std::move(collected->ops));
}

}  // namespace dvnt::storage
