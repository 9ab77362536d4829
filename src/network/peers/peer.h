// One connection to another node, inbound or outbound: the socket, the encrypted session, a
// bounded queue of messages waiting to be written, and two coroutines — a reader that hands each
// received message with its peer to the server's message queue, and a writer that frames and
// writes the queued messages. It also keeps what the remote node announced in its version.
//
// The coroutines and every socket operation run on the server's I/O thread. Send, the Send*
// helpers, Disconnect and the accessors are safe from any thread. Heavy (Asio): included by the
// peer server's own files only.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "chain/params.h"
#include "network/peers/inbox.h"
#include "network/transport/message.h"
#include "network/transport/packet_stream.h"
#include "network/transport/payloads.h"
#include "network/transport/session.h"
#include "network/transport/traffic.h"
#include "util/error.h"
#include "util/log_limiter.h"

namespace dvnt::network {

class Peer;

// Expiry times of the timers that serve as doorbells: a waiter sleeps on kNever, and a ring sets
// kAlready, which also wakes a wait that starts after the ring.
inline constexpr auto kNever = std::chrono::steady_clock::time_point::max();
inline constexpr auto kAlready = std::chrono::steady_clock::time_point::min();

// The deadlines and bounds of one connection; the defaults are the network's.
struct PeerTimeouts {
  std::chrono::milliseconds handshake{30'000};
  std::chrono::milliseconds read{300'000};
  std::chrono::milliseconds write{30'000};
  std::chrono::milliseconds sendWait{2'000};  // longest wait of a handshake or sync message
  size_t queueCapacity = 2048;
  // The send queue's bound in bytes: a peer whose queue would pass it is not reading what it asked
  // for, and is disconnected. Answers to a peer wait while its queue holds sendLowWater or more.
  size_t queueBytes = size_t{8} << 20;
  size_t sendLowWater = size_t{1} << 20;
  // Where the connection counts the messages it reads and writes; none when null. Must outlive
  // the peer.
  Traffic* traffic = nullptr;
};

// The network magic of params: Net, most significant byte first.
Magic MagicOf(const chain::ChainParams& params);

// "host:port", with an IPv6 host in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// The fields a peer announced in its version message.
struct PeerVersion {
  uint32_t version = 0;
  uint64_t services = 0;
  std::string userAgent;
  int32_t startHeight = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // addr is taken from the socket's remote endpoint. No I/O.
  static std::shared_ptr<Peer> NewPeer(boost::asio::ip::tcp::socket conn,
                                       const chain::ChainParams& params, bool inbound,
                                       PeerTimeouts timeouts = {});
  ~Peer();

  // Runs the encrypted handshake under the handshake deadline and installs the session. Errors:
  // "v2 already enabled", "v2 handshake: %w". The socket stays open on failure.
  boost::asio::awaitable<Status> EnableV2(bool initiator);

  // Starts the reader and the writer on the socket's executor. The reader queues each message in
  // inbox, waiting (and so reading nothing more) while the inbox has no room for it. onRoom runs
  // on the I/O thread whenever the send queue drains below the low-water mark; onDone runs (on
  // the I/O thread) when the reader has ended, always after Disconnect.
  void Start(Inbox& inbox, std::function<void()> onRoom, std::function<void()> onDone);
  // Lets a reader whose message the inbox refused try again; safe from any thread.
  void WakeReader();

  // Queues a message. "version", "verack", "getdata", "headers" and "getblocks" wait up to the
  // send wait for room; every other command is dropped at once when the queue is full. A message
  // that would take the queue past its byte bound disconnects the peer. Never fails; does nothing
  // once the peer is disconnecting. Must not be called on the I/O thread for a waiting command
  // unless the queue has room (a fresh peer's first message).
  void Send(NetMessage message);
  void SendVersion(uint32_t version, uint64_t services, const std::string& userAgent,
                   int32_t startHeight);
  void SendPing(uint64_t nonce);
  void SendVerAck();

  // Makes every later Send on the calling thread drop a message for which the queue has no room
  // instead of waiting: for a thread that serves all peers and must not wait on one.
  static void NeverWaitOnThisThread();

  // Raises quit and closes the socket, once; safe from any thread, any number of times.
  void Disconnect();
  bool Disconnecting() const { return quit_.load(); }
  // True when the connection ended on a packet or frame that no honest peer sends (a failed
  // authentication, a bad length, magic or checksum), as opposed to a closed or silent stream.
  bool BrokeProtocol() const { return brokeProtocol_.load(); }

  const std::string& Addr() const { return addr_; }
  bool IsInbound() const { return inbound_; }
  PeerVersion Version() const;
  void SetVersion(PeerVersion version);
  int32_t StartHeight() const { return Version().startHeight; }
  // The height this peer counts for when the node decides whether it has caught up: its claimed
  // start height while the claim is young (until the given time, set when its version came),
  // afterwards no more than the highest block it has shown us by header, announcement or body.
  // A peer that claims a height it never shows cannot hold the node back. Any thread.
  int32_t SyncHeight() const;
  void TrustClaimUntil(std::chrono::steady_clock::time_point until);
  void NoteShown(uint64_t height);
  std::string UserAgent() const { return Version().userAgent; }
  size_t QueuedMessages() const;
  size_t QueuedBytes() const;
  // The receive buffer held beyond the fixed read-ahead (a large packet's). On the I/O thread only,
  // where the reader runs.
  size_t ReadBufferBytes() const { return packetReader_.ExtraBytes(); }
  // True while the send queue is too full for more answers: at or above the low-water mark in
  // bytes, or half full in messages (so that the message thread never waits for room).
  bool SendBacklogged() const;

  // What the inbound eviction rule weighs, safe from any thread: when the connection was set up,
  // when the peer last gave us a valid block or transaction, and its best ping round trip (none
  // until it has answered one).
  std::chrono::steady_clock::time_point ConnectedAt() const { return connectedAt_; }
  std::optional<std::chrono::steady_clock::time_point> LastBlockAt() const;
  std::optional<std::chrono::steady_clock::time_point> LastTxAt() const;
  std::optional<std::chrono::microseconds> MinPingTime() const;
  void NoteBlock();
  void NoteTx();
  // A ping with nonce went out; a pong carrying it gives the round trip.
  void NotePingSent(uint64_t nonce);
  void NotePong(uint64_t nonce);

  // Lines about this peer's doings, limited per kind so that a flood does not flood the log.
  util::LogLimiter logs;
  // Chain-sync bookkeeping, used by the server's message thread only: the last block hash of the
  // latest inventory this peer sent after we asked it for blocks, and whether that inventory was
  // a full batch.
  bool awaitingBlockInv = false;
  std::optional<Hash> syncTail;
  bool syncBatchFull = false;
  bool versionSeen = false;
  // When we last asked this peer for blocks because of a block we could not connect.
  std::optional<std::chrono::steady_clock::time_point> lastSyncRequest;
  // When we last asked this peer for headers, and whether the answer is still to come.
  std::optional<std::chrono::steady_clock::time_point> lastHeadersRequest;
  bool headersAsked = false;

  // Items this peer announced, was asked for and let time out (message thread only): such a
  // peer is asked after the others next time.
  uint32_t missedItems = 0;

  // Compact block relay (message thread only). Whether we offered the mode to this peer, whether
  // it offered it to us (only then does either side use it), whether it asked us to push new
  // blocks to it unannounced, and whether we asked it to push to us.
  bool cmpctOffered = false;
  bool cmpctPeer = false;
  bool cmpctPushTo = false;
  bool cmpctPushFrom = false;
  // Transactions by short id (message thread only): whether we offered the mode to this peer and
  // whether it offered it to us. We announce to it by short id once it offered; it may announce
  // to us so once we offered.
  bool shortInvOffered = false;
  bool shortInvPeer = false;
  // Recent blocks this peer has (it sent them, or was sent or told of them): not offered to it
  // again. Bounded: the oldest are forgotten.
  std::deque<Hash> knownBlocks;
  bool KnowsBlock(const Hash& hash) const;
  void NoteKnownBlock(const Hash& hash);
  // Transactions this peer told us of or was told of lately: not announced to it again. Kept as
  // keyed 64-bit hashes of the txids, the latest kKnownTxs.
  bool KnowsTx(const Hash& txid) const;
  void NoteKnownTx(const Hash& txid);
  // The same for transactions this peer announced by short id before we knew their txid.
  bool KnowsShortTx(uint64_t id) const;
  void NoteKnownShortTx(uint64_t id);
  // Blocks whose transactions this peer was given by index: each block's once.
  std::deque<Hash> blockTxnServed;

  // getdata items waiting to be served, one per turn of this peer (message thread only).
  std::deque<InvVect> serving;
  // Budget of useless work (items we have or lack, repeated requests), refilled with time; what
  // comes beyond it is ignored (message thread only).
  double uselessTokens = -1;  // negative: not started
  std::chrono::steady_clock::time_point uselessRefilled{};

 private:
  Peer(boost::asio::ip::tcp::socket conn, const chain::ChainParams& params, bool inbound,
       PeerTimeouts timeouts);
  boost::asio::awaitable<void> readLoop(Inbox& inbox, std::function<void()> onDone);
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<Result<NetMessage>> readMessage();
  // The next message to write, or null; runs onRoom_ when the queue drains below the low-water
  // mark.
  std::shared_ptr<const NetMessage> popOutbound();
  bool backloggedLocked() const;
  // Wakes the writer: posted to the I/O thread, where the doorbell lives.
  void ringDoorbell();

  boost::asio::ip::tcp::socket conn_;
  const std::string addr_;
  const bool inbound_;
  const Magic magic_;
  const PeerTimeouts timeouts_;
  std::optional<Session> v2_;
  // The session's packet buffers, kept for the life of the connection: the reader's for the
  // reader task, the writer's for the writer task.
  PacketReader packetReader_;
  PacketWriter packetWriter_;

  // The writer sleeps on the doorbell; it is set to expire in the past to wake it, so a ring that
  // comes before the wait is not lost.
  boost::asio::steady_timer doorbell_;
  // The reader sleeps on this while the inbox has no room for its message.
  boost::asio::steady_timer readerWake_;
  std::function<void()> onRoom_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> brokeProtocol_{false};
  std::once_flag quitOnce_;

  mutable std::mutex mu_;  // guards outbound_ and version_
  std::condition_variable roomCv_;
  std::deque<std::shared_ptr<const NetMessage>> outbound_;
  size_t outboundBytes_ = 0;
  PeerVersion version_;

  const std::chrono::steady_clock::time_point connectedAt_;
  // Nanoseconds of the steady clock, 0 for never; the round trip in microseconds, -1 for none.
  std::atomic<int64_t> lastBlockAt_{0};
  std::atomic<int64_t> lastTxAt_{0};
  std::atomic<int64_t> claimUntil_{0};
  std::atomic<uint64_t> shownHeight_{0};
  std::atomic<uint64_t> pingNonce_{0};
  std::atomic<int64_t> pingSentAt_{0};
  std::atomic<int64_t> minPingUs_{-1};
  // KnowsTx's record (message thread only).
  std::unordered_set<uint64_t> knownTxs_;
  std::deque<uint64_t> knownTxOrder_;
  std::unordered_set<uint64_t> knownShortTxs_;
  std::deque<uint64_t> knownShortTxOrder_;
};

}  // namespace dvnt::network
