// The peer server's insides, shared by its source files and its tests: the threads, the peer
// table, the inbox and the handlers. Heavy (Asio): not for other components.
//
// Threads: the I/O thread runs sockets, timers and every peer's reader and writer. The message
// thread takes received messages from the inbox one peer at a time, in turn, and answers the
// cheap ones itself; blocks and transactions go to a worker thread each (acceptance and script
// checks take long), and their peer gets no further turn until the worker is done with it.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "network/peers/ban_list.h"
#include "network/sync/block_download.h"
#include "network/relay/block_relay.h"
#include "network/relay/compact_block.h"
#include "network/relay/in_flight.h"
#include "network/relay/short_tx.h"
#include "network/peers/inbox.h"
#include "network/transport/payloads.h"
#include "network/peers/peer.h"
#include "network/peer_server.h"
#include "primitives/keyed_hash.h"
#include "util/log_limiter.h"
#include "util/thread_pool.h"

namespace dvnt::network {

// Transactions refused recently, by the hash of their full encoding, bounded; forgotten when the
// tip moves, since a block can make a refused transaction valid. Safe from any thread.
class RejectedTxs {
 public:
  explicit RejectedTxs(size_t capacity) : capacity_(capacity) {}
  bool Contains(const Hash& wtxid, const Hash& tip);
  void Add(const Hash& wtxid, const Hash& tip);

 private:
  void resetIfMoved(const Hash& tip);  // under mu_
  const size_t capacity_;
  std::mutex mu_;
  Hash tip_{};
  std::unordered_set<Hash, primitives::TxIDHasher> set_;
  std::deque<Hash> order_;
};

class PeerServer::Impl {
 public:
  Impl(chain::Blockchain& chain, mempool::TxPool& pool, mempool::OrphanPool& orphans,
       const chain::ChainParams& params, PeerServerOptions options);
  ~Impl();

  Status Start(const std::string& listenAddr);
  void Stop();

  // --- Connections (peer_server.cc), on the I/O thread unless said otherwise. ---
  boost::asio::awaitable<void> acceptLoop();
  // Admits an accepted connection and starts its handshake, or closes it.
  void acceptConnection(boost::asio::ip::tcp::socket conn);
  // Whether a new inbound connection from remote may start its handshake: bans, the handshake
  // bound (the oldest pending handshake gives way) and the peer limit (refused only when no peer
  // could make room). Logs a refusal.
  bool admitInbound(const std::string& remote);
  // An inbound peer whose handshake is done needs a place in the table: when it is full, the
  // eviction candidate gives up its own. False (and a log line) when no peer can.
  bool makeRoomFor(const std::shared_ptr<Peer>& peer);
  boost::asio::awaitable<void> setupInbound(std::shared_ptr<Peer> peer);
  boost::asio::awaitable<Status> connectPeer(std::string address);
  // Puts a peer whose handshake succeeded in the table and starts it; false (and the peer
  // disconnected) when a live peer already has its address.
  bool startPeer(const std::shared_ptr<Peer>& peer, bool inbound);
  boost::asio::awaitable<void> seedReconnectLoop(std::string seed);
  boost::asio::awaitable<void> pingLoop();
  // Holds what all peers' buffers take within peerBuffersTotal: the most expensive peers go.
  boost::asio::awaitable<void> bufferLoop();
  void enforceBufferBudget();
  boost::asio::awaitable<bool> isSelfAddr(const std::string& address);
  // Waits for d; true when the server stopped first. messageThread: called from a task of the
  // message thread (each thread has its own stop timer).
  boost::asio::awaitable<bool> sleepOrQuit(std::chrono::milliseconds d, bool messageThread = false);
  void ConnectSeeds(const std::vector<std::string>& addresses);
  PeerTimeouts peerTimeouts() const;
  // The inbound peer that makes room for a newcomer when the table is full, or null when every
  // inbound peer is protected: the longest connected of the four smallest address groups, recent
  // senders of valid blocks and transactions, the fastest to answer pings and the longest
  // connected are kept; among the rest, the youngest of the address group with the most
  // connections goes.
  std::shared_ptr<Peer> evictionCandidate() const;
  // Disconnects peer and refuses its address for the ban time.
  void misbehaving(const std::shared_ptr<Peer>& peer, std::string_view why);
  void ban(const std::string& address, std::string_view why);

  // --- The peer table; safe from any thread. ---
  // Stores peer under its address, unless a live peer is stored there already (false).
  bool addPeer(const std::shared_ptr<Peer>& peer);
  // Removes the entry of address if it is peer (a newer peer may have taken the key).
  void removePeer(const std::string& address, const Peer* peer = nullptr);
  bool hasPeer(const std::string& address) const;
  size_t PeerCount() const;
  std::vector<PeerInfo> GetPeerInfo() const;
  // Queues the announcement of a pooled transaction for every peer but source (empty: none).
  void queueTxInv(const Hash& txid, std::string source);
  // Sends the queued announcements every txInvInterval, one inv per peer.
  boost::asio::awaitable<void> txInvLoop();
  std::pair<int32_t, size_t> BestPeerHeight() const;

  // --- Messages and sync (handlers.cc), on the message thread. ---
  boost::asio::awaitable<void> messageLoop();
  boost::asio::awaitable<void> syncLoop();
  // Handles one unit of the inbox. False when the unit went to a worker, which finishes it.
  bool runUnit(Inbox::Unit& unit);
  // The unit of peer is finished: the peer gets its next turn, or waits for its send queue.
  void unitDone(const std::shared_ptr<Peer>& peer, size_t bytes);
  void handleMessage(const std::shared_ptr<Peer>& peer, const NetMessage& message);
  void handleVersion(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handlePing(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handlePong(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleInv(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleGetData(const std::shared_ptr<Peer>& peer, ByteView payload);
  // Queues items (transactions by txid, blocks) to be served to peer one per turn, each once and
  // up to maxGetDataItems; what passes the cap is ignored.
  void serveLater(const std::shared_ptr<Peer>& peer, const std::vector<InvVect>& items);
  // Sends the next item the peer asked for.
  void serveNext(const std::shared_ptr<Peer>& peer);
  void handleGetBlocks(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleGetHeaders(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleHeaders(const std::shared_ptr<Peer>& peer, ByteView payload);

  // --- Headers-first sync (block_sync.cc), on the message thread unless said otherwise. ---
  // Asks peer for headers (throttled per peer unless force): after our stored tip, so that the
  // answer also tells what the peer has of the headers we know; or, fromBest, after our best
  // header, for what is new beyond it.
  void sendGetHeaders(const std::shared_ptr<Peer>& peer, bool force, bool fromBest = false);
  // Takes a block message that the download asked for: decodes it and queues it for its turn.
  // False when the block is not one the download waits for (it is then handled as before).
  bool takeSyncBlock(const std::shared_ptr<Peer>& peer, const NetMessage& message);
  // Sends the requests the download wants now and hands the blocks next in order to the worker.
  void pumpSync();
  // On the block worker: connects the queued blocks one after another.
  void connectQueued();
  void finishSyncBlock(const std::shared_ptr<Peer>& from, const BlockDownload::BlockRef& block,
                       const Hash& hash, const Status& st, bool stored, mpz_class tipWork,
                       uint64_t tipHeight);
  // The stall check and the progress line.
  boost::asio::awaitable<void> downloadLoop();
  // Asks the next announcer for what the first did not deliver in time.
  boost::asio::awaitable<void> inFlightLoop();
  void logSyncProgress(std::chrono::steady_clock::time_point now);
  // peer left: its requests go to others.
  void syncPeerGone(const std::shared_ptr<Peer>& peer);
  // Gives the download the chain's tip when it moved since last seen, by whatever path.
  void noteChainTip();
  // peer has shown it has the block of hash (header, announcement): its height counts for it.
  void noteShown(const std::shared_ptr<Peer>& peer, const Hash& hash);
  // Takes n items from the peer's budget of useless work; false (and a log line) when it is spent.
  bool spendUseless(const std::shared_ptr<Peer>& peer, size_t n);
  void maybeRequestSync(const std::shared_ptr<Peer>& peer);
  void sendGetBlocks(const std::shared_ptr<Peer>& peer);
  std::vector<Hash> BlockLocator() const;
  // The main-chain height after the first locator hash the chain knows (0 when none is known).
  uint64_t locatorStart(const std::vector<Hash>& locator) const;
  Status WaitForInitialSync(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

  // --- Blocks, on the block worker, then back on the message thread. ---
  // arrived: the block's hash as read from its header when it came, marked received in flight.
  void handleBlock(const std::shared_ptr<Peer>& peer, NetMessage message, size_t bytes,
                   std::optional<Hash> arrived);
  // The block unit of peer is done: then runs back on the message thread, arrived is forgotten
  // in flight, and the peer gets its next turn.
  void blockUnitDone(const std::shared_ptr<Peer>& peer, size_t bytes, std::optional<Hash> arrived,
                     std::function<void()> then);
  // Accepts a decoded block. pushed: it came unannounced in compact form, which its sender may
  // relay before validating it, so its failing is no proof against the sender.
  void acceptBlock(const std::shared_ptr<Peer>& peer, std::shared_ptr<const primitives::Block> block,
                   const Hash& hash, size_t bytes, std::optional<Hash> arrived, bool pushed);
  void finishBlock(const std::shared_ptr<Peer>& peer,
                   const std::shared_ptr<const primitives::Block>& block, const Hash& hash,
                   const Status& accepted, bool pushed);

  // --- Block relay and compact blocks (block_relay.cc), on the message thread. ---
  // Tells the peers of a new block, but not source or peers that know it: those that asked for
  // pushes get it in compact form at once, the others an inv unless early (the block is not
  // validated yet).
  void relayBlock(const std::shared_ptr<const primitives::Block>& block, const Hash& hash,
                  const Peer* source, bool early);
  // Whether the block of hash is here or on its way, by any path: stored, held by the download,
  // being rebuilt or being validated. Such a block is asked of nobody.
  bool blockInHand(const Hash& hash) const;
  // A getdata item for a block as peer is asked for it: in compact form when it offered the mode.
  InvVect blockRequest(const Peer& peer, const InvVect& item) const;
  // Offers compact blocks to peer, once.
  void offerCompact(const std::shared_ptr<Peer>& peer);
  // peer gave us a new block first: it joins (or leads) the peers asked to push blocks to us.
  void preferPushFrom(const std::shared_ptr<Peer>& peer);
  void handleSendCmpct(const std::shared_ptr<Peer>& peer, ByteView payload);
  // These two return false when the unit went to the block worker (a rebuilt block).
  bool handleCmpctBlock(const std::shared_ptr<Peer>& peer, ByteView payload, size_t bytes);
  bool handleBlockTxn(const std::shared_ptr<Peer>& peer, ByteView payload, size_t bytes);
  void handleGetBlockTxn(const std::shared_ptr<Peer>& peer, ByteView payload);
  // A block whose transactions are all in place: built, pushed on when it extends our tip, and
  // validated on the block worker (false), or fetched whole when it does not match its header.
  bool finishRebuild(const std::shared_ptr<Peer>& peer, const PartialBlock& partial,
                     const Hash& hash, const std::vector<uint32_t>& missing, bool pushed,
                     size_t bytes);
  // Asks peer for the whole block of hash, as an ordinary request that falls to other announcers
  // when it does not come.
  void fetchWhole(const std::shared_ptr<Peer>& peer, const Hash& hash);
  // Blocks being rebuilt whose transactions did not come in time are asked for whole.
  void expirePending(std::chrono::steady_clock::time_point now);
  // A rebuild left unfinished (no answer in time, or it gave way to another): the block is asked
  // of its sender whole, or of its announcers when the sender has gone.
  void giveUpRebuild(const Hash& hash, const std::shared_ptr<Peer>& from,
                     std::chrono::steady_clock::time_point now);

  // --- Transactions by short id (short_tx_relay.cc), on the message thread. ---
  // Offers announcements by short id to peer, once.
  void offerShortInv(const std::shared_ptr<Peer>& peer);
  void handleSendInvShort(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleInvShort(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleGetDataShort(const std::shared_ptr<Peer>& peer, ByteView payload);
  // Whether the transaction an in-flight item stands for is here (pooled or an orphan).
  bool txInHand(const InvVect& item) const;

  // --- Transactions (tx_relay.cc), on the transaction worker. ---
  void handleTx(const std::shared_ptr<Peer>& peer, ByteView payload);
  // True when tx (whose id is txid) entered the pool. Log lines about it go through logs (its
  // sender's).
  bool acceptOrOrphan(const primitives::TxRef& tx, const Hash& txid, const std::string& source,
                      util::LogLimiter& logs);
  // The fee, or nothing when a spent output is unknown or the outputs exceed the inputs.
  std::optional<int64_t> computeFeeFromUTXO(const primitives::Transaction& tx) const;

  chain::Blockchain& bc;
  mempool::TxPool& pool;
  mempool::OrphanPool& orphans;
  const chain::ChainParams& params;
  const PeerServerOptions options;

  boost::asio::io_context ioc;     // sockets, timers, peers
  boost::asio::io_context msgIoc;  // the message task and the sync task
  Inbox inbox;
  BanList bans;
  RejectedTxs rejected;
  // Lines about the server as a whole (accept errors, refusals, connections coming and going).
  util::LogLimiter serverLogs{50};
  std::atomic<bool> quit{false};
  std::once_flag stopOnce;
  // Counted by every peer's reader and writer; mutable because peers get it from peerTimeouts().
  mutable network::Traffic traffic;
  std::atomic<uint64_t> txChecks{0};
  std::atomic<uint64_t> banCount{0};
  std::atomic<uint64_t> evictions{0};

  mutable std::shared_mutex mu;  // guards peers
  std::map<std::string, std::shared_ptr<Peer>> peers;
  // Connections holding a slot against maxPeers, from accept or dial until they end (handshakes
  // included), and inbound handshakes under way. I/O thread only.
  int64_t connections = 0;
  size_t handshakes = 0;
  std::deque<std::weak_ptr<Peer>> pendingHandshakes;  // inbound, oldest first

  // Headers and the block download (message thread only).
  BlockDownload download;
  // Blocks and transactions asked for outside the download (message thread only).
  InFlight<Peer> inFlight;
  // Transactions to announce at the next round, each with the peer it came from.
  std::mutex txInvMu;
  std::vector<std::pair<Hash, std::string>> txInvQueue;
  // Blocks in chain order waiting for the block worker, and whether it is running them.
  std::mutex connectMu;
  std::deque<std::pair<BlockDownload::BlockRef, std::shared_ptr<Peer>>> connectQueue;
  bool connecting = false;
  // Compact block relay (message thread only, but recentTxs).
  RecentBlocks recentBlocks{8};
  PendingBlocks pendingBlocks{8};
  RecentTxs recentTxs{512, size_t{8} << 20};
  // What the short ids of announced transactions stand for (any thread).
  ShortTxIndex shortTxs{options.shortTxIndex};
  std::deque<std::weak_ptr<Peer>> pushFrom;  // asked to push to us, latest deliverer first
  // Progress of the sync since the last line (message thread only).
  uint64_t syncConnected = 0;
  std::chrono::steady_clock::time_point syncLastLog{};
  uint64_t syncLastLogConnected = 0;
  bool syncWasActive = false;
  std::chrono::steady_clock::time_point lastHeadersAt{};  // when headers last came in
  uint64_t seenTipVersion =
      ~uint64_t{0};  // the chain's TipVersion when the download last got the tip
  // The last peer that sent a block whose parent we lack: it has a chain we have not caught up
  // with, whatever height its version said (message thread only).
  std::weak_ptr<Peer> aheadPeer;

  std::mutex seedMu;                            // guards seedPeer
  std::map<std::string, std::string> seedPeer;  // a seed as given -> the table key of its peer

  mutable std::mutex listenMu;  // guards listenAddr
  std::string listenAddr;

 private:
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::steady_timer quitTimer_;     // on ioc; expires in the past once stopped
  boost::asio::steady_timer msgQuitTimer_;  // the same on msgIoc
  boost::asio::steady_timer msgDoorbell_;   // on msgIoc; expires in the past when work arrives
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> ioWork_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> msgWork_;
  std::optional<util::ThreadPool> blockWorker_;
  std::optional<util::ThreadPool> txWorker_;
  std::jthread ioThread_;
  std::jthread msgThread_;
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;  // wakes WaitForInitialSync on Stop
  bool started_ = false;

  friend class PeerServer;
};

// True when the error of block acceptance means the block's ancestors are missing here.
bool isMissingParentErr(const Error* err);
// True when the error of block acceptance shows the block itself to be invalid, whatever our
// chain and clock: the sender relayed a block no honest node relays.
bool isInvalidBlockErr(const Error* err);

}  // namespace dvnt::network
