#include "chain/snapshot.h"

#include <algorithm>
#include <shared_mutex>
#include <tuple>

#include "chain/blockchain.h"
#include "crypto/hash.h"
#include "storage/keys.h"
#include "util/compact_size.h"
#include "util/hex.h"

namespace dvnt::chain {

namespace {

constexpr uint8_t kMagic[4] = {'D', 'V', 'S', 'P'};
// The shortest record that can decode: a one-byte length and a UTXO with an empty script and no
// coinbase byte. Bounds how many records the bytes left can hold.
constexpr size_t kMinRecordSize = 1 + 56;
// "u/" + txid + "/" + index.
constexpr size_t kUTXOKeySize = 2 + 32 + 1 + 4;

}  // namespace

Bytes Snapshot::Serialize() const {
  size_t size = kSnapshotHeaderSize;
  for (const UTXO& u : UTXOs) size += util::CompactSizeLen(u.SerializedSize()) + u.SerializedSize();
  Bytes out(std::begin(kMagic), std::end(kMagic));
  out.reserve(size);
  AppendLE(out, kSnapshotVersion);
  AppendLE(out, Height);
  Append(out, BlockHash);
  AppendLE(out, static_cast<uint64_t>(UTXOs.size()));
  for (const UTXO& u : UTXOs) {
    util::AppendCompactSize(out, u.SerializedSize());
    u.SerializeTo(out);
  }
  return out;
}

dvnt::Hash Snapshot::Hash() const { return crypto::SHA256(Serialize()); }

Result<Snapshot> DeserializeSnapshot(ByteView data) {
  if (data.size() < kSnapshotHeaderSize) {
    return Failf("snapshot: header too short ({} bytes)", data.size());
  }
  if (!std::equal(std::begin(kMagic), std::end(kMagic), data.begin())) {
    return Failf("snapshot: bad magic {}", util::ToHex(data.first(4)));
  }
  const uint32_t version = ReadLE<uint32_t>(data.data() + 4);
  if (version != kSnapshotVersion) return Failf("snapshot: unsupported version {}", version);

  Snapshot snap;
  snap.Height = ReadLE<uint64_t>(data.data() + 8);
  snap.BlockHash = ToArray<32>(data.data() + 16);
  const uint64_t count = ReadLE<uint64_t>(data.data() + 48);
  ByteView rest = data.subspan(kSnapshotHeaderSize);
  // The count comes from the data: never reserve more records than the bytes left could hold.
  snap.UTXOs.reserve(static_cast<size_t>(std::min<uint64_t>(count, rest.size() / kMinRecordSize)));
  for (uint64_t i = 0; i < count; ++i) {
    auto len = util::DecodeCompactSize(rest);
    if (!len) return Fail(Error::Wrapf(len.error(), "snapshot: record {} length", i));
    rest = rest.subspan(len->second);
    if (len->first > rest.size()) return Failf("snapshot: record {} truncated", i);
    const size_t size = static_cast<size_t>(len->first);
    auto utxo = DeserializeUTXO(rest.first(size));
    if (!utxo) return Fail(Error::Wrapf(utxo.error(), "snapshot: record {}", i));
    snap.UTXOs.push_back(std::move(*utxo));
    rest = rest.subspan(size);
  }
  if (!rest.empty()) return Failf("snapshot: {} trailing bytes", rest.size());
  return snap;
}

Result<uint64_t> LoadSnapshot(storage::DB& db, const Snapshot* snapshot) {
  if (snapshot == nullptr) return Failf("snapshot: nil");
  // Encoded straight into the store's batch: a list of operations first would copy every key and
  // value once more. Still one atomic batch.
  size_t bytes = 0;
  for (const UTXO& u : snapshot->UTXOs) bytes += kUTXOKeySize + u.SerializedSize();
  auto fill = [snapshot](storage::DB::OpSink& sink) {
    Bytes value;
    for (const UTXO& u : snapshot->UTXOs) {
      value.clear();
      u.SerializeTo(value);
      sink.Put(storage::keys::UTXO(u.TxID, u.Index), value);
    }
  };
  if (auto st = db.WriteFrom(snapshot->UTXOs.size(), bytes, fill); !st) return Fail(st.error());
  return static_cast<uint64_t>(snapshot->UTXOs.size());
}

Result<Snapshot> Blockchain::BuildSnapshot() const {
  std::shared_lock lock(mu_);
  // The store holds the whole set only once the cache is written out.
  if (auto st = utxoSet_.Flush(); !st) return Fail(Error::Wrap("snapshot", st.error()));
  Snapshot snap;
  snap.Height = height_;
  snap.BlockHash = tip_.Hash();
  auto st = db_.ForEachWithPrefix(
      AsBytes(storage::keys::kUTXOPrefix), [&](ByteView, ByteView value) -> Status {
        auto u = DeserializeUTXO(value);
        if (!u) {
          return Fail(Error::Wrap("snapshot: deserialize utxo", u.error()));
        }
        snap.UTXOs.push_back(std::move(*u));
        return {};
      });
  if (!st) return Fail(st.error());
  // Key order already sorts by txid and index when every entry sits under its own outpoint's key;
  // the explicit order keeps the format's promise whatever the keys say.
  auto byOutPoint = [](const UTXO& a, const UTXO& b) {
    return std::tie(a.TxID, a.Index) < std::tie(b.TxID, b.Index);
  };
  if (!std::is_sorted(snap.UTXOs.begin(), snap.UTXOs.end(), byOutPoint)) {
    std::sort(snap.UTXOs.begin(), snap.UTXOs.end(), byOutPoint);
  }
  return snap;
}

Result<uint64_t> Blockchain::LoadSnapshot(const Snapshot& snapshot) {
  std::unique_lock lock(mu_);
  // The snapshot's entries go straight to the store: the cache must not hold changes that a later
  // write would put over them, nor entries that hide them.
  if (auto st = utxoSet_.Flush(UTXOSet::FlushMode::kEmpty); !st) {
    return Fail(Error::Wrap("snapshot", st.error()));
  }
  auto loaded = chain::LoadSnapshot(db_, &snapshot);
  utxoSet_.NoteStoreChanged();
  return loaded;
}

}  // namespace dvnt::chain
