// The peer server: listens for inbound connections, dials and re-dials the seeds, runs the
// encrypted handshake on every connection, keeps the table of live peers, and feeds every received
// message through one queue to a single message thread, which answers requests, relays blocks and
// transactions and keeps the chain in sync with the peers. The rest of the node uses it to announce
// blocks and transactions and to list peers.
//
// Sockets, timers and the peers' readers and writers run on one I/O thread; the message handlers
// and the sync task run on a thread of their own, since block acceptance and transaction checks
// take long and must not hold up other peers' reads and writes. Every public operation is safe from
// any thread. Stop ends and joins both threads; nothing touches the chain after it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "chain/blockchain.h"
#include "chain/params.h"
#include "mempool/orphan_pool.h"
#include "mempool/tx_pool.h"
#include "primitives/block.h"
#include "util/error.h"

namespace dvnt::network {

// The waits and intervals of the server and its peers; the defaults are the network's, and tests
// shorten them.
struct PeerServerOptions {
  int64_t maxPeers = 125;  // inbound admission limit
  size_t messageQueue = 256;
  std::chrono::milliseconds handshakeTimeout{30'000};
  std::chrono::milliseconds readTimeout{300'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds sendWait{2'000};
  size_t sendQueue = 2048;
  std::chrono::milliseconds dialTimeout{10'000};
  std::chrono::milliseconds pingInterval{120'000};
  std::chrono::milliseconds syncInterval{30'000};
  std::chrono::milliseconds syncThrottle{10'000};
  std::chrono::milliseconds seedRecheck{10'000};
  std::chrono::milliseconds seedBackoff{5'000};
  std::chrono::milliseconds seedBackoffMax{60'000};
  std::chrono::milliseconds initialSyncPoll{1'000};
  std::chrono::milliseconds initialSyncLog{10'000};
  std::chrono::milliseconds noPeerLogDelay{15'000};
};

// One row of GetPeerInfo.
struct PeerInfo {
  std::string addr;
  bool inbound = false;
  std::string useragent;
  int32_t startheight = 0;
  uint32_t version = 0;  // always the node's own protocol version
};

// The error of a sync wait whose deadline passed.
extern const Error ErrDeadlineExceeded;

inline constexpr uint32_t kProtocolVersion = 70001;
inline constexpr uint64_t kServices = 0;
inline constexpr std::string_view kUserAgent = "/Dorvanted:0.1.0/";

class PeerServer {
 public:
  // chain, pools and params must outlive the server.
  PeerServer(chain::Blockchain& chain, mempool::TxPool& pool, mempool::OrphanPool& orphans,
             const chain::ChainParams& params, PeerServerOptions options = {});
  ~PeerServer();  // stops
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Listens on "host:port" and starts the server's tasks. "listen on %s: %w".
  Status Start(const std::string& listenAddr);
  // Stops accepting, ends every task, disconnects every peer and joins the threads. Idempotent.
  void Stop();

  // Dials one outbound peer and sets it up: "refusing self-dial to %s", "already connected to %s",
  // "dial %s: %w", "v2 handshake with %s: %w". Blocks the caller until done.
  Status ConnectPeer(const std::string& address);
  // One reconnect task per distinct seed (trimmed, empty ones skipped); self-seeds are skipped.
  void ConnectSeeds(const std::vector<std::string>& addresses);

  void BroadcastBlock(const primitives::Block& block);
  void BroadcastTx(const primitives::Transaction& tx);

  size_t PeerCount() const;
  std::vector<PeerInfo> GetPeerInfo() const;
  // The greatest height any peer announced (never below 0) and the number of peers.
  std::pair<int32_t, size_t> BestPeerHeight() const;
  // Main-chain hashes, newest first: ten one apart, then doubling steps, then the genesis block.
  std::vector<Hash> BlockLocator() const;

  // Returns once our height reaches the best height the peers announced (with at least one peer),
  // or fails with "peer server stopped", ErrDeadlineExceeded when deadline passes, or the stop
  // token's request ("sync wait cancelled").
  Status WaitForInitialSync(std::chrono::steady_clock::time_point deadline,
                            std::stop_token stop = {});

  // The address the server listens on (its real port when started on port 0); empty before Start.
  std::string ListenAddr() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvnt::network
