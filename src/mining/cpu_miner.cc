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

namespace {

// The device searches' extra nonces start here: the CPU threads count up from 0 by the thread
// count and would need 2^63 / threads passes to get here.
constexpr uint64_t kDeviceExtraNonceBase = uint64_t{1} << 63;

}  // namespace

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
  if (gpu_.load()) {
    tasks_.emplace_back([this, stop = stopCh_.get_token()] { gpuLoop(stop); });
  }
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
  runPasses(fmt::format("thread {}", index), script, static_cast<uint64_t>(index),
            static_cast<uint64_t>(threads_), stop,
            [this](std::stop_token pass, primitives::BlockHeader& header) -> Result<bool> {
              uint64_t reported = 0;
              const bool found = consensus::MineBlock(pass, header, [&](uint64_t nonce) {
                totalHashes_.fetch_add(static_cast<int64_t>(nonce - reported));
                reported = nonce;
              });
              const uint64_t final_count = found ? header.Nonce + 1 : header.Nonce;
              if (final_count >= reported)
                totalHashes_.fetch_add(static_cast<int64_t>(final_count - reported));
              return found;
            });
}

void CpuMiner::runPasses(const std::string& who, const Bytes& script, uint64_t extra_nonce,
                         uint64_t step, std::stop_token stop, const PassSearch& search) {
  while (!stop.stop_requested()) {
    auto tmpl = NewBlockTemplate(&bc_, pool_, script, extra_nonce, stop, options_.clock);
    if (!tmpl) {
      if (stop.stop_requested()) return;
      Logf("[miner] {}: failed to build block template: {}", who, tmpl.error().message());
      if (util::SleepUnlessStopped(stop, options_.retryDelay)) return;
      continue;
    }

    // The pass ends when a block is found, the tip moves, or the miner stops.
    std::stop_source pass;
    std::stop_callback on_stop(stop, [&pass] { pass.request_stop(); });
    std::jthread watcher(
        [this, &pass, parent = tmpl->Header.PreviousHash] { watchTipChange(pass, parent); });
    const Result<bool> found = search(pass.get_token(), tmpl->Header);
    pass.request_stop();
    watcher.join();

    if (!found) {
      Logf("[miner] {}: search failed, no longer mining: {}", who, found.error().message());
      return;
    }
    if (*found && !submit(who, *tmpl, stop)) return;
    extra_nonce += step;
  }
}

bool CpuMiner::submit(const std::string& who, const BlockTemplate& tmpl, std::stop_token stop) {
  primitives::Block block{tmpl.Header, tmpl.Txs};
  const std::string hash = util::ToHex(block.Header.Hash());
  Logf("[miner] {} found block height={} hash={} nonce={}", who, tmpl.Height, hash,
       block.Header.Nonce);
  if (auto st = bc_.ProcessBlock(block); !st) {
    Logf("[miner] {}: ProcessBlock failed: {}", who, st.error().message());
    return !util::SleepUnlessStopped(stop, options_.retryDelay);
  }
  blocksFound_.fetch_add(1);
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

// Device discovery runs here, off the thread that called Start: building a kernel can take
// seconds, and a driver that stalls then holds up the device search only, never the CPU threads.
// Discovery looks at the stop signal between its steps, so a stop during it is not held up by
// kernel builds and calibration still to come; a call that hangs inside a driver is another
// matter: nothing in this process can end it, and Wait waits for it.
void CpuMiner::gpuLoop(std::stop_token stop) {
  GpuDevices found = options_.openGpus ? options_.openGpus(stop) : OpenGpuDevices(stop);
  if (found.devices.empty()) {
    util::Log("[miner] --gpu set but this build has no CUDA support — staying CPU-only");
    Logf("[miner] GPU search unavailable: {}", found.unavailable);
    return;
  }
  if (stop.stop_requested()) return;
  for (const std::string& line : found.skipped) Logf("[miner] GPU device left out: {}", line);
  const size_t count = found.devices.size();
  std::vector<std::jthread> others;
  for (size_t i = 1; i < count; ++i) {
    others.emplace_back(
        [this, i, count, &found, stop] { deviceLoop(i, count, *found.devices[i], stop); });
  }
  deviceLoop(0, count, *found.devices[0], stop);
  for (auto& other : others) other.join();
}

void CpuMiner::deviceLoop(size_t index, size_t count, NonceSearchDevice& device,
                          std::stop_token stop) {
  const std::string who = fmt::format("gpu {} ({})", index, device.Name());
  auto pub = crypto::PubKeyFromPrivKey(coinbaseKey_);
  if (!pub) {
    Logf("[miner] {}: failed to derive public key: {}", who, pub.error().message());
    return;
  }
  Logf("[miner] {} started, {} nonces per batch", who, device.BatchSize());
  const Bytes script = primitives::P2PKHScript(crypto::Hash160(*pub));
  // Failed batches since the last one that was hashed: a device that runs out of resources now
  // and then recovers, one that keeps failing is given up.
  int failures = 0;
  runPasses(who, script, kDeviceExtraNonceBase + index, count, stop,
            [&](std::stop_token pass, primitives::BlockHeader& header) -> Result<bool> {
              uint64_t first = 0;
              for (;;) {
                auto found = MineBlockOnDevice(
                    device, pass, header,
                    [&](uint64_t hashed) {
                      failures = 0;
                      totalHashes_.fetch_add(static_cast<int64_t>(hashed));
                    },
                    first);
                if (found || Is(found.error(), ErrWrongDeviceAnswer) ||
                    failures >= options_.deviceRetries) {
                  return found;
                }
                ++failures;
                Logf("[miner] {}: device error, retrying ({} of {}): {}", who, failures,
                     options_.deviceRetries, found.error().message());
                if (util::SleepUnlessStopped(pass, options_.retryDelay)) return false;
                first = header.Nonce;  // the batch that failed
              }
            });
  Logf("[miner] {} stopped", who);
}

GpuDevices OpenGpuDevices(std::stop_token stop) {
  OpenClDevices cl = FindOpenClDevices({}, stop);
  GpuDevices out;
  for (auto& device : cl.devices) out.devices.push_back(std::move(device));
  out.skipped = std::move(cl.skipped);
  out.unavailable = std::move(cl.unavailable);
  return out;
}

}  // namespace dvnt::mining
