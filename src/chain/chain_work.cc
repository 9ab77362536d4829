/*
 * Turns a header's compact target into an amount of work and adds such amounts up along a branch.
 * Totals are mpz_class because they can outgrow built-in integers, and they reach the database
 * through EncodeWork and DecodeWork. branchChainWork joins the parts: it takes a stored total
 * where one exists and sums headers until then.
 */
#include "chain/chain_work.h"

#include "consensus/compact.h"
#include "primitives/block_header.h"
#include "storage/keys.h"
#include "util/hex.h"

namespace dvnt::chain {

mpz_class compactWork(uint32_t bits) {
  mpz_class target = consensus::CompactToBig(bits);
  if (target <= 0) return 0;
  mpz_class two256 = 1;
  two256 <<= 256;
  return two256 / (target + 1);
}

// The buffer is sized from the bit length: 256 has 9 bits, so (9 + 7) / 8 gives two bytes, 01 00.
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

Result<mpz_class> branchChainWork(storage::DB& db, const Hash& hash) {
  mpz_class sum = 0;
  Hash cur = hash;
  while (true) {
    mpz_class stored = getChainWork(db, cur);
    // A stored total already covers this block and its ancestors: 3 summed above a record of 10
    // gives 13.
    if (stored > 0) return sum + stored;
    auto data = db.Get(storage::keys::Block(cur));
    if (!data) return Fail(Error::Wrapf(data.error(), "walk back at {}", util::ToHex(cur)));
    auto header = primitives::DeserializeBlockHeader(*data);
    if (!header) return Fail(Error::Wrapf(header.error(), "walk back at {}", util::ToHex(cur)));
    sum += compactWork(header->Bits);
    // Tested after the addition, so the work of block 0 counts and its PreviousHash is not
    // followed.
    if (header->Height == 0) return sum;
    cur = header->PreviousHash;
  }
}

void putChainWork(storage::Batch& batch, const mpz_class& work, const Hash& hash) {
  batch.Put(storage::keys::ChainWork(hash), EncodeWork(work));
}

}  // namespace dvnt::chain
