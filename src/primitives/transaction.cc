#include "primitives/transaction.h"

#include <utility>

#include "crypto/hash.h"
#include "primitives/varint.h"
#include "util/memory_usage.h"

namespace dvnt::primitives {
namespace {

constexpr uint8_t kMarker = 0x00;
constexpr uint8_t kFlag = 0x01;

// The smallest encodings a count read from the data can stand for. A count is refused before any
// list is sized when the bytes left could not hold that many of the smallest items, so hostile
// counts cannot make the decoder allocate more than the input could fill.
constexpr size_t kMinInputSize = 32 + 4 + 1 + 4;  // outpoint, empty script, sequence
constexpr size_t kMinOutputSize = 8 + 1;          // value, empty script
constexpr size_t kMinWitnessItemSize = 1;         // empty item
constexpr size_t kMinTxSize = 4 + 2 + 1 + 1 + 4;  // no inputs, no outputs

std::unexpected<Error> TooShort() { return Failf("data too short for deserialization"); }

size_t VarBytesSize(size_t n) { return VarIntLen(n) + n; }

// Inputs and outputs with their counts: the part shared by both encodings.
size_t InputsOutputsSize(const Transaction& tx) {
  size_t n = VarIntLen(tx.Inputs.size()) + VarIntLen(tx.Outputs.size());
  for (const TxInput& in : tx.Inputs) n += 32 + 4 + VarBytesSize(in.ScriptSig.size()) + 4;
  for (const TxOutput& out : tx.Outputs) n += 8 + VarBytesSize(out.ScriptPubKey.size());
  return n;
}

size_t WitnessSize(const Transaction& tx) {
  size_t n = 0;
  for (const TxInput& in : tx.Inputs) n += in.Witness.SerializedSize();
  return n;
}

void writeVarBytes(Bytes& out, ByteView data) {
  encodeVarInt(out, data.size());
  Append(out, data);
}

void writeTxInputsOutputs(Bytes& out, const Transaction& tx) {
  encodeVarInt(out, tx.Inputs.size());
  for (const TxInput& in : tx.Inputs) {
    Append(out, in.PreviousOutput.TxID);
    AppendLE(out, in.PreviousOutput.Index);
    writeVarBytes(out, in.ScriptSig);
    AppendLE(out, in.Sequence);
  }
  encodeVarInt(out, tx.Outputs.size());
  for (const TxOutput& o : tx.Outputs) {
    AppendLE(out, static_cast<uint64_t>(o.Value));
    writeVarBytes(out, o.ScriptPubKey);
  }
}

void writeTxBase(Bytes& out, const Transaction& tx) {
  AppendLE(out, tx.Version);
  writeTxInputsOutputs(out, tx);
  AppendLE(out, tx.LockTime);
}

void writeTxFull(Bytes& out, const Transaction& tx) {
  AppendLE(out, tx.Version);
  out.push_back(kMarker);
  out.push_back(kFlag);
  writeTxInputsOutputs(out, tx);
  for (const TxInput& in : tx.Inputs) {
    encodeVarInt(out, in.Witness.size());
    for (ByteView item : in.Witness) writeVarBytes(out, item);
  }
  AppendLE(out, tx.LockTime);
}

// A cursor over the input. Every read checks the bytes left first.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t left() const { return data_.size() - pos_; }

  // Returns a pointer to the next n bytes and moves past them, or nullptr when fewer are left.
  const uint8_t* Take(size_t n) {
    if (n > left()) return nullptr;
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }

  Result<uint64_t> VarInt() {
    auto r = DecodeVarInt(data_.subspan(pos_));
    if (!r) return Fail(std::move(r.error()));
    pos_ += r->second;
    return r->first;
  }

  // A count of items each at least min_size bytes long, refused when the bytes left cannot hold
  // that many.
  Result<size_t> Count(size_t min_size) {
    auto n = VarInt();
    if (!n) return Fail(std::move(n.error()));
    if (*n > left() / min_size) return TooShort();
    return static_cast<size_t>(*n);
  }

  // A CompactSize length followed by that many bytes.
  Status VarBytes(Bytes& out) {
    auto n = VarInt();
    if (!n) return Fail(std::move(n.error()));
    if (*n > left()) return TooShort();
    const uint8_t* p = Take(static_cast<size_t>(*n));
    out.assign(p, p + *n);
    return {};
  }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

Status ReadInput(Reader& r, TxInput& in) {
  const uint8_t* p = r.Take(36);
  if (p == nullptr) return TooShort();
  in.PreviousOutput.TxID = ToArray<32>(p);
  in.PreviousOutput.Index = ReadLE<uint32_t>(p + 32);
  if (auto s = r.VarBytes(in.ScriptSig); !s) return s;
  p = r.Take(4);
  if (p == nullptr) return TooShort();
  in.Sequence = ReadLE<uint32_t>(p);
  return {};
}

Status ReadOutput(Reader& r, TxOutput& out) {
  const uint8_t* p = r.Take(8);
  if (p == nullptr) return TooShort();
  out.Value = static_cast<int64_t>(ReadLE<uint64_t>(p));
  return r.VarBytes(out.ScriptPubKey);
}

// Two passes over the stack: the first checks every length and adds them up, so that the second
// copies the items into buffers allocated once at their exact sizes.
Status ReadWitness(Reader& r, Witness& witness) {
  auto count = r.Count(kMinWitnessItemSize);
  if (!count) return Fail(std::move(count.error()));
  Reader scan = r;
  size_t bytes = 0;
  for (size_t i = 0; i < *count; ++i) {
    auto n = scan.VarInt();
    if (!n) return Fail(std::move(n.error()));
    if (*n > scan.left()) return TooShort();
    scan.Take(static_cast<size_t>(*n));
    bytes += static_cast<size_t>(*n);
  }
  witness.reserve(*count, bytes);
  for (size_t i = 0; i < *count; ++i) {
    const size_t n = static_cast<size_t>(*r.VarInt());  // read once already
    witness.push_back(ByteView(r.Take(n), n));
  }
  return {};
}

}  // namespace

Bytes Transaction::Serialize() const {
  Bytes out;
  out.reserve(TotalSize());
  writeTxFull(out, *this);
  return out;
}

void Transaction::SerializeTo(Bytes& out) const { writeTxFull(out, *this); }

Bytes Transaction::SerializeBase() const {
  Bytes out;
  out.reserve(BaseSize());
  writeTxBase(out, *this);
  return out;
}

dvnt::Hash Transaction::TxID() const { return crypto::Hash256(SerializeBase()); }

dvnt::Hash Transaction::WTxID() const {
  if (IsCoinbase()) return dvnt::Hash{};
  return crypto::Hash256(Serialize());
}

size_t Transaction::MemoryUsage() const {
  // std::make_shared's block: its control block (a vtable pointer and two counts) and the record.
  size_t n = util::HeapBlockSize(sizeof(void*) + 2 * sizeof(int) + sizeof(Transaction));
  n += util::VectorMemoryUsage(Inputs) + util::VectorMemoryUsage(Outputs);
  for (const TxInput& in : Inputs) {
    n += util::VectorMemoryUsage(in.ScriptSig) + in.Witness.MemoryUsage();
  }
  for (const TxOutput& out : Outputs) n += util::VectorMemoryUsage(out.ScriptPubKey);
  return n;
}

bool Transaction::IsCoinbase() const {
  if (Inputs.empty()) return false;
  const OutPoint& prev = Inputs.front().PreviousOutput;
  return prev.Index == 0xFFFFFFFF && prev.TxID == dvnt::Hash{};
}

size_t Transaction::BaseSize() const { return 4 + InputsOutputsSize(*this) + 4; }

size_t Transaction::TotalSize() const { return BaseSize() + 2 + WitnessSize(*this); }

size_t Transaction::Weight() const {
  size_t base = BaseSize();
  return 3 * base + base + 2 + WitnessSize(*this);
}

Result<DeserializedTx> DeserializeTx(ByteView data) {
  Reader r(data);
  DeserializedTx result;
  Transaction& tx = result.Tx;

  const uint8_t* p = r.Take(4);
  if (p == nullptr) return TooShort();
  tx.Version = ReadLE<uint32_t>(p);
  p = r.Take(2);
  if (p == nullptr) return TooShort();
  // A missing marker or flag reads as a malformed count, as it would in a decoder that took the
  // marker byte for an input count.
  if (p[0] != kMarker || p[1] != kFlag) return Failf("invalid varint encoding");

  auto n_in = r.Count(kMinInputSize);
  if (!n_in) return Fail(std::move(n_in.error()));
  tx.Inputs.reserve(*n_in);
  for (size_t i = 0; i < *n_in; ++i) {
    if (auto s = ReadInput(r, tx.Inputs.emplace_back()); !s) return Fail(std::move(s.error()));
  }

  auto n_out = r.Count(kMinOutputSize);
  if (!n_out) return Fail(std::move(n_out.error()));
  tx.Outputs.reserve(*n_out);
  for (size_t i = 0; i < *n_out; ++i) {
    if (auto s = ReadOutput(r, tx.Outputs.emplace_back()); !s) return Fail(std::move(s.error()));
  }

  for (TxInput& in : tx.Inputs) {
    if (auto s = ReadWitness(r, in.Witness); !s) return Fail(std::move(s.error()));
  }

  p = r.Take(4);
  if (p == nullptr) return TooShort();
  tx.LockTime = ReadLE<uint32_t>(p);
  result.Consumed = r.pos();
  return result;
}

size_t TransactionsSize(std::span<const TxRef> txs) {
  size_t n = VarIntLen(txs.size());
  for (const TxRef& tx : txs) n += tx->TotalSize();
  return n;
}

void SerializeTransactionsTo(Bytes& out, std::span<const TxRef> txs) {
  encodeVarInt(out, txs.size());
  for (const TxRef& tx : txs) writeTxFull(out, *tx);
}

Bytes SerializeTransactions(std::span<const TxRef> txs) {
  Bytes out;
  out.reserve(TransactionsSize(txs));
  SerializeTransactionsTo(out, txs);
  return out;
}

Result<std::vector<TxRef>> DeserializeTransactions(ByteView data) {
  std::vector<TxRef> txs;
  if (data.empty()) return txs;
  auto count = DecodeVarInt(data);
  if (!count) return Fail(std::move(count.error()));
  size_t pos = count->second;
  if (count->first > (data.size() - pos) / kMinTxSize) return TooShort();
  txs.reserve(static_cast<size_t>(count->first));
  for (uint64_t i = 0; i < count->first; ++i) {
    auto decoded = DeserializeTx(data.subspan(pos));
    if (!decoded) return Fail(std::move(decoded.error()));
    pos += decoded->Consumed;
    txs.push_back(std::make_shared<const Transaction>(std::move(decoded->Tx)));
  }
  return txs;
}

}  // namespace dvnt::primitives
