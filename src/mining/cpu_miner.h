// The CPU miner: a fixed number of threads, each building its own block template (distinct extra
// nonces, so no two threads ever hash the same merkle root), searching the nonce until it finds a
// block, the chain tip moves or the miner stops, and submitting what it finds to block acceptance
// and then to the peers. A sampler turns the running hash count into hashes per second. With --gpu
// a further task searches on each OpenCL device beside the threads, each device on extra nonces of
// its own, through the same passes; without a usable device it says why and the threads mine on.
//
// Start, Stop, IsRunning, SetGPU and HashRate are safe from any thread. Stop only asks the tasks to
// end; Wait (or the destructor) joins them, and must be called before the chain's store closes,
// since a thread may be inside block acceptance when Stop returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "chain/blockchain.h"
#include "crypto/keys.h"
#include "mempool/tx_pool.h"
#include "mining/block_template.h"
#include "mining/gpu_search.h"
#include "primitives/block.h"
#include "util/error.h"

namespace dvnt::mining {

// What the GPU task searches on: the devices, lines about devices left out, and when there are no
// devices at all, why.
struct GpuDevices {
  std::vector<std::unique_ptr<NonceSearchDevice>> devices;
  std::vector<std::string> skipped;
  std::string unavailable;
};

// The devices FindOpenClDevices finds with its default options; none once stop is requested.
GpuDevices OpenGpuDevices(std::stop_token stop);

class CpuMiner {
 public:
  // Announces an accepted block to the peers; empty when the node has no peer server.
  using BlockAnnouncer = std::function<void(const primitives::Block&)>;

  struct Options {
    std::chrono::milliseconds tipPoll{250};      // how often a search compares the tip
    std::chrono::milliseconds retryDelay{1000};  // pause after a failed template or refused block
    std::chrono::milliseconds sampleInterval{1000};  // the hash-rate sample
    TemplateClock clock;
    // Finds the devices of the --gpu search, returning soon once its stop token is requested (the
    // miner's Wait waits for it); empty: the OpenCL devices of this machine.
    std::function<GpuDevices(std::stop_token)> openGpus;
    // Failed batches in a row after which a device is given up (retryDelay apart); a device whose
    // answer the host refutes is given up at the first.
    int deviceRetries{3};
  };

  // threads below 1 run one thread. chain and pool must outlive the miner.
  CpuMiner(chain::Blockchain& chain, mempool::TxPool& pool, const crypto::PrivateKey& coinbaseKey,
           BlockAnnouncer peers, int64_t threads);
  CpuMiner(chain::Blockchain& chain, mempool::TxPool& pool, const crypto::PrivateKey& coinbaseKey,
           BlockAnnouncer peers, int64_t threads, Options options);
  ~CpuMiner();  // stops and joins
  CpuMiner(const CpuMiner&) = delete;
  CpuMiner& operator=(const CpuMiner&) = delete;

  // Starts the mining threads, the GPU task when asked for, and the sampler, with fresh
  // counters; does nothing while running. Tasks of an earlier run are joined first.
  void Start();
  // Asks every task to end and returns at once; harmless when stopped.
  void Stop();
  // Returns once every task of the last run has ended (after Stop, or once they end on their own).
  void Wait();

  bool IsRunning() const { return running_.load(); }
  // Takes effect at the next Start.
  void SetGPU(bool on) { gpu_.store(on); }
  int Threads() const { return threads_; }
  // Hashes tried during the last full sample, all threads together.
  int64_t HashRate() const { return hashRate_.load(); }
  // Hashes tried since the last Start.
  int64_t TotalHashes() const { return totalHashes_.load(); }
  // Blocks this miner found that the chain accepted, since construction.
  uint64_t BlocksFound() const { return blocksFound_.load(); }
  // The reward address of the miner's key on the chain's network.
  Result<std::string> CoinbaseAddress() const;

 private:
  // A pass's search of one template header: true when a block was found (its nonce left in the
  // header), false when the pass ended or the nonces ran out; counts its own hashes. An error ends
  // the searcher.
  using PassSearch = std::function<Result<bool>(std::stop_token pass, primitives::BlockHeader&)>;

  void mineLoop(int index, std::stop_token stop);
  // One searcher's passes: a template for extra_nonce, its search until a block is found, the tip
  // moves or the miner stops, then submission of what was found; extra_nonce then advances by
  // step. who names the searcher in log lines ("thread 0"). Returns when the miner stops or the
  // search fails.
  void runPasses(const std::string& who, const Bytes& script, uint64_t extra_nonce, uint64_t step,
                 std::stop_token stop, const PassSearch& search);
  // Cancels the pass when the best hash moves away from parentHash; ends with the pass.
  void watchTipChange(std::stop_source& pass, const Hash& parentHash);
  void hashrateLoop(std::stop_token stop);
  // Finds the devices, then runs one search task per device until the miner stops.
  void gpuLoop(std::stop_token stop);
  // Device index of count: extra nonces 2^63 + index + k * count, never one a CPU thread uses. A
  // batch that fails is retried after retryDelay, up to deviceRetries times in a row.
  void deviceLoop(size_t index, size_t count, NonceSearchDevice& device, std::stop_token stop);
  // One found block: submitted, and on success taken out of the pool and announced. False when
  // the miner was stopped while pausing after a refusal.
  bool submit(const std::string& who, const BlockTemplate& tmpl, std::stop_token stop);

  chain::Blockchain& bc_;
  mempool::TxPool& pool_;
  const crypto::PrivateKey coinbaseKey_;
  const BlockAnnouncer peerSrv_;
  const int threads_;
  const Options options_;
  std::atomic<bool> gpu_{false};

  std::atomic<bool> running_{false};
  std::atomic<int64_t> totalHashes_{0};
  std::atomic<int64_t> hashRate_{0};
  std::atomic<uint64_t> blocksFound_{0};

  std::mutex tasksMu_;  // guards the tasks and their stop signal between Start, Stop and Wait
  std::stop_source stopCh_;
  std::vector<std::jthread> tasks_;
};

}  // namespace dvnt::mining
