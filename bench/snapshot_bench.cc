// UTXO snapshots of 100,000 outputs: building one from the chain's store and serialising it, and
// decoding one and loading it into a store, each beside the bare RocksDB work underneath it (a
// prefix scan over the same entries, and one write batch of the same keys and values), so that
// the cost of the snapshot code itself shows as the difference. Both stores are reopened after
// they are filled, so that scans read table files as after a node restart.
#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include "bench_blocks.h"
#include "chain/blockchain.h"
#include "chain/params.h"
#include "chain/snapshot.h"
#include "crypto/hash.h"
#include "primitives/script.h"
#include "storage/keys.h"

namespace {

using dvnt::Bytes;
using dvnt::Error;
using dvnt::Hash;
using dvnt::bench::Die;
using dvnt::bench::Must;
using dvnt::bench::TempStore;
using dvnt::chain::Snapshot;
using dvnt::chain::UTXO;

constexpr int kOutputs = 100'000;
constexpr int kOutputsPerTx = 2;

// kOutputs P2PKH outputs of kOutputs / 2 transactions with hash-like txids, in key order.
std::vector<UTXO> MakeOutputs() {
  std::vector<UTXO> outs;
  outs.reserve(kOutputs);
  for (uint32_t t = 0; t < kOutputs / kOutputsPerTx; ++t) {
    Bytes seed;
    dvnt::AppendLE(seed, t);
    const Hash txid = dvnt::crypto::SHA256(seed);
    for (uint32_t k = 0; k < kOutputsPerTx; ++k) {
      dvnt::Hash20 key{};
      std::copy_n(txid.begin() + k, key.size(), key.begin());
      outs.push_back(
          {txid, k, 50'000 + t, dvnt::primitives::P2PKHScript(key), 1 + t % 500, k == 0});
    }
  }
  std::sort(outs.begin(), outs.end(), [](const UTXO& a, const UTXO& b) {
    return std::tie(a.TxID, a.Index) < std::tie(b.TxID, b.Index);
  });
  return outs;
}

// The "u/" keys and values of the outputs, as a load writes them.
struct Entries {
  std::vector<Bytes> keys, values;
  size_t bytes = 0;
};

Entries EntriesOf(const std::vector<UTXO>& outs) {
  Entries e;
  for (const UTXO& u : outs) {
    e.keys.push_back(dvnt::storage::keys::UTXO(u.TxID, u.Index));
    e.values.push_back(u.Serialize());
    e.bytes += e.keys.back().size() + e.values.back().size();
  }
  return e;
}

rocksdb::Slice ToSlice(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A chain whose UTXO set holds the outputs (written straight into "u/", beside its genesis).
class ChainWithOutputs {
 public:
  ChainWithOutputs() {
    dvnt::storage::Batch batch = store_.db().NewBatch();
    for (const UTXO& u : MakeOutputs()) {
      batch.Put(dvnt::storage::keys::UTXO(u.TxID, u.Index), u.Serialize());
    }
    Must(batch.Write(), "write outputs");
    store_.Reopen();
    chain_ = Must(dvnt::chain::Blockchain::NewBlockchain(params_, store_.db()), "open chain");
  }
  const dvnt::chain::Blockchain& chain() const { return *chain_; }

 private:
  dvnt::chain::ChainParams params_ = dvnt::chain::TestnetParams();
  TempStore store_;
  std::unique_ptr<dvnt::chain::Blockchain> chain_;
};

ChainWithOutputs& Chain() {
  static ChainWithOutputs chain;
  return chain;
}

// A plain RocksDB store in a temporary directory of its own, with the node's store settings (a
// 256 MiB block cache and bloom filters), so that only the layers above RocksDB differ.
class BareStore {
 public:
  BareStore() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dvnt-bench-bare-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Die("create temporary directory", Error(pattern));
    dir_ = pattern;
    Open();
  }
  ~BareStore() {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  rocksdb::DB& db() { return *db_; }
  void Reopen() {
    db_.reset();
    Open();
  }

 private:
  void Open() {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = rocksdb::NewLRUCache(256 << 20);
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DB* raw = nullptr;
    rocksdb::Status s = rocksdb::DB::Open(options, dir_.string(), &raw);
    if (!s.ok()) Die("open bare store", Error(s.ToString()));
    db_.reset(raw);
  }
  std::filesystem::path dir_;
  std::unique_ptr<rocksdb::DB> db_;
};

void Write(rocksdb::DB& db, const Entries& e) {
  rocksdb::WriteBatch batch;
  for (size_t i = 0; i < e.keys.size(); ++i) batch.Put(ToSlice(e.keys[i]), ToSlice(e.values[i]));
  rocksdb::Status s = db.Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) Die("bare batch write", Error(s.ToString()));
}

void SetCounters(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * kOutputs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_BuildAndSerialize(benchmark::State& state) {
  const auto& chain = Chain().chain();
  size_t bytes = 0;
  for (auto _ : state) {
    Snapshot snap = Must(chain.BuildSnapshot(), "build snapshot");
    Bytes data = snap.Serialize();
    bytes = data.size();
    benchmark::DoNotOptimize(data.data());
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_BuildAndSerialize)->Unit(benchmark::kMillisecond);

void BM_BarePrefixScan(benchmark::State& state) {
  BareStore store;
  const Entries entries = EntriesOf(MakeOutputs());
  Write(store.db(), entries);
  store.Reopen();
  const rocksdb::Slice prefix("u/");
  for (auto _ : state) {
    size_t seen = 0, bytes = 0;
    std::unique_ptr<rocksdb::Iterator> it(store.db().NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      bytes += it->key().size() + it->value().size();
      ++seen;
    }
    if (seen != kOutputs) state.SkipWithError("scan saw the wrong number of entries");
    benchmark::DoNotOptimize(bytes);
  }
  SetCounters(state, entries.bytes);
}
BENCHMARK(BM_BarePrefixScan)->Unit(benchmark::kMillisecond);

void BM_DeserializeAndLoad(benchmark::State& state) {
  const Bytes data = Snapshot{1, Hash{}, MakeOutputs()}.Serialize();
  TempStore store;
  for (auto _ : state) {
    Snapshot snap = Must(dvnt::chain::DeserializeSnapshot(data), "deserialize snapshot");
    uint64_t loaded = Must(dvnt::chain::LoadSnapshot(store.db(), &snap), "load snapshot");
    benchmark::DoNotOptimize(loaded);
  }
  SetCounters(state, data.size());
}
BENCHMARK(BM_DeserializeAndLoad)->Unit(benchmark::kMillisecond);

void BM_BareBatchWrite(benchmark::State& state) {
  BareStore store;
  const Entries entries = EntriesOf(MakeOutputs());
  for (auto _ : state) Write(store.db(), entries);
  SetCounters(state, entries.bytes);
}
BENCHMARK(BM_BareBatchWrite)->Unit(benchmark::kMillisecond);

}  // namespace
