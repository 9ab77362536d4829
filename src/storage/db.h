// The chain's persistent store behind two small interfaces. DB is the handle: single-key reads and
// writes, ordered prefix scans inside one snapshot, and batches. A Batch queues writes and applies
// them in queue order, all or nothing. The chain package owns every key (see keys.h).
//
// A DB is safe for concurrent use; a Batch is used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::storage {

// Returned by Get for a key that is not stored; test with Is(err, ErrKeyNotFound), which also
// matches through any wrapping.
extern const Error ErrKeyNotFound;

// One queued batch operation.
struct batchOp {
  Bytes key;
  Bytes value;
  bool del = false;
};

class Batch;

class DB {
 public:
  virtual ~DB() = default;

  // Closes the store; no other operation may be called afterwards.
  virtual Status Close() = 0;
  // Removes the key in its own write; a missing key is not an error.
  virtual Status Delete(ByteView key) = 0;
  // Calls fn for every key that begins with prefix, in ascending byte order, inside one read
  // snapshot. The views are valid only during the call; fn copies what it keeps. An error from fn
  // stops the scan and is returned unchanged.
  using ScanFn = std::function<Status(ByteView key, ByteView value)>;
  virtual Status ForEachWithPrefix(ByteView prefix, const ScanFn& fn) = 0;
  // A copy of the value; ErrKeyNotFound when the key is missing.
  virtual Result<Bytes> Get(ByteView key) = 0;
  // False with no error for a missing key.
  virtual Result<bool> Has(ByteView key) = 0;
  // Stores the value in its own write, replacing any earlier value.
  virtual Status Put(ByteView key, ByteView value) = 0;
  // Applies the operations in order inside one atomic write: all take effect or none does.
  virtual Status WriteBatch(const std::vector<batchOp>& ops) = 0;
  // The same for operations the store may take over instead of copying.
  virtual Status TakeBatch(std::vector<batchOp>&& ops) { return WriteBatch(ops); }

  // Receives the operations of a batch that is produced on the fly.
  class OpSink {
   public:
    virtual void Put(ByteView key, ByteView value) = 0;
    virtual void Delete(ByteView key) = 0;

   protected:
    ~OpSink() = default;
  };
  using FillFn = std::function<void(OpSink& sink)>;
  // A batch in the store's own form, built ahead of its write.
  class Prepared {
   public:
    virtual ~Prepared() = default;
  };
  // Builds a batch from the operations that fill hands to its sink, in order; count and bytes
  // (the number of operations and the bytes of their keys and values) are a size hint. A store
  // that builds its own form here saves an intermediate copy of every key and value, and the
  // caller can build it while other work of its own still runs. By default the operations are
  // collected as a list for WriteBatch.
  virtual std::unique_ptr<Prepared> Prepare(size_t count, size_t bytes, const FillFn& fill);
  // Writes a batch from this store's Prepare, atomically like WriteBatch.
  virtual Status WritePrepared(std::unique_ptr<Prepared> batch);
  // Prepare, then WritePrepared.
  Status WriteFrom(size_t count, size_t bytes, const FillFn& fill) {
    return WritePrepared(Prepare(count, bytes, fill));
  }

  // A new, empty batch that writes to this store.
  Batch NewBatch();
};

class Batch {
 public:
  explicit Batch(DB* db) : db_(db) { ops_.reserve(16); }

  // Queue a write or a deletion; key and value are copied at once.
  void Put(ByteView key, ByteView value) {
    ops_.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()), false});
  }
  void Delete(ByteView key) { ops_.push_back({Bytes(key.begin(), key.end()), {}, true}); }

  // Applies every queued operation in queue order, atomically. The batch keeps its operations.
  Status Write() { return db_->WriteBatch(ops_); }
  // The same, handing the operations over to the store: the batch is empty afterwards.
  Status WriteAndClear() {
    Status st = db_->TakeBatch(std::move(ops_));
    ops_.clear();
    return st;
  }

  const std::vector<batchOp>& ops() const { return ops_; }
  size_t size() const { return ops_.size(); }

 private:
  DB* db_;
  std::vector<batchOp> ops_;
};

inline Batch DB::NewBatch() { return Batch(this); }

// Opens, creating it if needed, the RocksDB store in dir, with the store's own diagnostic logging
// off. Failure names the directory and wraps the store's error.
Result<std::unique_ptr<DB>> OpenStore(const std::string& dir);

// The most table files the store keeps open at once.
inline constexpr int kStoreMaxOpenFiles = 1024;

}  // namespace dvnt::storage
