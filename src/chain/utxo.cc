#include "chain/utxo.h"

#include "primitives/script.h"
#include "storage/keys.h"
#include "util/compact_size.h"
#include "util/hex.h"

namespace dvnt::chain {

using primitives::Block;
using primitives::OutPoint;

void UTXO::SerializeTo(Bytes& out) const {
  Append(out, TxID);
  AppendBE(out, Index);
  AppendLE(out, static_cast<uint64_t>(Value));
  AppendLE(out, static_cast<uint32_t>(Script.size()));
  Append(out, Script);
  AppendLE(out, Height);
  out.push_back(IsCoinbase ? 1 : 0);
}

Bytes UTXO::Serialize() const {
  Bytes out;
  out.reserve(SerializedSize());
  SerializeTo(out);
  return out;
}

Result<UTXO> DeserializeUTXO(ByteView data) {
  if (data.size() < 48) return Failf("utxo data too short: {} bytes", data.size());
  UTXO u;
  u.TxID = ToArray<32>(&data[0]);
  u.Index = ReadBE<uint32_t>(&data[32]);
  u.Value = static_cast<int64_t>(ReadLE<uint64_t>(&data[36]));
  uint64_t len = ReadLE<uint32_t>(&data[44]);
  if (data.size() - 48 < len) return Failf("utxo script length {} exceeds data", len);
  u.Script.assign(data.begin() + 48, data.begin() + 48 + static_cast<ptrdiff_t>(len));
  if (data.size() - 48 - len < 8) return Failf("utxo data too short for height");
  u.Height = ReadLE<uint64_t>(&data[48 + len]);
  u.IsCoinbase = data.size() > 56 + len && data[56 + len] == 1;
  return u;
}

Bytes serializeUndoData(std::span<const spentUTXO> records) {
  size_t size = util::CompactSizeLen(records.size());
  for (const auto& r : records) size += 40 + r.utxo.SerializedSize();
  Bytes out;
  out.reserve(size);
  util::AppendCompactSize(out, records.size());
  for (const auto& r : records) {
    Append(out, r.outPoint.TxID);
    AppendBE(out, r.outPoint.Index);
    AppendLE(out, static_cast<uint32_t>(r.utxo.SerializedSize()));
    r.utxo.SerializeTo(out);
  }
  return out;
}

Result<std::vector<spentUTXO>> deserializeUndoData(ByteView data) {
  auto count = util::DecodeCompactSize(data);
  if (!count) return Fail(Error::Wrap("decode undo count", count.error()));
  size_t pos = count->second;
  std::vector<spentUTXO> records;
  // Each record takes at least 40 + 48 bytes, so the count cannot size more than the data holds.
  records.reserve(std::min<uint64_t>(count->first, (data.size() - pos) / 88));
  for (uint64_t i = 0; i < count->first; ++i) {
    if (data.size() - pos < 36) return Failf("undo record {}: too short for outpoint", i);
    spentUTXO r;
    r.outPoint.TxID = ToArray<32>(&data[pos]);
    r.outPoint.Index = ReadBE<uint32_t>(&data[pos + 32]);
    pos += 36;
    if (data.size() - pos < 4) return Failf("undo record {}: too short for utxo length", i);
    uint64_t len = ReadLE<uint32_t>(&data[pos]);
    pos += 4;
    if (data.size() - pos < len) return Failf("undo record {}: utxo data overflows buffer", i);
    auto utxo = DeserializeUTXO(data.subspan(pos, len));
    if (!utxo) return Fail(Error::Wrapf(utxo.error(), "undo record {}", i));
    r.utxo = std::move(*utxo);
    pos += len;
    records.push_back(std::move(r));
  }
  return records;
}

std::optional<UTXO> UTXOSet::Get(const OutPoint& outpoint) const {
  auto value = db_->Get(storage::keys::UTXO(outpoint.TxID, outpoint.Index));
  if (!value) return std::nullopt;
  auto utxo = DeserializeUTXO(*value);
  if (!utxo) return std::nullopt;
  return std::move(*utxo);
}

void UTXOSet::QueueApply(storage::Batch& batch, const Block& block) const {
  std::vector<spentUTXO> undo;
  std::vector<Hash> txids;
  txids.reserve(block.Txs.size());
  for (const auto& tx : block.Txs) {
    txids.push_back(tx->TxID());
    if (tx->IsCoinbase()) continue;
    // Looked up in the committed store, not the batch: an output created and spent in the same
    // block leaves no undo record, and its write and deletion cancel out in queue order.
    for (const auto& in : tx->Inputs) {
      if (auto spent = Get(in.PreviousOutput)) undo.push_back({in.PreviousOutput, *spent});
    }
  }
  QueueApply(batch, block, txids, undo);
}

void UTXOSet::QueueApply(storage::Batch& batch, const Block& block, std::span<const Hash> txids,
                         std::span<const spentUTXO> spent) {
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    const auto& tx = *block.Txs[i];
    const bool coinbase = tx.IsCoinbase();
    if (!coinbase) {
      for (const auto& in : tx.Inputs) {
        batch.Delete(storage::keys::UTXO(in.PreviousOutput.TxID, in.PreviousOutput.Index));
      }
    }
    for (uint32_t k = 0; k < tx.Outputs.size(); ++k) {
      const auto& out = tx.Outputs[k];
      UTXO u{txids[i], k, out.Value, out.ScriptPubKey, block.Header.Height, coinbase};
      batch.Put(storage::keys::UTXO(txids[i], k), u.Serialize());
    }
  }
  batch.Put(storage::keys::Undo(block.Header.Hash()), serializeUndoData(spent));
}

Status UTXOSet::Apply(const Block& block) {
  storage::Batch batch = db_->NewBatch();
  QueueApply(batch, block);
  return batch.Write();
}

Status UTXOSet::QueueRevert(storage::Batch& batch, const Block& block) const {
  Hash hash = block.Header.Hash();
  auto data = db_->Get(storage::keys::Undo(hash));
  if (!data) {
    return Fail(Error::Wrapf(data.error(), "load undo data for block {}", util::ToHex(hash)));
  }
  auto records = deserializeUndoData(*data);
  if (!records) {
    return Fail(Error::Wrapf(records.error(), "decode undo data for block {}", util::ToHex(hash)));
  }
  for (const auto& tx : block.Txs) {
    Hash txid = tx->TxID();
    for (uint32_t k = 0; k < tx->Outputs.size(); ++k) batch.Delete(storage::keys::UTXO(txid, k));
  }
  for (const auto& r : *records) {
    batch.Put(storage::keys::UTXO(r.outPoint.TxID, r.outPoint.Index), r.utxo.Serialize());
  }
  batch.Delete(storage::keys::Undo(hash));
  return {};
}

Status UTXOSet::Revert(const Block& block) {
  storage::Batch batch = db_->NewBatch();
  if (auto st = QueueRevert(batch, block); !st) return st;
  return batch.Write();
}

namespace {

// Calls fn for every decodable UTXO paying exactly the P2PKH script of the hash, in key order.
template <typename Fn>
Status ScanP2PKH(storage::DB& db, const Hash20& pubKeyHash, Fn&& fn) {
  const Bytes script = primitives::P2PKHScript(pubKeyHash);
  return db.ForEachWithPrefix(
      AsBytes(storage::keys::kUTXOPrefix), [&](ByteView, ByteView value) -> Status {
        // Cheap pre-check of the script length before decoding.
        if (value.size() < 48 || ReadLE<uint32_t>(&value[44]) != script.size()) {
          return {};
        }
        auto utxo = DeserializeUTXO(value);
        if (utxo && utxo->Script == script) fn(std::move(*utxo));
        return {};
      });
}

}  // namespace

int64_t UTXOSet::Balance(const Hash20& pubKeyHash) const {
  // Summed with wrap-around: stored values are not bounded by anything here (a loaded snapshot
  // may hold any), and an overflow must not be undefined.
  uint64_t sum = 0;
  (void)ScanP2PKH(*db_, pubKeyHash, [&](UTXO u) { sum += static_cast<uint64_t>(u.Value); });
  return static_cast<int64_t>(sum);
}

Result<std::vector<UTXO>> UTXOSet::GetUTXOsByAddress(const Hash20& pubKeyHash) const {
  std::vector<UTXO> found;
  if (auto st = ScanP2PKH(*db_, pubKeyHash, [&](UTXO u) { found.push_back(std::move(u)); }); !st) {
    return Fail(st.error());
  }
  return found;
}

}  // namespace dvnt::chain
