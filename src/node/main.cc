// dorvante-node: turns the command line into a running node, waits for a signal or a stop
// request, then shuts the services down in order. Exit status: 0 after an ordered shutdown,
// 1 on a fatal start-up error, 2 on a command-line error.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "chain/blockchain.h"
#include "chain/params.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/flags.h"
#include "crypto/base58.h"
#include "crypto/keys.h"
#include "mempool/follow_chain.h"
#include "mempool/orphan_pool.h"
#include "mempool/tx_pool.h"
#include "metrics/node_metrics.h"
#include "metrics/server.h"
#include "metrics/status.h"
#include "mining/cpu_miner.h"
#include "mining/heartbeat.h"
#include "mining/payout_sweeper.h"
#include "network/peer_server.h"
#include "node/miner_key.h"
#include "node/stop_signal.h"
#include "rpc/server.h"
#include "storage/db.h"
#include "util/duration.h"
#include "util/fd_limit.h"
#include "util/fs.h"
#include "util/hex.h"
#include "util/host_port.h"
#include "util/log.h"
#include "util/path.h"

namespace {

using dvnt::util::Log;
using dvnt::util::Logf;

constexpr const char* kVersion = "0.2.0";
constexpr int kOrphanCapacity = 100;
constexpr int64_t kBytesPerMegabyte = 1'000'000;
// --dbcache beyond this (a mebibyte short of a pebibyte) is taken as this: the product in bytes
// must not overflow.
constexpr int64_t kMaxDBCacheMegabytes = int64_t{1} << 30;
// How often the timer asks the chain whether the UTXO cache has held changes for an hour.
constexpr std::chrono::minutes kCoinsFlushCheck{1};
constexpr std::chrono::seconds kHeartbeatInterval{15};
constexpr std::chrono::seconds kHeartbeatTimeout{10};
constexpr int64_t kPayoutFeeAtoms = 1000;
constexpr std::chrono::seconds kPayoutInterval{30};
// Descriptors kept for everything but peers: the store's table files, RPC and metrics
// connections, and the process's own (logs, the data directory, name resolution).
constexpr uint64_t kReservedDescriptors = dvnt::storage::kStoreMaxOpenFiles +
                                          dvnt::rpc::ServerOptions{}.maxConnections +
                                          dvnt::metrics::ServerOptions{}.maxConnections + 64;

// Peers may hold no more descriptors than the process may open beside the reserved ones.
int64_t PeerLimitForDescriptors(int64_t wanted) {
  auto limit = dvnt::util::RaiseOpenFileLimit();
  if (!limit) {
    Logf("Open-file limit unknown ({}); keeping --max-peers {}", limit.error().message(), wanted);
    return wanted;
  }
  const uint64_t room = *limit > kReservedDescriptors ? *limit - kReservedDescriptors : 0;
  if (static_cast<uint64_t>(wanted) <= room) return wanted;
  const int64_t lowered = static_cast<int64_t>(std::max<uint64_t>(room, 1));
  Logf("Open-file limit {} leaves room for {} peer(s): --max-peers lowered from {}", *limit,
       lowered, wanted);
  return lowered;
}

// Ends the process at once: nothing started is stopped, and the store's atomic commits keep it
// consistent without a close.
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
  std::fflush(nullptr);
  std::_Exit(1);
}

void PrintBanner(const dvnt::config::Config& cfg, const dvnt::chain::ChainParams& params) {
  std::string banner = "\n";
  banner += fmt::format("  Dorvanted v{}\n", kVersion);
  banner += fmt::format("  Network:      {}\n", params.Name);
  banner += fmt::format("  Data dir:     {}\n", cfg.DataDir);
  banner += fmt::format("  P2P:          {}\n", cfg.P2PAddr);
  banner += fmt::format("  RPC:          {}\n", cfg.RPCAddr);
  if (cfg.Mine) {
    banner += fmt::format("  Mine threads: {}\n", cfg.MineThreads);
    if (cfg.GPU) banner += "  GPU mining:   enabled\n";
  }
  banner += "\n";
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "dorvante-node";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto loaded = dvnt::config::LoadConfig(args);
  if (!loaded) {
    const dvnt::Error& err = loaded.error();
    if (err.Is(dvnt::config::ErrHelp)) {
      std::fputs(dvnt::config::Usage(program).c_str(), stdout);
      return 0;
    }
    if (err.Is(dvnt::config::ErrBadCommandLine)) {
      std::fprintf(stderr, "%s\n%s", err.message().c_str(), dvnt::config::Usage(program).c_str());
      return 2;
    }
    if (err.Is(dvnt::config::ErrBadConfigFile)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 2;
    }
    Fatal("Failed to load config: {}", err.message());
  }
  const dvnt::config::Config cfg = std::move(*loaded);
  // The network name was validated by LoadConfig.
  dvnt::chain::ChainParams params = *dvnt::chain::ParamsForNetwork(cfg.Network);

  PrintBanner(cfg, params);
  if (!cfg.ConfFile.empty()) Logf("Settings read from {}", cfg.ConfFile);
  for (const std::string& warning : cfg.Warnings) Log(warning);

  const std::string store_dir = dvnt::util::JoinPath({cfg.DataDir, "chaindata"});
  if (auto st = dvnt::util::MakeDirs(store_dir, 0755); !st) {
    Fatal("Create data dir {}: {}", store_dir, st.error().message());
  }
  auto opened = dvnt::storage::OpenStore(store_dir);
  if (!opened) Fatal("Open database at {}: {}", store_dir, opened.error().message());
  std::unique_ptr<dvnt::storage::DB> db = std::move(*opened);
  Logf("Database opened at {}", store_dir);

  const size_t coins_cache =
      cfg.DBCache > 0
          ? static_cast<size_t>(std::min(cfg.DBCache, kMaxDBCacheMegabytes) * kBytesPerMegabyte)
          : 0;
  auto opened_chain = dvnt::chain::Blockchain::NewBlockchain(params, *db, coins_cache);
  if (!opened_chain) Fatal("Initialize blockchain: {}", opened_chain.error().message());
  std::unique_ptr<dvnt::chain::Blockchain> chain = std::move(*opened_chain);
  Logf("Blockchain initialized: height={} tip={}", chain->BestHeight(),
       dvnt::util::ToHex(chain->BestHash()));

  // Changes to the UTXO set that have waited an hour are written out even when no block comes.
  std::jthread coins_flusher([&chain](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!wake.wait_for(lock, stop, kCoinsFlushCheck, [] { return false; }) &&
           !stop.stop_requested()) {
      if (auto st = chain->FlushIfDue(); !st) Logf("[chain] {}", st.error().message());
    }
  });

  // --max-mempool bounds the memory the pooled transactions take; a value below 1 keeps the
  // default.
  dvnt::mempool::TxPool pool(cfg.MaxMempool > 0
                                 ? static_cast<uint64_t>(cfg.MaxMempool) * kBytesPerMegabyte
                                 : dvnt::mempool::TxPool::kDefaultMaxBytes);
  dvnt::mempool::OrphanPool orphans(kOrphanCapacity);

  dvnt::network::PeerServerOptions p2p_options;
  if (cfg.MaxPeers > 0) p2p_options.maxPeers = cfg.MaxPeers;
  p2p_options.maxPeers = PeerLimitForDescriptors(p2p_options.maxPeers);
  p2p_options.banTime = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.BanTime);
  p2p_options.compactBlocks = cfg.CompactBlocks;
  p2p_options.shortTxIds = cfg.ShortTxIds;
  dvnt::network::PeerServer p2p(*chain, pool, orphans, params, p2p_options);

  // The metrics watch block acceptance from before the first block can arrive.
  dvnt::metrics::Sources metric_sources;
  metric_sources.chain = chain.get();
  metric_sources.pool = &pool;
  metric_sources.orphans = &orphans;
  metric_sources.peers = &p2p;
  metric_sources.network = params.Name;
  metric_sources.version = kVersion;
  metric_sources.storeDir = store_dir;
  dvnt::metrics::NodeMetrics node_metrics(metric_sources, dvnt::rpc::MethodNames());
  dvnt::metrics::StatusDocument status_doc(node_metrics);
  chain->SetBlockObserver([&node_metrics](const dvnt::primitives::Block&, bool connected,
                                          std::chrono::steady_clock::duration took) {
    node_metrics.OnBlock(connected, took);
  });
  // Transactions confirmed by every block that connects (those a reorganisation brings in among
  // them) leave the pool before block acceptance lets go of the chain's lock, or block templates
  // read at the new tip would offer them and the blocks built on them would be refused.
  dvnt::mempool::FollowChain(*chain, pool);

  if (auto st = p2p.Start(cfg.P2PAddr); !st) {
    Fatal("Start P2P server on {}: {}", cfg.P2PAddr, st.error().message());
  }
  std::vector<std::string> seeds = params.SeedPeers;
  seeds.insert(seeds.end(), cfg.SeedPeers.begin(), cfg.SeedPeers.end());
  if (!seeds.empty()) {
    Logf("Connecting to {} seed peer(s)...", seeds.size());
    p2p.ConnectSeeds(seeds);
  }

  // The wait for a reason to stop exists from here on, so that a stop request that arrives during
  // start-up is kept for it; the signal handlers are installed only once start-up is over.
  dvnt::node::StopSignal stop;

  dvnt::rpc::PeerHooks peer_hooks;
  peer_hooks.peerCount = [&p2p] { return static_cast<int64_t>(p2p.PeerCount()); };
  peer_hooks.peerInfo = [&p2p] {
    std::vector<dvnt::rpc::PeerInfo> out;
    for (const auto& p : p2p.GetPeerInfo()) {
      out.push_back({p.addr, p.inbound, p.useragent, p.startheight});
    }
    return out;
  };
  peer_hooks.broadcastTx = [&p2p](const dvnt::primitives::TxRef& tx) { p2p.BroadcastTx(*tx); };
  peer_hooks.broadcastBlock = [&p2p](const dvnt::primitives::Block& b) { p2p.BroadcastBlock(b); };
  dvnt::rpc::Server rpc(*chain, pool, peer_hooks, params,
                        {.allowedOrigins = cfg.RPCAllowOrigins, .allowedHosts = cfg.RPCAllowHosts});
  rpc.StopCh().SetNotifier([&stop] { stop.RequestStop(); });
  if (!cfg.RPCUser.empty() && !cfg.RPCPass.empty()) {
    rpc.SetAuth(cfg.RPCUser, cfg.RPCPass);
    Log("[rpc] HTTP Basic Auth enabled");
  } else if (!cfg.RPCAddr.empty()) {
    auto hp = dvnt::util::SplitHostPort(cfg.RPCAddr);
    if (!hp || !dvnt::util::IsLocalHost(hp->host)) {
      Log("[rpc] WARNING: non-localhost RPC with no auth — set --rpc-user and --rpc-pass");
    }
  }
  rpc.SetRequestObserver(
      [&node_metrics](size_t method, std::chrono::steady_clock::duration took, bool failed) {
        node_metrics.OnRpcRequest(method, took, failed);
      });
  if (auto st = rpc.Start(cfg.RPCAddr); !st) {
    Fatal("Start RPC server on {}: {}", cfg.RPCAddr, st.error().message());
  }

  dvnt::metrics::Server metrics_server(node_metrics, status_doc,
                                       {.allowedHosts = cfg.RPCAllowHosts});
  if (!cfg.MetricsAddr.empty()) {
    if (auto st = metrics_server.Start(cfg.MetricsAddr); !st) {
      Fatal("Start metrics server on {}: {}", cfg.MetricsAddr, st.error().message());
    }
  }

  std::unique_ptr<dvnt::mining::CpuMiner> miner;
  // The heartbeat reporter starts before the miner: it reads the miner through these two, which
  // are set (the reference first) once the miner runs.
  std::atomic<dvnt::mining::CpuMiner*> current_miner{nullptr};
  std::atomic<bool> mining{false};
  std::unique_ptr<dvnt::mining::HeartbeatSender> heartbeat;
  std::unique_ptr<dvnt::mining::PayoutSweeper> sweeper;
  if (cfg.Mine) {
    auto key = dvnt::node::resolveMinerKey(cfg.MinerKey, cfg.DataDir);
    if (!key) Fatal("Resolve miner key: {}", key.error().message());
    auto pub = dvnt::crypto::PubKeyFromPrivKey(*key);
    if (!pub) Fatal("Derive miner public key: {}", pub.error().message());
    auto address = dvnt::crypto::PubKeyToAddress(*pub, params.AddressVersion);
    if (!address) Fatal("Derive miner address: {}", address.error().message());
    Logf("Mining reward address: {}", *address);

    if (!cfg.HeartbeatURL.empty()) {
      dvnt::mining::HeartbeatSender::Options hb_options;
      hb_options.timeout = kHeartbeatTimeout;
      hb_options.clientTimeout = kHeartbeatTimeout;
      heartbeat = std::make_unique<dvnt::mining::HeartbeatSender>(
          cfg.HeartbeatURL, dvnt::util::ToHex(*pub), *address, cfg.HeartbeatWorker,
          [&current_miner] {
            dvnt::mining::CpuMiner* m = current_miner.load();
            return m != nullptr ? m->HashRate() : int64_t{0};
          },
          hb_options);
      heartbeat->WithChainStatus(
          [&mining] { return std::string(mining.load() ? "mining" : "syncing"); },
          [&chain] { return chain->BestHeight(); }, [&p2p] { return p2p.BestPeerHeight().first; });
      heartbeat->SetInterval(kHeartbeatInterval);
      heartbeat->Start();
      node_metrics.AttachHeartbeat(heartbeat.get());
    }

    if (cfg.SyncBeforeMine && cfg.SyncWaitTimeout.count() > 0) {
      const std::string timeout = dvnt::util::FormatDuration(cfg.SyncWaitTimeout);
      Logf("Waiting up to {} for initial chain sync before mining (tip={})...", timeout,
           chain->BestHeight());
      auto deadline =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.SyncWaitTimeout);
      if (auto st = p2p.WaitForInitialSync(deadline); !st) {
        if (!st.error().Is(dvnt::network::ErrDeadlineExceeded)) {
          Fatal("Wait for initial sync: {}", st.error().message());
        }
        Logf(
            "WARNING: initial sync did not complete within {}; starting miner anyway at tip={} — "
            "blocks may be orphaned if the network advances past us",
            timeout, chain->BestHeight());
      }
    }

    miner = std::make_unique<dvnt::mining::CpuMiner>(
        *chain, pool, *key, [&p2p](const dvnt::primitives::Block& b) { p2p.BroadcastBlock(b); },
        cfg.MineThreads);
    miner->SetGPU(cfg.GPU);
    rpc.SetMiner(miner.get());
    node_metrics.AttachMiner(miner.get());
    miner->Start();
    current_miner.store(miner.get());
    mining.store(true);
    if (cfg.GPU) {
      Logf("Miner started: {} CPU thread(s) + GPU (if OpenCL device available)", miner->Threads());
    } else {
      Logf("CPU miner started with {} thread(s)", miner->Threads());
    }

    if (!cfg.PayoutAddr.empty()) {
      auto created = dvnt::mining::PayoutSweeper::NewPayoutSweeper(
          *chain, pool, [&p2p](const dvnt::primitives::Transaction& tx) { p2p.BroadcastTx(tx); },
          *key, cfg.PayoutAddr, cfg.PayoutThresholdAtoms, kPayoutFeeAtoms, kPayoutInterval);
      if (!created) {
        Logf("Payout sweeper disabled: {}", created.error().message());
      } else {
        sweeper = std::move(*created);
        node_metrics.AttachSweeper(sweeper.get());
        sweeper->Start();
      }
    }
  }

  stop.Subscribe();
  auto cause = stop.Wait();
  if (cause.by_signal) {
    Logf("Received signal {}, shutting down...", cause.signal_name);
  } else {
    rpc.StopCh().TryReceive();
    Log("Shutdown requested via RPC");
  }

  if (miner) {
    Log("Stopping miner...");
    miner->Stop();
  }
  metrics_server.Close();
  Log("Stopping RPC server...");
  // Returns once every connection is closed and the methods in progress have finished.
  rpc.Close();
  Log("Stopping P2P server...");
  p2p.Stop();
  Log("Shutdown complete.");
  // The sweeper's and the reporter's Stop return once their threads have ended.
  if (sweeper) sweeper->Stop();
  if (miner) {
    miner->Stop();  // a repeat stop is harmless
    // A mining thread may still be inside block acceptance: nothing may touch the store once it
    // closes.
    miner->Wait();
  }
  if (heartbeat) heartbeat->Stop();
  rpc.Close();  // a repeat close is harmless
  p2p.Stop();   // a repeat stop is harmless

  coins_flusher.request_stop();
  coins_flusher.join();
  if (auto st = chain->Flush(); !st) Logf("Error writing the UTXO cache: {}", st.error().message());

  // The store closes last, after every service that uses it has stopped.
  Log("Closing database...");
  if (auto st = db->Close(); !st) Logf("Error closing database: {}", st.error().message());
  return 0;
}
