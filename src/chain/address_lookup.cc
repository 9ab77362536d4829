// The history of an address through the address index: the "ai/" entries of one address hash
// name heights and txids, which the transaction index and the height index turn into records.
#include <algorithm>

#include "chain/blockchain.h"
#include "storage/keys.h"

namespace dvnt::chain {

namespace {

// One scanned address entry.
struct indexEntry {
  uint64_t height = 0;
  Hash txid{};
};

// "ai/" (3) + address hash (20) + height (8) + txid (32).
constexpr size_t kAddrKeySize = 63;
constexpr size_t kAddrKeyHeightAt = 23;
constexpr size_t kAddrKeyTxidAt = 31;

}  // namespace

Result<std::vector<AddressTxRecord>> Blockchain::GetTransactionsByAddress(
    int64_t limit, const Hash20& addr) const {
  std::vector<indexEntry> entries;
  auto st = db_.ForEachWithPrefix(
      storage::keys::AddrIndexPrefix(addr), [&](ByteView key, ByteView) -> Status {
        if (key.size() < kAddrKeySize) return {};
        entries.push_back({ReadBE<uint64_t>(key.data() + kAddrKeyHeightAt),
                           ToArray<32>(key.data() + kAddrKeyTxidAt)});
        return {};
      });
  if (!st) return Fail(Error::Wrap("address index scan", st.error()));

  std::sort(entries.begin(), entries.end(),
            [](const indexEntry& a, const indexEntry& b) { return a.height > b.height; });
  if (limit > 0 && static_cast<uint64_t>(limit) < entries.size()) {
    entries.resize(static_cast<size_t>(limit));
  }

  std::vector<AddressTxRecord> records;
  records.reserve(entries.size());
  for (const indexEntry& e : entries) {
    // An entry that cannot be resolved (its block left the main chain and the height index moved
    // on, or the store is damaged) is not the query's failure: the rest is still worth answering.
    auto tx = GetTransactionWithBlockHash(e.txid);
    if (!tx) continue;
    auto hash = GetBlockHashAtHeight(e.height);
    if (!hash) continue;
    auto header = GetBlockHeader(*hash);
    if (!header) continue;
    records.push_back({std::move(tx->Tx), *hash, e.height, header->Timestamp});
  }
  return records;
}

}  // namespace dvnt::chain
