// A DB that stages writes in memory over a base store and commits them all at once. Block
// acceptance and reorganisation run against an overlay, so that everything they change — block
// records, UTXO entries, undo data, the tip — reaches the store in one atomic batch, or not at all
// when any step fails. Reads see the staged writes first; reads that reach the base are
// remembered, so each key is read from the store at most once per overlay (the base must not be
// changed by anyone else while an overlay is in use: the chain's write lock guarantees that).
//
// Not safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "storage/db.h"
#include "util/thread_pool.h"

namespace dvnt::storage {

class OverlayDB final : public DB {
 public:
  explicit OverlayDB(DB& base) : base_(base) {}

  Status Close() override { return {}; }
  Status Delete(ByteView key) override;
  Status ForEachWithPrefix(ByteView prefix, const ScanFn& fn) override;
  Result<Bytes> Get(ByteView key) override;
  Result<bool> Has(ByteView key) override;
  Status Put(ByteView key, ByteView value) override;
  Status WriteBatch(const std::vector<batchOp>& ops) override;
  Status TakeBatch(std::vector<batchOp>&& ops) override;

  // Builds the base store's batch from every change staged so far, so that a Commit with nothing
  // staged in between only has to write it: the caller can have it built while other work of its
  // own still runs.
  void PrepareCommit();
  // Writes every staged change to the base in one batch, in key order, and clears the overlay.
  // With a pool, the entries the overlay held are freed on one of its threads.
  Status Commit(util::ThreadPool* cleanup = nullptr);
  // Forgets every staged change.
  void Discard() {
    staged_.clear();
    prepared_.reset();
  }
  bool empty() const { return staged_.empty(); }

 private:
  using Entry = std::optional<Bytes>;  // nullopt: deleted (staged) or missing (cached)
  std::map<Bytes, Entry, BytesLess> staged_;
  std::map<Bytes, Entry, BytesLess> cache_;  // base reads
  std::unique_ptr<Prepared> prepared_;       // of staged_ as it stands, if built
  DB& base_;
};

}  // namespace dvnt::storage
