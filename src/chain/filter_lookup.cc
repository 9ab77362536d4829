// Reading back the compact filters and filter headers that block connection stored.
#include "chain/blockchain.h"
#include "storage/keys.h"

namespace dvnt::chain {

Result<Bytes> Blockchain::GetBlockFilter(const Hash& hash) const {
  return db_.Get(storage::keys::Filter(hash));
}

Result<Hash> Blockchain::GetFilterHeader(const Hash& hash) const {
  auto value = db_.Get(storage::keys::FilterHeader(hash));
  if (!value) return Fail(value.error());
  if (value->size() != 32) return Failf("filter header: corrupt length {}", value->size());
  return ToArray<32>(value->data());
}

}  // namespace dvnt::chain
