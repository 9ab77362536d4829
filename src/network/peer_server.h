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
#include "network/transport/traffic.h"
#include "primitives/block.h"
#include "util/error.h"

namespace dvnt::network {

// The waits and intervals of the server and its peers; the defaults are the network's, and tests
// shorten them.
struct PeerServerOptions {
  int64_t maxPeers = 125;  // inbound admission limit
  std::chrono::milliseconds handshakeTimeout{30'000};
  std::chrono::milliseconds readTimeout{300'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds sendWait{2'000};
  size_t sendQueue = 2048;
  // Bytes: a peer's send queue past sendQueueBytes disconnects it; answers to a peer wait while
  // its queue holds sendLowWater or more.
  size_t sendQueueBytes = size_t{8} << 20;
  size_t sendLowWater = size_t{1} << 20;
  // Bytes of received messages waiting or being handled, per peer and for the whole server; a
  // peer's reader stops reading while either is reached.
  size_t inboxPeerBytes = size_t{5} << 20;
  size_t inboxTotalBytes = size_t{64} << 20;
  // Bytes held for all peers together in send queues, received messages and large-packet
  // buffers, checked every bufferCheck: past it, the peers holding the most are disconnected
  // until the total is within it again.
  size_t peerBuffersTotal = size_t{512} << 20;
  std::chrono::milliseconds bufferCheck{100};
  // Inbound connections in their encrypted handshake at once; more are refused.
  size_t maxHandshakes = 16;
  // How long a misbehaving peer's address is refused, and how many addresses are remembered.
  std::chrono::milliseconds banTime{24 * 3600 * 1000};
  size_t maxBans = 10000;
  // getdata items waiting to be served per peer; later items are ignored.
  size_t maxGetDataItems = 2000;
  // A block or transaction that several peers announce is asked of one; the next announcer is
  // asked only when it has not come after this long. At most inFlightItems are tracked so.
  // Transactions admitted are announced to the peers together, one inv per peer this often (up to
  // txInvBatch ids each), instead of one message per transaction and peer; at most
  // txInvPending announcements wait, later ones are not announced.
  std::chrono::milliseconds txInvInterval{100};
  size_t txInvBatch = 1000;
  size_t txInvPending = 100'000;
  std::chrono::milliseconds blockRetry{1'500};
  std::chrono::milliseconds txRetry{2'000};
  size_t inFlightItems = 50'000;
  // Useless work a peer may cause (announcements of what we have or refused, requests of what
  // we lack): a burst, refilled per second; items beyond it are ignored.
  double uselessBurst = 5000;
  double uselessPerSecond = 1000;
  // Refused transactions remembered by id, so that they are not checked again until the tip moves.
  size_t rejectedTxs = 50000;
  std::chrono::milliseconds acceptBackoff{10};
  std::chrono::milliseconds acceptBackoffMax{1000};
  std::chrono::milliseconds dialTimeout{10'000};
  std::chrono::milliseconds pingInterval{120'000};
  std::chrono::milliseconds syncInterval{30'000};
  std::chrono::milliseconds syncThrottle{10'000};
  std::chrono::milliseconds seedRecheck{10'000};
  std::chrono::milliseconds seedBackoff{5'000};
  std::chrono::milliseconds seedBackoffMax{60'000};
  // Headers-first sync: while the best header is ahead of our tip, block bodies are fetched from
  // every peer that has them, in a window of syncWindow blocks ahead of the next to connect, at
  // most syncPerPeer in flight per peer; arrived blocks wait for their turn in at most
  // syncBufferBytes of memory. A peer holding up the window's first block for syncStallTimeout
  // loses its requests and its connection. At most maxHeaders headers are held beyond the stored
  // blocks. A progress line goes out every syncProgressLog while blocks are fetched.
  // Compact block relay, offered to every peer that dials us or that we dial; off, the node
  // neither offers nor answers it and relays blocks whole, as nodes without it do. At most
  // compactPushPeers peers are asked to push new blocks unannounced (those that gave us new
  // blocks first most recently); a block being rebuilt waits compactTimeout for the missing
  // transactions before it is fetched whole.
  bool compactBlocks = true;
  size_t compactPushPeers = 3;
  std::chrono::milliseconds compactTimeout{2'000};
  // Transactions announced by short id to peers that offered it too (offered like compact
  // blocks; off, the node neither offers nor answers it); the txids of the last shortTxIndex
  // transactions received or announced are kept to tell what a short id stands for.
  bool shortTxIds = true;
  size_t shortTxIndex = 100'000;
  size_t syncWindow = 512;
  size_t syncPerPeer = 16;
  size_t syncBufferBytes = size_t{96} << 20;
  std::chrono::milliseconds syncStallTimeout{5'000};
  size_t maxHeaders = 250'000;
  std::chrono::milliseconds syncProgressLog{10'000};
  // A peer's claimed height counts for this long after its version; then only as far as the
  // blocks it has shown.
  std::chrono::milliseconds claimGrace{20'000};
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
  uint32_t version = 0;       // always the node's own protocol version
  size_t sendQueueBytes = 0;  // written to it and not yet sent
};

// Counters of what the server did about its peers, for monitoring and tests.
struct PeerServerStats {
  uint64_t txChecks = 0;   // transactions validated for admission
  uint64_t bans = 0;       // peers banned for misbehaving
  uint64_t evictions = 0;  // inbound peers evicted to make room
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
  PeerServerStats Stats() const;
  // The messages and bytes read from and written to every peer since Start, by command.
  const network::Traffic& TrafficCounts() const;
  // The greatest height of any peer (never below 0; as Peer::SyncHeight: a claim it has not
  // shown counts only for a while) and the number of peers.
  std::pair<int32_t, size_t> BestPeerHeight() const;
  // Main-chain hashes, newest first: ten one apart, then doubling steps, then the genesis block.
  std::vector<Hash> BlockLocator() const;

  // Returns once our height reaches the best height of the peers (with at least one peer),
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
