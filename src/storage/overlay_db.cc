/*
 * Writes collect in staged_ and reads look there first, then in cache_, then in the base, whose
 * answer is kept in cache_. Each write drops prepared_, which must match staged_ exactly. Commit
 * builds that batch if none is ready, writes it to the base and empties both maps.
 */
#include "storage/overlay_db.h"

namespace dvnt::storage {
namespace {

bool StartsWith(const Bytes& key, ByteView prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

Status OverlayDB::Delete(ByteView key) {
  // A batch built earlier lacks this change; if it were kept, Commit would write it and then clear
  // the change away.
  prepared_.reset();
  // The deletion is stored, not just erased from the map: it hides the base's value from reads and
  // tells Commit to delete the key there.
  staged_.insert_or_assign(Bytes(key.begin(), key.end()), std::nullopt);
  return {};
}

Status OverlayDB::Put(ByteView key, ByteView value) {
  prepared_.reset();
  staged_.insert_or_assign(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
  return {};
}

Status OverlayDB::WriteBatch(const std::vector<batchOp>& ops) {
  prepared_.reset();
  for (const batchOp& op : ops) {
    if (op.del) {
      staged_.insert_or_assign(op.key, std::nullopt);
    } else {
      staged_.insert_or_assign(op.key, op.value);
    }
  }
  return {};
}

Status OverlayDB::TakeBatch(std::vector<batchOp>&& ops) {
  prepared_.reset();
  for (batchOp& op : ops) {
    if (op.del) {
      staged_.insert_or_assign(std::move(op.key), std::nullopt);
    } else {
      staged_.insert_or_assign(std::move(op.key), std::move(op.value));
    }
  }
  return {};
}

Result<Bytes> OverlayDB::Get(ByteView key) {
  if (auto it = staged_.find(key); it != staged_.end()) {
    if (!it->second) return Fail(ErrKeyNotFound);
    return *it->second;
  }
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (!it->second) return Fail(ErrKeyNotFound);
    return *it->second;
  }
  auto value = base_.Get(key);
  if (!value) {
    if (!Is(value.error(), ErrKeyNotFound)) return value;  // not remembered: may be transient
    // A miss is remembered as well, so asking again for an absent key does not reach the base.
    cache_.emplace(Bytes(key.begin(), key.end()), std::nullopt);
    return value;
  }
  cache_.emplace(Bytes(key.begin(), key.end()), *value);
  return value;
}

Result<bool> OverlayDB::Has(ByteView key) {
  // Going through Get leaves the value in cache_ for a later read.
  auto value = Get(key);
  if (value) return true;
  if (Is(value.error(), ErrKeyNotFound)) return false;
  return Fail(value.error());
}

// With a/1 and a/2 in the base, a/1 staged as deleted and a/3 staged as written, fn sees a/2 and
// a/3. It runs on a copy after the base scan has ended, so an error there stops only the second
// loop.
Status OverlayDB::ForEachWithPrefix(ByteView prefix, const ScanFn& fn) {
  // Merge the base's entries with the staged ones; staged entries win.
  std::map<Bytes, Bytes> merged;
  auto st = base_.ForEachWithPrefix(prefix, [&](ByteView k, ByteView v) -> Status {
    merged.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return {};
  });
  if (!st) return st;
  // Keys sharing a prefix are adjacent in the map, so the first one that differs ends the loop.
  for (auto it = staged_.lower_bound(prefix); it != staged_.end() && StartsWith(it->first, prefix);
       ++it) {
    if (it->second) {
      merged.insert_or_assign(it->first, *it->second);
    } else {
      merged.erase(it->first);
    }
  }
  for (const auto& [k, v] : merged) {
    if (auto r = fn(k, v); !r) return r;
  }
  return {};
}

void OverlayDB::PrepareCommit() {
  // The staged map is in key order, which is also the store's: its in-memory table inserts a run
  // of ascending keys faster than the same keys in any other order.
  size_t bytes = 0;
  for (const auto& [key, value] : staged_) bytes += key.size() + (value ? value->size() : 0);
  prepared_ = base_.Prepare(staged_.size(), bytes, [this](OpSink& sink) {
    for (const auto& [key, value] : staged_) {
      if (value) {
        sink.Put(key, *value);
      } else {
        sink.Delete(key);
      }
    }
  });
}

Status OverlayDB::Commit(util::ThreadPool* cleanup) {
  if (!prepared_) PrepareCommit();
  // On failure staged_ is untouched, but the batch has been given away, so another Commit builds
  // it again.
  if (auto st = base_.WritePrepared(std::move(prepared_)); !st) return st;
  if (cleanup != nullptr) {
    // Thousands of entries for a block: freeing them need not hold up the caller.
    cleanup->Submit([staged = std::move(staged_), cache = std::move(cache_)] {});
  }
  staged_.clear();
  // The cached reads predate the commit: a key remembered as missing and then written would look
  // missing again once staged_ is empty.
  cache_.clear();
  return {};
}

}  // namespace dvnt::storage
