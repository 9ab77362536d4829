// The UTXO set: every spendable output of the main chain, one "u/" store entry per output, with
// per-block undo data under "bu/" so that a connected block can be disconnected again. The set
// holds nothing in memory; Apply and Revert run under the chain's write lock, lookups and scans
// may run from any thread and see the store as committed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "primitives/block.h"
#include "storage/db.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::chain {

struct UTXO {
  Hash TxID{};
  uint32_t Index = 0;
  int64_t Value = 0;  // atoms
  Bytes Script;
  uint64_t Height = 0;
  bool IsCoinbase = false;

  // TxID, Index (big-endian), Value (little-endian), script length (4 bytes, little-endian),
  // Script, Height (little-endian), IsCoinbase (one byte): 57 + script length bytes.
  Bytes Serialize() const;
  void SerializeTo(Bytes& out) const;
  size_t SerializedSize() const { return 57 + Script.size(); }

  bool operator==(const UTXO&) const = default;
};

// Decodes a UTXO; a missing coinbase byte means false and bytes after it are ignored.
Result<UTXO> DeserializeUTXO(ByteView data);

// One undo record: an outpoint that a block spent and the output it held.
struct spentUTXO {
  primitives::OutPoint outPoint;
  UTXO utxo;

  bool operator==(const spentUTXO&) const = default;
};

// CompactSize count, then per record: txid, index (big-endian), UTXO length (4 bytes,
// little-endian) and the UTXO encoding.
Bytes serializeUndoData(std::span<const spentUTXO> records);
Result<std::vector<spentUTXO>> deserializeUndoData(ByteView data);

// Where validation finds the outputs that a transaction spends: the UTXO set itself, or a view
// of it that remembers what it has read.
class UTXOLookup {
 public:
  virtual ~UTXOLookup() = default;
  virtual std::optional<UTXO> Get(const primitives::OutPoint& outpoint) const = 0;
};

class UTXOSet : public UTXOLookup {
 public:
  explicit UTXOSet(storage::DB& db) : db_(&db) {}

  // The unspent output at the outpoint; any read or decoding failure counts as not found.
  std::optional<UTXO> Get(const primitives::OutPoint& outpoint) const override;

  // Connects a block in one atomic batch: deletes the outputs it spends, adds every output it
  // creates and records the spent outputs as the block's undo data.
  Status Apply(const primitives::Block& block);
  // Queues Apply's operations into a caller's batch, so that a block's records and its UTXO
  // changes can commit together. Spent outputs are looked up in the committed store.
  void QueueApply(storage::Batch& batch, const primitives::Block& block) const;
  // The same with what the caller knows already: the block's transaction ids in block order, and
  // the outputs its inputs spend in block and input order (the undo data).
  static void QueueApply(storage::Batch& batch, const primitives::Block& block,
                         std::span<const Hash> txids, std::span<const spentUTXO> spent);

  // Disconnects a block with its undo data in one atomic batch; fails, changing nothing, when the
  // block has no undo data.
  Status Revert(const primitives::Block& block);
  Status QueueRevert(storage::Batch& batch, const primitives::Block& block) const;

  // Sum of the unspent outputs paying exactly the P2PKH script of the hash. Scan errors end the
  // sum early.
  int64_t Balance(const Hash20& pubKeyHash) const;
  // Those outputs, in key order (txid, then output index).
  Result<std::vector<UTXO>> GetUTXOsByAddress(const Hash20& pubKeyHash) const;

 private:
  storage::DB* db_;
};

}  // namespace dvnt::chain
