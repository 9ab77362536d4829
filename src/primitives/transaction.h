// Transactions: the records (Transaction, TxInput, TxOutput, OutPoint), their full and base
// encodings, identifiers, sizes and weight, and the transaction-list encoding that blocks and the
// store use. Plain values with pure functions; safe to share between threads once built.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "primitives/witness.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::primitives {

// A reference to an output of an earlier transaction.
struct OutPoint {
  dvnt::Hash TxID{};
  uint32_t Index = 0;

  bool operator==(const OutPoint&) const = default;
};

struct TxInput {
  OutPoint PreviousOutput;
  Bytes ScriptSig;
  uint32_t Sequence = 0;
  primitives::Witness Witness;  // empty: the input carries no witness

  bool operator==(const TxInput&) const = default;
};

struct TxOutput {
  int64_t Value = 0;  // atoms
  Bytes ScriptPubKey;

  bool operator==(const TxOutput&) const = default;
};

struct Transaction {
  uint32_t Version = 0;
  std::vector<TxInput> Inputs;
  std::vector<TxOutput> Outputs;
  uint32_t LockTime = 0;

  // The full encoding: version, marker 0x00 and flag 0x01 (always, even without any witness),
  // inputs, outputs, one witness stack per input (a count of 0 for an input without witness),
  // lock time.
  Bytes Serialize() const;
  // Appends the full encoding to out (no reallocation when out has TotalSize() bytes spare).
  void SerializeTo(Bytes& out) const;
  // The base encoding: the full encoding without marker, flag and witness stacks.
  Bytes SerializeBase() const;

  // Hash256 of the base encoding.
  dvnt::Hash TxID() const;
  // Hash256 of the full encoding; 32 zero bytes for a coinbase. Differs from TxID() even for a
  // transaction without witness, because the full encoding always carries marker and flag.
  dvnt::Hash WTxID() const;
  // True when there is at least one input and the first input spends index 0xFFFFFFFF of the
  // all-zero txid. Further inputs are not looked at.
  bool IsCoinbase() const;

  // Length of the base encoding, computed without building it.
  size_t BaseSize() const;
  // Length of the full encoding, computed without building it.
  size_t TotalSize() const;
  // 3 * BaseSize() + TotalSize().
  size_t Weight() const;

  // The memory a pooled copy of this transaction really takes, in bytes: the block that
  // std::make_shared allocates for it (control block and the record itself) and every heap block
  // its lists, scripts and witnesses hold, counted by capacity with the allocator's rounding. For
  // the components that bound what they keep by memory rather than by encoded size; a decoded
  // transaction takes a small constant factor of its encoded size.
  size_t MemoryUsage() const;

  bool operator==(const Transaction&) const = default;
};

// Transactions are shared between blocks, the pool and relay without copying.
using TxRef = std::shared_ptr<const Transaction>;

// A decoded transaction and the number of bytes its encoding used.
struct DeserializedTx {
  Transaction Tx;
  size_t Consumed = 0;
};

// Decodes one full encoding from the front of data; bytes after the lock time are not looked at,
// so Consumed lets a caller walk a concatenation. Fails with "invalid varint encoding" when a
// CompactSize cannot be read or bytes 4 and 5 are not the marker 0x00 and flag 0x01, and with
// "data too short for deserialization" when a field runs past the end of data or a count or length
// announces more items or bytes than the rest of data could hold. Nothing else is checked.
Result<DeserializedTx> DeserializeTx(ByteView data);

// The transaction-list encoding: the count as a CompactSize, then each full encoding.
// Every element of txs must be non-null.
Bytes SerializeTransactions(std::span<const TxRef> txs);
// Length of SerializeTransactions(txs), computed without building it.
size_t TransactionsSize(std::span<const TxRef> txs);
// Appends SerializeTransactions(txs) to out.
void SerializeTransactionsTo(Bytes& out, std::span<const TxRef> txs);

// Decodes a transaction-list encoding. Empty data is an empty list. The first error of
// DeserializeTx is returned unchanged; bytes after the last transaction are ignored.
Result<std::vector<TxRef>> DeserializeTransactions(ByteView data);

}  // namespace dvnt::primitives
