// The node's metrics for monitoring systems, in the Prometheus text format. Two kinds:
//  - events counted as they happen (blocks connected and refused with the time each took, RPC
//    requests by method with their latency and errors), fed through the observers that
//    ChainObserver() and RpcObserver() hand out; every labelled series is made once at
//    construction, so the hot paths only add to an existing series;
//  - state read when scraped (tip, peers, traffic, pool, miner, sweeper, heartbeats, store size,
//    the process's memory, CPU time and descriptors), from the services' own read paths: atomics
//    and read locks, never the chain's write lock.
//
// Created once at start-up before the services it watches start; Attach* may come later (the
// miner and its helpers start after the RPC server). Scrape and the observers are safe from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dvnt::chain {
class Blockchain;
}
namespace dvnt::mempool {
class TxPool;
class OrphanPool;
}  // namespace dvnt::mempool
namespace dvnt::network {
class PeerServer;
}
namespace dvnt::mining {
class CpuMiner;
class PayoutSweeper;
class HeartbeatSender;
}  // namespace dvnt::mining
namespace dvnt::primitives {
struct Block;
}

namespace dvnt::metrics {

// What the metrics read. Any pointer may be null: its series are then left out (or 0 for the
// counters that a dashboard expects to find).
struct Sources {
  const chain::Blockchain* chain = nullptr;
  const mempool::TxPool* pool = nullptr;
  const mempool::OrphanPool* orphans = nullptr;
  const network::PeerServer* peers = nullptr;
  std::string network;   // the network's name, shown as a label of dvnt_info
  std::string version;   // the node's version, likewise
  std::string storeDir;  // the store's directory; empty leaves dvnt_store_size_bytes out
};

class NodeMetrics {
 public:
  // rpcMethods: the RPC server's method names, in the order its observer's index refers to.
  NodeMetrics(Sources sources, std::vector<std::string> rpcMethods);
  ~NodeMetrics();
  NodeMetrics(const NodeMetrics&) = delete;
  NodeMetrics& operator=(const NodeMetrics&) = delete;

  // Services that start later; each must outlive this object or be detached (null) first.
  void AttachMiner(const mining::CpuMiner* miner) { miner_.store(miner); }
  void AttachSweeper(const mining::PayoutSweeper* sweeper) { sweeper_.store(sweeper); }
  void AttachHeartbeat(const mining::HeartbeatSender* heartbeat) { heartbeat_.store(heartbeat); }

  // For Blockchain::SetBlockObserver.
  void OnBlock(bool connected, std::chrono::steady_clock::duration took);
  // For rpc::Server::SetRequestObserver: method is an index into rpcMethods, anything else counts
  // as "other".
  void OnRpcRequest(size_t method, std::chrono::steady_clock::duration took, bool failed);

  // Every series in the text exposition format (version 0.0.4).
  std::string Scrape() const;

  // The miner's hash rate now (0 when none runs), for the status document.
  int64_t HashRate() const;

  const Sources& sources() const { return sources_; }

  class Impl;

 private:
  const Sources sources_;
  std::atomic<const mining::CpuMiner*> miner_{nullptr};
  std::atomic<const mining::PayoutSweeper*> sweeper_{nullptr};
  std::atomic<const mining::HeartbeatSender*> heartbeat_{nullptr};
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvnt::metrics
