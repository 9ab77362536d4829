#include "chain/chain_work.h"

#include "consensus/compact.h"
#include "storage/keys.h"

namespace dvnt::chain {

mpz_class compactWork(uint32_t bits) {
  mpz_class target = consensus::CompactToBig(bits);
  if (target <= 0) return 0;
  mpz_class two256 = 1;
  two256 <<= 256;
  return two256 / (target + 1);
}

Bytes EncodeWork(const mpz_class& work) {
  if (work <= 0) return {};
  Bytes out((mpz_sizeinbase(work.get_mpz_t(), 2) + 7) / 8);
  size_t written = 0;
  mpz_export(out.data(), &written, 1, 1, 1, 0, work.get_mpz_t());
  out.resize(written);
  return out;
}

mpz_class DecodeWork(ByteView data) {
  mpz_class work;
  if (!data.empty()) mpz_import(work.get_mpz_t(), data.size(), 1, 1, 1, 0, data.data());
  return work;
}

mpz_class getChainWork(storage::DB& db, const Hash& hash) {
  auto value = db.Get(storage::keys::ChainWork(hash));
  if (!value) return 0;
  return DecodeWork(*value);
}

void putChainWork(storage::Batch& batch, const mpz_class& work, const Hash& hash) {
  batch.Put(storage::keys::ChainWork(hash), EncodeWork(work));
}

}  // namespace dvnt::chain
