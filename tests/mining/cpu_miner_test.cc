// The CPU miner on a test chain: every thread mines with its own extra nonces, found blocks are
// connected, taken out of the pool and announced, and the miner starts and stops cleanly.
#include "mining/cpu_miner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "chain/test_chain.h"
#include "common/log_capture.h"
#include "consensus/pow.h"
#include "crypto/base58.h"
#include "mempool/follow_chain.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/sleep.h"

namespace dvnt::mining {
namespace {

using namespace std::chrono_literals;
using primitives::Block;
using testing::Eventually;
using testing::LogCapture;
using testing::TestChain;

CpuMiner::Options FastOptions() {
  CpuMiner::Options o;
  o.tipPoll = 5ms;
  o.retryDelay = 10ms;
  o.sampleInterval = 20ms;
  return o;
}

// The extra nonce a coinbase carries after its height push.
uint64_t ExtraNonce(const primitives::Transaction& coinbase) {
  const Bytes& script = coinbase.Inputs[0].ScriptSig;
  return ReadLE<uint64_t>(script.data() + 1 + script[0]);
}

TEST(CpuMinerTest, ThreadsMineTheirOwnExtraNoncesAndStopCleanly) {
  LogCapture log;
  TestChain tc;
  mempool::TxPool pool;
  Block first = tc.AddBlock();
  tc.AddBlocks(100);
  testing::Coin coin = TestChain::CoinbaseCoin(first);
  auto spend = tc.Spend({coin}, {{coin.output.Value - 1000, tc.minerScript()}});
  ASSERT_TRUE(pool.Add(spend, 1000));
  mempool::FollowChain(tc.chain(), pool);  // as the node wires them

  std::atomic<int> announced{0};
  constexpr int kThreads = 3;
  CpuMiner miner(
      tc.chain(), pool, tc.miner().PrivKey, [&](const Block&) { ++announced; }, kThreads,
      FastOptions());
  miner.Start();
  EXPECT_EQ(miner.HashRate(), 0);
  miner.Start();  // already running: no second set of tasks
  EXPECT_TRUE(miner.IsRunning());
  ASSERT_TRUE(Eventually([&] { return tc.chain().BestHeight() >= 112; }));
  ASSERT_TRUE(Eventually([&] { return miner.HashRate() > 0; }));
  miner.Stop();
  miner.Stop();
  miner.Wait();
  EXPECT_FALSE(miner.IsRunning());

  EXPECT_EQ(log.Count("[miner] starting 3 mining thread(s)"), 1u);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(log.Count(fmt::format("[miner] thread {} started", i)), 1u);
    EXPECT_EQ(log.Count(fmt::format("[miner] thread {} stopped", i)), 1u);
  }
  // Each accepted block was announced, and its coinbase carries an extra nonce of its thread.
  static const std::regex kFound(
      R"(\[miner\] thread (\d+) found block height=(\d+) hash=(\w+) .*)");
  std::map<std::string, int> finder;
  int accepted = 0;
  for (const std::string& line : log.Lines()) {
    std::smatch m;
    if (std::regex_match(line, m, kFound)) finder[m[3]] = std::stoi(m[1]);
    if (line.find("] block ") != std::string::npos &&
        line.find(" accepted at height ") != std::string::npos) {
      ++accepted;
    }
    EXPECT_EQ(line.find("failed to build block template"), std::string::npos) << line;
  }
  EXPECT_EQ(announced.load(), accepted);
  EXPECT_GE(accepted, 11);
  bool spend_mined = false;
  for (uint64_t h = 102; h <= tc.chain().BestHeight(); ++h) {
    Block b = tc.chain().GetBlock(tc.chain().GetBlockHashAtHeight(h).value()).value();
    auto it = finder.find(util::ToHex(b.Header.Hash()));
    ASSERT_NE(it, finder.end()) << h;
    EXPECT_EQ(ExtraNonce(*b.Txs[0]) % kThreads, static_cast<uint64_t>(it->second)) << h;
    for (const auto& tx : b.Txs) spend_mined = spend_mined || tx->TxID() == spend->TxID();
  }
  EXPECT_TRUE(spend_mined);
  EXPECT_FALSE(pool.Has(spend->TxID()));
}

// With a clock that never reaches the tip's time, the threads wait in their templates; a stop ends
// the wait at once. The GPU lines appear once per start, and nothing is mined.
TEST(CpuMinerTest, StopEndsTheWaitForTheClockAndGpuLinesComeOncePerStart) {
  LogCapture log;
  TestChain tc;
  mempool::TxPool pool;
  const int64_t tip_time = tc.chain().BestHeader().Timestamp;
  CpuMiner::Options options = FastOptions();
  options.clock = {[tip_time] { return tip_time - 3 * 3600; }, std::chrono::hours(1)};
  options.openGpus = [](std::stop_token) {
    GpuDevices none;
    none.unavailable = "no OpenCL platform found";
    return none;
  };
  CpuMiner miner(tc.chain(), pool, tc.miner().PrivKey, nullptr, 0, options);
  EXPECT_EQ(miner.Threads(), 1);
  miner.SetGPU(true);
  for (int run = 1; run <= 2; ++run) {
    miner.Start();
    ASSERT_TRUE(Eventually([&] { return log.Count("[miner] thread 0 started") == size_t(run); }));
    miner.Stop();
    miner.Wait();
    EXPECT_EQ(log.Count("[miner] thread 0 stopped"), size_t(run));
    EXPECT_EQ(log.Count("[miner] --gpu set but this build has no CUDA support — staying CPU-only"),
              size_t(run));
    EXPECT_EQ(log.Count("[miner] GPU search unavailable: no OpenCL platform found"), size_t(run));
  }
  EXPECT_EQ(tc.chain().BestHeight(), 0u);
  EXPECT_EQ(miner.TotalHashes(), 0);
  EXPECT_EQ(miner.CoinbaseAddress().value(),
            crypto::PubKeyToAddress(tc.miner().PubKey, tc.params().AddressVersion).value());
}

// A stop while the devices are still being looked for reaches the search for them: Wait does not
// wait for a discovery that has nothing left to do, and the reason it gives is logged.
TEST(CpuMinerTest, AStopReachesDeviceDiscovery) {
  LogCapture log;
  TestChain tc;
  mempool::TxPool pool;
  CpuMiner::Options options = FastOptions();
  std::atomic<bool> saw_stop{false};
  options.openGpus = [&saw_stop](std::stop_token stop) {
    saw_stop = util::SleepUnlessStopped(stop, 60s);
    GpuDevices none;
    none.unavailable = "stopped";
    return none;
  };
  CpuMiner miner(tc.chain(), pool, tc.miner().PrivKey, nullptr, 1, options);
  miner.SetGPU(true);
  miner.Start();
  ASSERT_TRUE(Eventually([&] { return log.Count("[miner] thread 0 started") == 1; }));
  miner.Stop();
  miner.Wait();
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(log.Count("[miner] GPU search unavailable: stopped"), 1u);
}

// A device that searches on the host, one nonce at a time; when lying, it reports the first nonce
// of a batch that does not win instead. Its first `failing` batches fail as a device that ran out
// of resources does.
class HostDevice final : public NonceSearchDevice {
 public:
  HostDevice(std::string name, bool lying, int failing = 0)
      : name_(std::move(name)), lying_(lying), failing_(failing) {}
  const std::string& Name() const override { return name_; }
  uint32_t BatchSize() const override { return 64; }
  Status SetHeader(const primitives::BlockHeader& header) override {
    header_ = header;
    return {};
  }
  Result<std::optional<uint32_t>> SearchBatch(uint64_t first, uint32_t count) override {
    if (failing_ > 0) {
      --failing_;
      return Failf("launch kernel: CL_OUT_OF_RESOURCES (-5)");
    }
    const consensus::PowTarget target(header_.Bits);
    for (uint32_t i = 0; i < count; ++i) {
      primitives::BlockHeader h = header_;
      h.Nonce = first + i;
      if (target.IsMetBy(h.Hash()) != lying_) return i;
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  bool lying_;
  int failing_;
  primitives::BlockHeader header_;
};

CpuMiner::Options WithDevices(std::vector<bool> lying, int failing = 0) {
  CpuMiner::Options options = FastOptions();
  options.openGpus = [lying, failing](std::stop_token) {
    GpuDevices found;
    for (size_t i = 0; i < lying.size(); ++i) {
      found.devices.push_back(
          std::make_unique<HostDevice>(fmt::format("host {}", i), lying[i], failing));
    }
    found.skipped.push_back("broken card: the search kernel failed to build");
    return found;
  };
  return options;
}

// Two devices mine beside the CPU thread through the same passes: their blocks are accepted, each
// device's coinbases carry extra nonces from its own range (2^63 + device + k * devices, which the
// threads never reach), their hashes count, and they stop with the miner.
TEST(CpuMinerTest, DevicesMineOnTheirOwnExtraNonces) {
  LogCapture log;
  TestChain tc;
  mempool::TxPool pool;
  CpuMiner miner(tc.chain(), pool, tc.miner().PrivKey, nullptr, 1, WithDevices({false, false}));
  miner.SetGPU(true);
  miner.Start();
  // Who found each accepted block, by its hash.
  auto accepted_finders = [&] {
    static const std::regex kFound(
        R"(\[miner\] (thread 0|gpu \d \(host \d\)) found block height=\d+ hash=(\w+) .*)");
    static const std::regex kAccepted(R"(\[miner\] block (\w+) accepted at height \d+)");
    std::map<std::string, std::string> found, accepted;
    for (const std::string& line : log.Lines()) {
      std::smatch m;
      if (std::regex_match(line, m, kFound)) found[m[2]] = m[1];
      if (std::regex_match(line, m, kAccepted)) accepted[m[1]] = found.at(m[1]);
    }
    return accepted;
  };
  auto accepted_by = [&](const std::string& who) {
    size_t n = 0;
    for (const auto& [hash, finder] : accepted_finders()) n += finder == who ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(Eventually(
      [&] { return accepted_by("gpu 0 (host 0)") >= 2 && accepted_by("gpu 1 (host 1)") >= 2; }));
  miner.Stop();
  miner.Wait();

  EXPECT_EQ(
      log.Count("[miner] GPU device left out: broken card: the search kernel failed to build"), 1u);
  EXPECT_EQ(log.CountContaining("no CUDA support"), 0u);
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ(log.Count(fmt::format("[miner] gpu {} (host {}) started, 64 nonces per batch", d, d)),
              1u);
    EXPECT_EQ(log.Count(fmt::format("[miner] gpu {} (host {}) stopped", d, d)), 1u);
  }
  const std::map<std::string, std::string> finder = accepted_finders();
  int by_devices = 0;
  for (uint64_t h = 1; h <= tc.chain().BestHeight(); ++h) {
    Block b = tc.chain().GetBlock(tc.chain().GetBlockHashAtHeight(h).value()).value();
    const std::string who = finder.at(util::ToHex(b.Header.Hash()));
    const uint64_t extra = ExtraNonce(*b.Txs[0]);
    if (who == "thread 0") {
      EXPECT_LT(extra, uint64_t{1} << 63) << h;
    } else {
      ++by_devices;
      ASSERT_GE(extra, uint64_t{1} << 63) << h;
      EXPECT_EQ((extra - (uint64_t{1} << 63)) % 2, static_cast<uint64_t>(who[4] - '0')) << h;
    }
  }
  EXPECT_GE(by_devices, 4);
  EXPECT_EQ(static_cast<uint64_t>(finder.size()), tc.chain().BestHeight());
  EXPECT_GT(miner.TotalHashes(), 0);
}

// A device whose winner the host's hash refutes submits nothing: the line says so, that device
// stops, and the CPU thread mines on.
TEST(CpuMinerTest, ADeviceWithWrongHashesIsDroppedAndTheThreadsMineOn) {
  LogCapture log;
  TestChain tc;
  mempool::TxPool pool;
  CpuMiner miner(tc.chain(), pool, tc.miner().PrivKey, nullptr, 1, WithDevices({true}));
  miner.SetGPU(true);
  miner.Start();
  ASSERT_TRUE(Eventually([&] { return log.Count("[miner] gpu 0 (host 0) stopped") == 1; }));
  const uint64_t height = tc.chain().BestHeight();
  ASSERT_TRUE(Eventually([&] { return tc.chain().BestHeight() >= height + 3; }));
  miner.Stop();
  miner.Wait();
  EXPECT_EQ(log.CountContaining("[miner] gpu 0 (host 0) found block"), 0u);
  EXPECT_EQ(log.CountContaining("[miner] gpu 0 (host 0): search failed, no longer mining: "
                                "device reported nonce "),
            1u);
  EXPECT_EQ(log.CountContaining("retrying"), 0u);
}

// Batches that fail (a device out of resources for a while) are retried a few times in a row: a
// device that recovers within them mines on, one that does not is given up while the CPU thread
// mines on.
TEST(CpuMinerTest, AFailingDeviceIsRetriedBeforeItIsGivenUp) {
  struct Case {
    int failing;
    bool givenUp;
  };
  for (const Case c : {Case{3, false}, Case{4, true}}) {
    SCOPED_TRACE(c.failing);
    LogCapture log;
    TestChain tc;
    mempool::TxPool pool;
    CpuMiner miner(tc.chain(), pool, tc.miner().PrivKey, nullptr, 1,
                   WithDevices({false}, c.failing));
    miner.SetGPU(true);
    miner.Start();
    if (c.givenUp) {
      ASSERT_TRUE(Eventually([&] { return log.Count("[miner] gpu 0 (host 0) stopped") == 1; }));
      const uint64_t height = tc.chain().BestHeight();
      ASSERT_TRUE(Eventually([&] { return tc.chain().BestHeight() >= height + 2; }));
    } else {
      ASSERT_TRUE(Eventually(
          [&] { return log.CountContaining("[miner] gpu 0 (host 0) found block") >= 1; }));
    }
    miner.Stop();
    miner.Wait();
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(log.CountContaining(fmt::format("[miner] gpu 0 (host 0): device error, retrying "
                                                "({} of 3): search nonces from ",
                                                n)),
                1u);
    }
    EXPECT_EQ(log.CountContaining("[miner] gpu 0 (host 0): search failed, no longer mining: "
                                  "search nonces from "),
              c.givenUp ? 1u : 0u);
  }
}

}  // namespace
}  // namespace dvnt::mining
