/*
 * Encodes, measures, compares and decodes blocks by joining the header code to the
 * transaction-list code. Sizes are summed per transaction, and decoding stops at the first error.
 */
#include "primitives/block.h"

#include <algorithm>
#include <utility>

#include "primitives/varint.h"

namespace dvnt::primitives {

Bytes Block::Serialize() const {
  Bytes out;
  out.reserve(kHeaderSize + TransactionsSize(Txs));
  const auto header = Header.Serialize();
  Append(out, header);
  SerializeTransactionsTo(out, Txs);
  return out;
}

size_t Block::BaseSize() const {
  size_t n = kHeaderSize + VarIntLen(Txs.size());
  for (const TxRef& tx : Txs) n += tx->BaseSize();
  return n;
}

// 3 * (96 + count + sum of base sizes) + (96 + count + sum of total sizes), regrouped so that each
// transaction is measured once.
size_t Block::Weight() const {
  // Header and count fall in both sums, hence the factor 4: one transaction gives 4 * (96 + 1) =
  // 388 plus its own weight.
  size_t n = 4 * (kHeaderSize + VarIntLen(Txs.size()));
  for (const TxRef& tx : Txs) n += tx->Weight();
  return n;
}

bool Block::operator==(const Block& other) const {
  return Header == other.Header &&
         std::ranges::equal(Txs, other.Txs, [](const TxRef& a, const TxRef& b) {
           // Equal pointers settle shared transactions without a deep comparison; the null checks
           // guard the dereferences.
           return a == b || (a != nullptr && b != nullptr && *a == *b);
         });
}

Result<Block> DeserializeBlock(ByteView data) {
  auto header = DeserializeBlockHeader(data);
  if (!header) return Fail(std::move(header.error()));
  // The header's success guarantees the kHeaderSize bytes that subspan needs.
  auto txs = DeserializeTransactions(data.subspan(kHeaderSize));
  if (!txs) return Fail(std::move(txs.error()));
  return Block{*header, std::move(*txs)};
}

}  // namespace dvnt::primitives
