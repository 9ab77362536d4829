#include "mining/cpu_miner.h"

#include <condition_variable>

#include "consensus/pow.h"
#include "crypto/base58.h"
#include "crypto/hash.h"
#include "primitives/script.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/sleep.h"

namespace dvnt::mining {

using util::Logf;

CpuMiner::CpuMiner(chain::Blockchain& chain, mempool::TxPool& pool,
                   const crypto::PrivateKey& coinbaseKey, BlockAnnouncer peers, int64_t threads)
    : CpuMiner(chain, pool, coinbaseKey, std::move(peers), threads, Options{}) {}

CpuMiner::CpuMiner(chain::Blockchain& chain, mempool::TxPool& pool,
                   const crypto::PrivateKey& coinbaseKey, BlockAnnouncer peers, int64_t threads,
                   Options options)
    : bc_(chain),
      pool_(pool),
      coinbaseKey_(coinbaseKey),
      peerSrv_(std::move(peers)),
      threads_(threads < 1 ? 1 : static_cast<int>(std::min<int64_t>(threads, 1 << 16))),
      options_(std::move(options)) {}

CpuMiner::~CpuMiner() {
  Stop();
  Wait();
}

void CpuMiner::Start() {
  if (running_.exchange(true)) return;
  std::lock_guard lock(tasksMu_);
  tasks_.clear();  // joins the tasks of an earlier run
  stopCh_ = std::stop_source();
  totalHashes_.store(0);
  hashRate_.store(0);
  Logf("[miner] starting {} mining thread(s)", threads_);
  for (int i = 0; i < threads_; ++i) {
    tasks_.emplace_back([this, i, stop = stopCh_.get_token()] { mineLoop(i, stop); });
  }
  if (gpu_.load()) gpuLoop();
  tasks_.emplace_back([this, stop = stopCh_.get_token()] { hashrateLoop(stop); });
}

// The stop signal is raised even when a thread has already marked the miner as not running (a
// key that yields no public key), so that the sampler and any other task still end.
void CpuMiner::Stop() {
  running_.store(false);
  std::lock_guard lock(tasksMu_);
  stopCh_.request_stop();
}

void CpuMiner::Wait() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    if (task.joinable()) task.join();
  }
}

Result<std::string> CpuMiner::CoinbaseAddress() const {
  auto pub = crypto::PubKeyFromPrivKey(coinbaseKey_);
  if (!pub) return Fail(pub.error());
  return crypto::PubKeyToAddress(*pub, bc_.params().AddressVersion);
}

void CpuMiner::mineLoop(int index, std::stop_token stop) {
  Logf("[miner] thread {} started", index);
  struct Stopped {
    int index;
    ~Stopped() { Logf("[miner] thread {} stopped", index); }
  } stopped{index};

  auto pub = crypto::PubKeyFromPrivKey(coinbaseKey_);
  if (!pub) {
    Logf("[miner] thread {}: failed to derive public key: {}", index, pub.error().message());
    running_.store(false);
    return;
  }
  const Bytes script = primitives::P2PKHScript(crypto::Hash160(*pub));
  uint64_t extra_nonce = static_cast<uint64_t>(index);

  while (!stop.stop_requested()) {
    auto tmpl = NewBlockTemplate(&bc_, pool_, script, extra_nonce, stop, options_.clock);
    if (!tmpl) {
      if (stop.stop_requested()) return;
      Logf("[miner] thread {}: failed to build block template: {}", index, tmpl.error().message());
      if (util::SleepUnlessStopped(stop, options_.retryDelay)) return;
      continue;
    }

    // The pass ends when a block is found, the tip moves, or the miner stops.
    std::stop_source pass;
    std::stop_callback on_stop(stop, [&pass] { pass.request_stop(); });
    std::jthread watcher(
        [this, &pass, parent = tmpl->Header.PreviousHash] { watchTipChange(pass, parent); });
    uint64_t reported = 0;
    const bool found = consensus::MineBlock(pass.get_token(), tmpl->Header, [&](uint64_t nonce) {
      totalHashes_.fetch_add(static_cast<int64_t>(nonce - reported));
      reported = nonce;
    });
    const uint64_t final_count = found ? tmpl->Header.Nonce + 1 : tmpl->Header.Nonce;
    if (final_count >= reported)
      totalHashes_.fetch_add(static_cast<int64_t>(final_count - reported));
    pass.request_stop();
    watcher.join();

    if (found && !submit(index, *tmpl, stop)) return;
    extra_nonce += static_cast<uint64_t>(threads_);
  }
}

bool CpuMiner::submit(int index, const BlockTemplate& tmpl, std::stop_token stop) {
  primitives::Block block{tmpl.Header, tmpl.Txs};
  const std::string hash = util::ToHex(block.Header.Hash());
  Logf("[miner] thread {} found block height={} hash={} nonce={}", index, tmpl.Height, hash,
       block.Header.Nonce);
  if (auto st = bc_.ProcessBlock(block); !st) {
    Logf("[miner] thread {}: ProcessBlock failed: {}", index, st.error().message());
    return !util::SleepUnlessStopped(stop, options_.retryDelay);
  }
  blocksFound_.fetch_add(1);
  pool_.RemoveBlock(block);
  if (peerSrv_) peerSrv_(block);
  Logf("[miner] block {} accepted at height {}", hash, tmpl.Height);
  return true;
}

void CpuMiner::watchTipChange(std::stop_source& pass, const Hash& parentHash) {
  const std::stop_token ended = pass.get_token();
  while (!util::SleepUnlessStopped(ended, options_.tipPoll)) {
    if (bc_.BestHash() != parentHash) {
      pass.request_stop();
      return;
    }
  }
}

void CpuMiner::hashrateLoop(std::stop_token stop) {
  int64_t previous = 0;
  while (!util::SleepUnlessStopped(stop, options_.sampleInterval)) {
    const int64_t total = totalHashes_.load();
    hashRate_.store(total - previous);
    previous = total;
  }
}

void CpuMiner::gpuLoop() {
  util::Log("[miner] --gpu set but this build has no CUDA support — staying CPU-only");
  util::Log(
      "[miner] GPU search is not available in this build: it would come from GPU kernels built "
      "under src/mining/gpu and a rebuild of dorvante-node configured with -DDVNT_GPU=ON, and no "
      "such build exists yet");
}

}  // namespace dvnt::mining
