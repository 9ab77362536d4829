// The one DB implementation, over RocksDB. Commits are not forced to disk before they return: a
// crash may lose the latest commits, never part of one.
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <memory>

#include "storage/db.h"
#include "util/hex.h"

namespace dvnt::storage {

const Error ErrKeyNotFound("key not found");

namespace {

// Swallows the store's own diagnostics, so it writes no log files into the data directory.
class SilentLogger : public rocksdb::Logger {
 public:
  SilentLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::HEADER_LEVEL) {}
  void Logv(const char*, va_list) override {}
  void Logv(const rocksdb::InfoLogLevel, const char*, va_list) override {}
};

rocksdb::Slice ToSlice(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

ByteView ToView(const rocksdb::Slice& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error FromStatus(const rocksdb::Status& s) { return Error(s.ToString()); }

// A batch in RocksDB's own form; the first failing operation's status is kept for the write.
struct NativeBatch final : DB::Prepared, DB::OpSink {
  explicit NativeBatch(size_t reserve) : batch(reserve) {}
  rocksdb::WriteBatch batch;
  rocksdb::Status status;
  void Put(ByteView key, ByteView value) override {
    if (status.ok()) status = batch.Put(ToSlice(key), ToSlice(value));
  }
  void Delete(ByteView key) override {
    if (status.ok()) status = batch.Delete(ToSlice(key));
  }
};

class RocksDB final : public DB {
  static constexpr size_t kBatchHeaderBytes = 12;  // sequence number and count
  static constexpr size_t kOpOverheadBytes = 11;   // tag and two 5-byte varint lengths at most

 public:
  explicit RocksDB(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}
  ~RocksDB() override { (void)Close(); }

  Status Close() override {
    if (!db_) return {};
    rocksdb::Status s = db_->Close();
    db_.reset();
    if (!s.ok()) return Fail(FromStatus(s));
    return {};
  }

  Status Delete(ByteView key) override {
    if (!db_) return Fail(ErrClosed());
    return Check(db_->Delete(rocksdb::WriteOptions(), ToSlice(key)));
  }

  Status ForEachWithPrefix(ByteView prefix, const ScanFn& fn) override {
    if (!db_) return Fail(ErrClosed());
    const rocksdb::Snapshot* snapshot = db_->GetSnapshot();
    rocksdb::ReadOptions options;
    options.snapshot = snapshot;
    Status result;
    {
      std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(options));
      rocksdb::Slice p = ToSlice(prefix);
      // An iterator that fails is no longer valid, so the failing key is the one after the last
      // key handed out (or the prefix itself, before the first).
      Bytes last(prefix.begin(), prefix.end());
      for (it->Seek(p); it->Valid() && it->key().starts_with(p); it->Next()) {
        ByteView key = ToView(it->key());
        last.assign(key.begin(), key.end());
        if (auto st = fn(key, ToView(it->value())); !st) {
          result = st;
          break;
        }
      }
      if (result && !it->status().ok()) {
        result = Fail(
            Error::Wrapf(FromStatus(it->status()), "copy value for key {}", util::ToHex(last)));
      }
    }
    db_->ReleaseSnapshot(snapshot);
    return result;
  }

  Result<Bytes> Get(ByteView key) override {
    if (!db_) return Fail(ErrClosed());
    rocksdb::PinnableSlice value;  // read in place: one copy, into the result
    rocksdb::Status s =
        db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), ToSlice(key), &value);
    if (s.IsNotFound()) return Fail(ErrKeyNotFound);
    if (!s.ok()) return Fail(FromStatus(s));
    ByteView v = ToView(value);
    return Bytes(v.begin(), v.end());
  }

  Result<bool> Has(ByteView key) override {
    if (!db_) return Fail(ErrClosed());
    rocksdb::PinnableSlice value;
    rocksdb::Status s =
        db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), ToSlice(key), &value);
    if (s.IsNotFound()) return false;
    if (!s.ok()) return Fail(FromStatus(s));
    return true;
  }

  Status Put(ByteView key, ByteView value) override {
    if (!db_) return Fail(ErrClosed());
    return Check(db_->Put(rocksdb::WriteOptions(), ToSlice(key), ToSlice(value)));
  }

  Status WriteBatch(const std::vector<batchOp>& ops) override {
    size_t bytes = 0;
    for (const batchOp& op : ops) bytes += op.key.size() + op.value.size();
    return WriteFrom(ops.size(), bytes, [&](OpSink& sink) {
      for (const batchOp& op : ops) {
        if (op.del) {
          sink.Delete(op.key);
        } else {
          sink.Put(op.key, op.value);
        }
      }
    });
  }

  std::unique_ptr<Prepared> Prepare(size_t count, size_t bytes, const FillFn& fill) override {
    // Sized once: the batch's own record of each operation is a tag and two lengths besides the
    // key and value.
    auto sink = std::make_unique<NativeBatch>(kBatchHeaderBytes + bytes + count * kOpOverheadBytes);
    fill(*sink);
    return sink;
  }

  Status WritePrepared(std::unique_ptr<Prepared> prepared) override {
    if (!db_) return Fail(ErrClosed());
    auto* native = dynamic_cast<NativeBatch*>(prepared.get());
    if (native == nullptr) return DB::WritePrepared(std::move(prepared));
    // A failed Put or Delete: nothing has been applied yet.
    if (!native->status.ok()) return Fail(FromStatus(native->status));
    return Check(db_->Write(rocksdb::WriteOptions(), &native->batch));
  }

 private:
  // What every operation on a closed store answers, instead of touching it.
  static Error ErrClosed() { return Error("store is closed"); }
  static Status Check(const rocksdb::Status& s) {
    if (!s.ok()) return Fail(FromStatus(s));
    return {};
  }

  std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace

Result<std::unique_ptr<DB>> OpenStore(const std::string& dir) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log = std::make_shared<SilentLogger>();
  // The store's share of the process's descriptors is bounded, so that peers and RPC clients
  // cannot be starved of them (nor the store by them).
  options.max_open_files = kStoreMaxOpenFiles;
  // Point lookups of outputs dominate: a block cache that holds a useful part of the UTXO set,
  // and bloom filters so that lookups of missing keys rarely touch a data block.
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = rocksdb::NewLRUCache(256 << 20);
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  // And a bloom filter over the memtable's keys: a new block's outputs are looked up to make sure
  // none exists already, and those lookups of missing keys then skip the memtable's search.
  options.memtable_prefix_bloom_size_ratio = 0.02;
  options.memtable_whole_key_filtering = true;
  // A block's batch is written in key order, so each key family ("u/", "tx/", "ai/", ...) goes
  // into the memtable as one ascending run: remembering where the family's last insert landed
  // spares most of the skip-list search for the next. Reads and files are not affected.
  options.memtable_insert_with_hint_prefix_extractor.reset(rocksdb::NewCappedPrefixTransform(2));
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, dir, &raw);
  if (!s.ok()) return Fail(Error::Wrapf(FromStatus(s), "open store {}", dir));
  return std::unique_ptr<DB>(std::make_unique<RocksDB>(std::unique_ptr<rocksdb::DB>(raw)));
}

}  // namespace dvnt::storage
