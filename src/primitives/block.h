// A block: its header and its ordered transactions (the first is the coinbase), with the block
// encoding (96-byte header followed by the transaction-list encoding), base size and weight.
#pragma once

#include <vector>

#include "primitives/block_header.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::primitives {

struct Block {
  BlockHeader Header;
  std::vector<TxRef> Txs;  // shared with the pool and relay; never null

  // The header encoding followed by SerializeTransactions(Txs).
  Bytes Serialize() const;
  // 96 + the CompactSize length of the transaction count + the sum of the transactions' BaseSize.
  size_t BaseSize() const;
  // 3 * BaseSize() + the length of Serialize(), computed without building it.
  size_t Weight() const;

  // Compares the header and the transactions by value, not by reference.
  bool operator==(const Block& other) const;
};

// Reads the header from the first 96 bytes and the transactions from the rest with
// DeserializeTransactions (so 96 bytes alone are a block without transactions). Fewer than 96
// bytes fail with "data too short for deserialization"; transaction errors are returned unchanged.
Result<Block> DeserializeBlock(ByteView data);

}  // namespace dvnt::primitives
