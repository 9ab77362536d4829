// A chain process for the crash test of the UTXO set's cache: it opens a store with a small
// cache, connects the blocks of a file in order and says where it is as it goes, so that the test
// can kill it at chosen points and start it again on the same store.
//
// Usage: dvnt_coins_crash_child STORE_DIR BLOCKS_FILE CACHE_BYTES [PAUSE_US]
// BLOCKS_FILE holds records of a 4-byte little-endian length and a block's encoding. Each line
// goes to standard output at once:
//   "open"       before the chain opens the store (and brings its UTXO set to the tip)
//   "block I"    before block I (counting from 0) is handed to the chain
//   "write"      before the store is given a batch that writes the UTXO set's cache out, which
//                then waits PAUSE_US microseconds (as on a slow disk), so that a kill aimed at it
//                can land before, during or after it
//   "done HASH"  after the last block, with the tip's hash; the chain then stops
// Exit status: 0 when every block got an answer a run may give, 2 on any other answer (printed as
// "refused I: MESSAGE"), 1 on bad usage or a failure to read the file or open the chain.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "chain/blockchain.h"
#include "chain/params.h"
#include "primitives/block.h"
#include "storage/db.h"
#include "storage/keys.h"
#include "util/hex.h"

namespace {

using namespace dvnt;

void Say(const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool IsUTXOTip(ByteView key) {
  const Bytes tip = storage::keys::UTXOTip();
  return key.size() == tip.size() && std::equal(key.begin(), key.end(), tip.begin());
}

// The store, with a line said before each batch that writes the cache out. Batches are passed
// through in the store's own form.
class MarkingDB final : public storage::DB {
 public:
  MarkingDB(std::unique_ptr<storage::DB> base, std::chrono::microseconds pause)
      : base_(std::move(base)), pause_(pause) {}

  Status Close() override { return base_->Close(); }
  Status Delete(ByteView key) override { return base_->Delete(key); }
  Status ForEachWithPrefix(ByteView prefix, const ScanFn& fn) override {
    return base_->ForEachWithPrefix(prefix, fn);
  }
  Result<Bytes> Get(ByteView key) override { return base_->Get(key); }
  Result<bool> Has(ByteView key) override { return base_->Has(key); }
  Status Put(ByteView key, ByteView value) override { return base_->Put(key, value); }
  Status WriteBatch(const std::vector<storage::batchOp>& ops) override {
    if (writesCache(ops)) announce();
    return base_->WriteBatch(ops);
  }
  Status TakeBatch(std::vector<storage::batchOp>&& ops) override {
    if (writesCache(ops)) announce();
    return base_->TakeBatch(std::move(ops));
  }
  std::unique_ptr<Prepared> Prepare(size_t count, size_t bytes, const FillFn& fill) override {
    bool writes_cache = false;
    auto prepared = base_->Prepare(count, bytes, [&](OpSink& sink) {
      Watch watch(sink, writes_cache);
      fill(watch);
    });
    if (writes_cache) {
      std::lock_guard lock(mu_);
      cacheWrites_.insert(prepared.get());
    }
    return prepared;
  }
  Status WritePrepared(std::unique_ptr<Prepared> batch) override {
    bool writes_cache = false;
    {
      std::lock_guard lock(mu_);
      writes_cache = cacheWrites_.erase(batch.get()) > 0;
    }
    if (writes_cache) announce();
    return base_->WritePrepared(std::move(batch));
  }

 private:
  struct Watch final : OpSink {
    Watch(OpSink& sink, bool& seen) : sink(sink), seen(seen) {}
    void Put(ByteView key, ByteView value) override {
      if (IsUTXOTip(key)) seen = true;
      sink.Put(key, value);
    }
    void Delete(ByteView key) override { sink.Delete(key); }
    OpSink& sink;
    bool& seen;
  };
  static bool writesCache(const std::vector<storage::batchOp>& ops) {
    return std::any_of(ops.begin(), ops.end(), [](const auto& op) { return IsUTXOTip(op.key); });
  }
  void announce() const {
    Say("write");
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  }

  std::unique_ptr<storage::DB> base_;
  const std::chrono::microseconds pause_;
  std::mutex mu_;
  std::unordered_set<const Prepared*> cacheWrites_;
};

// The answers a run may give: a block stored before a kill is there already when the run starts
// again, and side blocks are refused until their branch overtakes.
bool Expected(std::string_view answer) {
  return answer == "ok" || (answer.starts_with("block ") && answer.ends_with(" already exists")) ||
         answer.starts_with("deeper fork stored: ") || answer.starts_with("sibling fork ignored: ");
}

std::optional<std::vector<primitives::Block>> ReadBlocks(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<primitives::Block> blocks;
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return std::nullopt;
    const size_t len = ReadLE<uint32_t>(&data[pos]);
    pos += 4;
    if (data.size() - pos < len) return std::nullopt;
    auto block = primitives::DeserializeBlock(ByteView(data).subspan(pos, len));
    if (!block) return std::nullopt;
    blocks.push_back(std::move(*block));
    pos += len;
  }
  return blocks;
}

int Run(const std::string& dir, const std::string& file, size_t cacheBytes,
        std::chrono::microseconds pause) {
  auto blocks = ReadBlocks(file);
  if (!blocks) {
    Say("cannot read " + file);
    return 1;
  }
  auto opened = storage::OpenStore(dir);
  if (!opened) {
    Say(opened.error().message());
    return 1;
  }
  MarkingDB db(std::move(*opened), pause);
  chain::ChainParams params = chain::TestnetParams();
  Say("open");
  auto chain = chain::Blockchain::NewBlockchain(params, db, cacheBytes);
  if (!chain) {
    Say(chain.error().message());
    return 1;
  }
  for (size_t i = 0; i < blocks->size(); ++i) {
    Say("block " + std::to_string(i));
    auto st = (*chain)->ProcessBlock((*blocks)[i]);
    if (!st && !Expected(st.error().message())) {
      Say("refused " + std::to_string(i) + ": " + st.error().message());
      return 2;
    }
  }
  Say("done " + util::ToHex((*chain)->BestHash()));
  chain->reset();
  (void)db.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    Say("usage: dvnt_coins_crash_child STORE_DIR BLOCKS_FILE CACHE_BYTES [PAUSE_US]");
    return 1;
  }
  const auto pause = std::chrono::microseconds(argc == 5 ? std::strtoll(argv[4], nullptr, 10) : 0);
  return Run(argv[1], argv[2], std::strtoull(argv[3], nullptr, 10), pause);
}
