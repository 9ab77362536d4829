#include "chain/utxo.h"

#include <algorithm>

#include "primitives/merkle.h"
#include "primitives/script.h"
#include "storage/keys.h"
#include "util/compact_size.h"
#include "util/hex.h"
#include "util/log.h"

namespace dvnt::chain {

using primitives::Block;
using primitives::OutPoint;

namespace {

// The encoding of an output from its parts, for UTXOs and for the cache's entries alike.
void AppendUTXO(Bytes& out, const OutPoint& at, int64_t value, ByteView script, uint64_t height,
                bool coinbase) {
  Append(out, at.TxID);
  AppendBE(out, at.Index);
  AppendLE(out, static_cast<uint64_t>(value));
  AppendLE(out, static_cast<uint32_t>(script.size()));
  Append(out, script);
  AppendLE(out, height);
  out.push_back(coinbase ? 1 : 0);
}

}  // namespace

void UTXO::SerializeTo(Bytes& out) const {
  AppendUTXO(out, OutPoint{TxID, Index}, Value, Script, Height, IsCoinbase);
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

Result<std::vector<spentUTXO>> ReadUndoData(storage::DB& db, const Hash& block) {
  auto data = db.Get(storage::keys::Undo(block));
  if (!data) {
    return Fail(Error::Wrapf(data.error(), "load undo data for block {}", util::ToHex(block)));
  }
  auto records = deserializeUndoData(*data);
  if (!records) {
    return Fail(Error::Wrapf(records.error(), "decode undo data for block {}", util::ToHex(block)));
  }
  return records;
}

namespace {

// What the heap hands out for n bytes: glibc's chunks carry 8 bytes of header and come in
// multiples of 16, 32 at least.
size_t HeapBytes(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

std::optional<UTXO> ReadStored(storage::DB& db, const OutPoint& outpoint) {
  auto value = db.Get(storage::keys::UTXO(outpoint.TxID, outpoint.Index));
  if (!value) return std::nullopt;
  auto utxo = DeserializeUTXO(*value);
  if (!utxo) return std::nullopt;
  return std::move(*utxo);
}

bool ByOutPoint(const UTXO& a, const UTXO& b) {
  return std::tie(a.TxID, a.Index) < std::tie(b.TxID, b.Index);
}

}  // namespace

// --- CoinsDelta ---

std::optional<UTXO> CoinsDelta::Get(const OutPoint& outpoint) const {
  if (auto it = changes_.find(outpoint); it != changes_.end()) return it->second.utxo;
  return base_->lookup(outpoint, /*count=*/true);
}

void CoinsDelta::spend(const OutPoint& outpoint) {
  auto [it, inserted] = changes_.try_emplace(outpoint);
  if (inserted) it->second.inBase = true;
  it->second.utxo.reset();
}

void CoinsDelta::put(const OutPoint& outpoint, UTXO utxo) {
  // A first touch leaves inBase false: an output created is one the set does not hold (no block
  // may create an output that is unspent), and so is one put back (the block being disconnected
  // spent it).
  changes_[outpoint].utxo = std::move(utxo);
}

void CoinsDelta::Connect(const Block& block, std::span<const Hash> txids) {
  size_t outputs = 0;
  for (const auto& tx : block.Txs) outputs += tx->Inputs.size() + tx->Outputs.size();
  changes_.reserve(changes_.size() + outputs);
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    const auto& tx = *block.Txs[i];
    const bool coinbase = tx.IsCoinbase();
    if (!coinbase) {
      for (const auto& in : tx.Inputs) spend(in.PreviousOutput);
    }
    for (uint32_t k = 0; k < tx.Outputs.size(); ++k) {
      const auto& out = tx.Outputs[k];
      put({txids[i], k},
          UTXO{txids[i], k, out.Value, out.ScriptPubKey, block.Header.Height, coinbase});
    }
  }
  connected_.push_back(block.Header.Hash());
}

void CoinsDelta::Disconnect(const Block& block, std::span<const Hash> txids,
                            std::span<const spentUTXO> undo) {
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    for (uint32_t k = 0; k < block.Txs[i]->Outputs.size(); ++k) spend({txids[i], k});
  }
  for (const spentUTXO& r : undo) put(r.outPoint, r.utxo);
  disconnected_.push_back(block.Header.Hash());
}

// --- UTXOSet ---

UTXOSet::UTXOSet(storage::DB& db, size_t cacheBytes)
    : db_(&db), bound_(cacheBytes), lastFlush_(std::chrono::steady_clock::now()) {}

UTXOSet::~UTXOSet() {
  if (auto st = Flush(FlushMode::kEmpty); !st) {
    util::Logf("[chain] write the UTXO cache at close: {}", st.error().message());
  }
}

std::optional<UTXO> UTXOSet::lookup(const OutPoint& outpoint, bool count) const {
  std::shared_lock lock(mu_);
  if (auto it = map_.find(outpoint); it != map_.end()) {
    const Coin& c = it->second;
    if ((c.flags & kLive) == 0) return std::nullopt;
    if (count) hits_.fetch_add(1, std::memory_order_relaxed);
    return UTXO{outpoint.TxID, outpoint.Index, c.value, c.script, c.height, c.coinbase};
  }
  // Read under the lock: a write of the cache cannot slip between the two reads.
  auto stored = ReadStored(*db_, outpoint);
  if (stored && count) misses_.fetch_add(1, std::memory_order_relaxed);
  return stored;
}

std::optional<UTXO> UTXOSet::Get(const OutPoint& outpoint) const {
  return lookup(outpoint, /*count=*/false);
}

void UTXOSet::putLocked(const OutPoint& outpoint, UTXO&& utxo, bool mayBeStored) {
  auto [it, inserted] = map_.try_emplace(outpoint);
  Coin& c = it->second;
  if (inserted) {
    // With no entry, the store holds what the set holds: an output the set lacks is not stored.
    c.flags = mayBeStored ? 0 : kFresh;
  } else {
    scriptBytes_ -= HeapBytes(c.script.capacity());
  }
  c.value = utxo.Value;
  c.height = utxo.Height;
  c.coinbase = utxo.IsCoinbase;
  c.script = std::move(utxo.Script);
  c.flags |= kLive | kDirty;
  scriptBytes_ += HeapBytes(c.script.capacity());
}

void UTXOSet::spendLocked(const OutPoint& outpoint) {
  auto [it, inserted] = map_.try_emplace(outpoint);
  Coin& c = it->second;
  if (!inserted) {
    scriptBytes_ -= HeapBytes(c.script.capacity());
    if ((c.flags & kFresh) != 0) {  // never written: nothing to delete
      map_.erase(it);
      return;
    }
    Bytes().swap(c.script);
  }
  c.flags = kDirty;
}

void UTXOSet::applyLocked(CoinsDelta& delta) {
  for (auto& [outpoint, change] : delta.changes_) {
    if (change.utxo) {
      putLocked(outpoint, std::move(*change.utxo), change.inBase);
    } else if (change.inBase) {
      spendLocked(outpoint);
    }
  }
  for (const Hash& hash : delta.disconnected_) undoRemovals_.insert(hash);
  for (const Hash& hash : delta.connected_) undoRemovals_.erase(hash);
  delta.changes_.clear();
}

size_t UTXOSet::tableBytes(size_t buckets) {
  // Slots, and the table's groups of 15 slots with 16 bytes of metadata each.
  return buckets * sizeof(Map::value_type) + (buckets / 15 + 1) * 16;
}

size_t UTXOSet::memoryLocked() const {
  return tableBytes(map_.bucket_count()) + scriptBytes_ +
         undoRemovals_.size() * (sizeof(Hash) + 3 * sizeof(void*));
}

size_t UTXOSet::memoryAfterLocked(size_t added) const {
  if (map_.size() + added <= map_.max_load()) return memoryLocked();
  // A table that grows holds its old slots and its new ones at once while it moves them.
  size_t buckets = std::max<size_t>(map_.bucket_count(), 16);
  while (buckets * 7 / 8 < map_.size() + added) buckets *= 2;
  return memoryLocked() + tableBytes(buckets);
}

Status UTXOSet::Open(const Hash& tip) {
  std::unique_lock lock(mu_);
  auto stored = db_->Get(storage::keys::UTXOTip());
  if (stored) {
    if (stored->size() != 32) return Failf("utxo tip: corrupt length {}", stored->size());
    flushed_ = ToArray<32>(stored->data());
  } else if (Is(stored.error(), storage::ErrKeyNotFound)) {
    flushed_ = tip;
  } else {
    return Fail(Error::Wrap("read utxo tip", stored.error()));
  }
  best_ = flushed_;
  undoRemovals_.clear();
  const size_t prefix = storage::keys::kUndoRemovalPrefix.size();
  return db_->ForEachWithPrefix(
      AsBytes(storage::keys::kUndoRemovalPrefix), [&](ByteView key, ByteView) -> Status {
        if (key.size() != prefix + 32) {
          return Failf("undo removal entry: corrupt key length {}", key.size());
        }
        undoRemovals_.insert(ToArray<32>(key.data() + prefix));
        return {};
      });
}

Hash UTXOSet::FlushedBlock() const {
  std::shared_lock lock(mu_);
  return flushed_;
}

bool UTXOSet::UndoRemovalPending(const Hash& block) const {
  std::shared_lock lock(mu_);
  return undoRemovals_.contains(block);
}

Status UTXOSet::Commit(CoinsDelta&& delta, const Hash& best) {
  Status result;
  bool outgrows = false;
  {
    std::unique_lock lock(mu_);
    // The blocks the delta connects had their undo data written again, and their removal marks
    // deleted, with their block records, which are committed: their undo data waits for no removal
    // from now on. A write of the cache before the delta is taken in must know it, or it would
    // delete the undo data of blocks now on the main chain, which a later reorganisation needs to
    // revert them (a block reverted by one reorganisation and connected again by the next).
    for (const Hash& hash : delta.connected_) undoRemovals_.erase(hash);
    outgrows = !map_.empty() && memoryAfterLocked(delta.changes_.size()) > bound_;
  }
  if (outgrows) result = Flush(FlushMode::kEmpty);
  bool full = false;
  bool due = false;
  {
    std::unique_lock lock(mu_);
    applyLocked(delta);
    best_ = best;
    changed_ = true;
    full = memoryLocked() > bound_;
    due = std::chrono::steady_clock::now() - lastFlush_ >= kMaxFlushInterval;
  }
  if (full || due) {
    if (auto st = Flush(full ? FlushMode::kEmpty : FlushMode::kKeep); !st) result = st;
  }
  return result;
}

Status UTXOSet::FlushIfDue() {
  {
    std::shared_lock lock(mu_);
    if (std::chrono::steady_clock::now() - lastFlush_ < kMaxFlushInterval) return {};
  }
  return Flush(FlushMode::kKeep);
}

void UTXOSet::NoteStoreChanged() { generation_.fetch_add(1); }

Status UTXOSet::Flush(FlushMode mode) {
  std::lock_guard flushing(flushMu_);
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<storage::DB::Prepared> batch;
  std::vector<Hash> removals;
  Hash best{};
  size_t written = 0;
  {
    std::shared_lock lock(mu_);
    // Undo data waiting for removal goes only with a write that moves the entries: until then
    // they may stand on a branch the chain has left, whose undo data brings them back (a start
    // that failed to do so must leave it for the next).
    if (!changed_ && best_ == flushed_) {
      lock.unlock();
      if (mode == FlushMode::kEmpty) {
        std::unique_lock exclusive(mu_);
        Map().swap(map_);
        scriptBytes_ = 0;
      }
      return {};
    }
    // In key order, which is also the store's: its in-memory table takes a run of ascending keys
    // much faster than the same keys in any other order.
    std::vector<const Map::value_type*> dirty;
    size_t bytes = 0;
    for (const auto& entry : map_) {
      const Coin& coin = entry.second;
      if ((coin.flags & kDirty) == 0) continue;
      dirty.push_back(&entry);
      bytes += 39 + ((coin.flags & kLive) != 0 ? 57 + coin.script.size() : 0);
    }
    std::sort(dirty.begin(), dirty.end(), [](const auto* a, const auto* b) {
      return std::tie(a->first.TxID, a->first.Index) < std::tie(b->first.TxID, b->first.Index);
    });
    written = dirty.size();
    removals.assign(undoRemovals_.begin(), undoRemovals_.end());
    std::sort(removals.begin(), removals.end());
    best = best_;
    const size_t count = written + 2 * removals.size() + 1;
    bytes += removals.size() * 2 * 35 + storage::keys::kUTXOTip.size() + 32;
    batch = db_->Prepare(count, bytes, [&](storage::DB::OpSink& sink) {
      Bytes value;
      for (const auto* entry : dirty) {
        const auto& [outpoint, coin] = *entry;
        const Bytes key = storage::keys::UTXO(outpoint.TxID, outpoint.Index);
        if ((coin.flags & kLive) != 0) {
          value.clear();
          AppendUTXO(value, outpoint, coin.value, coin.script, coin.height, coin.coinbase);
          sink.Put(key, value);
        } else {
          sink.Delete(key);
        }
      }
      for (const Hash& hash : removals) {
        sink.Delete(storage::keys::Undo(hash));
        sink.Delete(storage::keys::UndoRemoval(hash));
      }
      sink.Put(storage::keys::UTXOTip(), best);
    });
  }
  // Written without the lock: readers go on meanwhile, finding in memory what the store is
  // being given. No change can come in between, since changes need the chain's lock, which
  // every caller of Flush holds.
  if (auto st = db_->WritePrepared(std::move(batch)); !st) {
    return Fail(Error::Wrap("write UTXO cache", st.error()));
  }
  {
    std::unique_lock lock(mu_);
    if (mode == FlushMode::kEmpty) {
      Map().swap(map_);
      scriptBytes_ = 0;
    } else {
      boost::unordered::erase_if(map_, [](Map::value_type& entry) {
        Coin& c = entry.second;
        if ((c.flags & kLive) == 0) return true;
        c.flags = kLive;
        return false;
      });
    }
    for (const Hash& hash : removals) undoRemovals_.erase(hash);
    flushed_ = best;
    changed_ = false;
    lastFlush_ = std::chrono::steady_clock::now();
    generation_.fetch_add(1);
    flushes_.fetch_add(1, std::memory_order_relaxed);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  if (written >= kLoggedFlushEntries || took >= std::chrono::seconds(1)) {
    util::Logf("[chain] UTXO cache written: {} change(s) in {} ms", written,
               std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  return {};
}

UTXOSet::Stats UTXOSet::GetStats() const {
  std::shared_lock lock(mu_);
  Stats stats;
  stats.hits = hits_.load(std::memory_order_relaxed);
  stats.misses = misses_.load(std::memory_order_relaxed);
  stats.flushes = flushes_.load(std::memory_order_relaxed);
  stats.entries = map_.size();
  stats.memoryBytes = memoryLocked();
  stats.boundBytes = bound_;
  return stats;
}

// The stored outputs paying the script, read without the lock (the scan may take long), then
// merged with the cache's entries under it. A write of the cache in between would leave the two
// out of step, so the generation is compared and the scan made again; after two misses the last
// scan holds the lock throughout.
template <typename Fn>
Status UTXOSet::scanP2PKH(const Hash20& pubKeyHash, Fn&& fn) const {
  const Bytes script = primitives::P2PKHScript(pubKeyHash);
  for (int attempt = 0;; ++attempt) {
    const bool hold = attempt >= 2;
    std::shared_lock lock(mu_);
    const uint64_t generation = generation_.load();
    if (!hold) lock.unlock();
    std::vector<UTXO> found;
    auto st = db_->ForEachWithPrefix(
        AsBytes(storage::keys::kUTXOPrefix), [&](ByteView, ByteView value) -> Status {
          // Cheap pre-check of the script length before decoding.
          if (value.size() < 48 || ReadLE<uint32_t>(&value[44]) != script.size()) return {};
          auto utxo = DeserializeUTXO(value);
          if (utxo && utxo->Script == script) found.push_back(std::move(*utxo));
          return {};
        });
    if (!st) return st;
    if (!hold) {
      lock.lock();
      if (generation_.load() != generation) continue;
    }
    // The cache's entries replace the store's.
    std::erase_if(found, [&](const UTXO& u) { return map_.contains(OutPoint{u.TxID, u.Index}); });
    const size_t stored = found.size();
    for (const auto& [outpoint, coin] : map_) {
      if ((coin.flags & kLive) != 0 && coin.script == script) {
        found.push_back(
            {outpoint.TxID, outpoint.Index, coin.value, coin.script, coin.height, coin.coinbase});
      }
    }
    lock.unlock();
    if (found.size() > stored) std::sort(found.begin(), found.end(), ByOutPoint);
    for (UTXO& u : found) fn(std::move(u));
    return {};
  }
}

int64_t UTXOSet::Balance(const Hash20& pubKeyHash) const {
  // Summed with wrap-around: stored values are not bounded by anything here (a loaded snapshot
  // may hold any), and an overflow must not be undefined.
  uint64_t sum = 0;
  (void)scanP2PKH(pubKeyHash, [&](UTXO u) { sum += static_cast<uint64_t>(u.Value); });
  return static_cast<int64_t>(sum);
}

Result<std::vector<UTXO>> UTXOSet::GetUTXOsByAddress(const Hash20& pubKeyHash) const {
  std::vector<UTXO> found;
  if (auto st = scanP2PKH(pubKeyHash, [&](UTXO u) { found.push_back(std::move(u)); }); !st) {
    return Fail(st.error());
  }
  return found;
}

Status UTXOSet::Apply(const Block& block) {
  const Hash hash = block.Header.Hash();
  const auto ids = primitives::ComputeTxIds(block.Txs);
  CoinsDelta delta(*this);
  // Looked up before the block's own changes are staged: an output created and spent in the same
  // block leaves no undo record.
  std::vector<spentUTXO> undo;
  for (const auto& tx : block.Txs) {
    if (tx->IsCoinbase()) continue;
    for (const auto& in : tx->Inputs) {
      if (auto spent = delta.Get(in.PreviousOutput)) undo.push_back({in.PreviousOutput, *spent});
    }
  }
  delta.Connect(block, ids.txids);
  storage::Batch batch = db_->NewBatch();
  batch.Put(storage::keys::Undo(hash), serializeUndoData(undo));
  if (UndoRemovalPending(hash)) batch.Delete(storage::keys::UndoRemoval(hash));
  if (auto st = batch.Write(); !st) return st;
  if (auto st = Commit(std::move(delta), hash); !st) return st;
  return Flush();
}

Status UTXOSet::Revert(const Block& block) {
  const Hash hash = block.Header.Hash();
  auto undo = ReadUndoData(*db_, hash);
  if (!undo) return Fail(undo.error());
  const auto ids = primitives::ComputeTxIds(block.Txs);
  CoinsDelta delta(*this);
  delta.Disconnect(block, ids.txids, *undo);
  if (auto st = db_->Put(storage::keys::UndoRemoval(hash), {}); !st) return st;
  if (auto st = Commit(std::move(delta), block.Header.PreviousHash); !st) return st;
  return Flush();
}

}  // namespace dvnt::chain
