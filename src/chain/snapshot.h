// UTXO snapshots: the complete unspent-output set at one tip as a self-describing byte string that
// another node can load into its store. Built by Blockchain::BuildSnapshot under the chain's read
// lock; the encoding functions here are pure and safe from any thread.
//
// Format, integers little-endian: "DVSP", version 1 (4 bytes), height (8), tip block hash (32),
// record count (8), then per record the CompactSize length of a UTXO encoding and that encoding.
// Records are sorted by txid, then output index; nothing follows the last one.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/utxo.h"
#include "storage/db.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::chain {

inline constexpr size_t kSnapshotHeaderSize = 56;
inline constexpr uint32_t kSnapshotVersion = 1;

struct Snapshot {
  uint64_t Height = 0;      // tip height when built
  dvnt::Hash BlockHash{};   // tip block hash
  std::vector<UTXO> UTXOs;  // written in list order; BuildSnapshot sorts them

  dvnt::Bytes Serialize() const;
  // Single SHA-256 of Serialize().
  dvnt::Hash Hash() const;

  bool operator==(const Snapshot&) const = default;
};

// Decodes a snapshot. Checks, in this order: "snapshot: header too short (%d bytes)", "snapshot:
// bad magic %x", "snapshot: unsupported version %d"; per record i "snapshot: record %d length:
// %w", "snapshot: record %d truncated", "snapshot: record %d: %w"; then "snapshot: %d trailing
// bytes". Height, block hash, record order and duplicates are not checked. A record count larger
// than the data can hold fails as a short record without being allocated for.
Result<Snapshot> DeserializeSnapshot(ByteView data);

// Puts every output of the snapshot under its "u/" key, in list order, in one atomic batch, and
// returns how many it wrote. Existing entries are overwritten, none is deleted and no other key
// changes, so the chain's tip and indexes stay as they were. A null snapshot fails with
// "snapshot: nil"; a failed write (which writes nothing) returns the store's error unchanged.
// Takes no chain lock.
Result<uint64_t> LoadSnapshot(storage::DB& db, const Snapshot* snapshot);

}  // namespace dvnt::chain
