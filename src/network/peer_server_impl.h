// The peer server's insides, shared by its source files and its tests: the threads, the peer
// table, the message queue and the handlers. Heavy (Asio): not for other components.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/payloads.h"
#include "network/peer.h"
#include "network/peer_server.h"

namespace dvnt::network {

class PeerServer::Impl {
 public:
  Impl(chain::Blockchain& chain, mempool::TxPool& pool, mempool::OrphanPool& orphans,
       const chain::ChainParams& params, PeerServerOptions options);
  ~Impl();

  Status Start(const std::string& listenAddr);
  void Stop();

  // --- Connections (peer_server.cc), on the I/O thread unless said otherwise. ---
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> setupInbound(std::shared_ptr<Peer> peer);
  boost::asio::awaitable<Status> connectPeer(std::string address);
  boost::asio::awaitable<void> seedReconnectLoop(std::string seed);
  boost::asio::awaitable<void> pingLoop();
  boost::asio::awaitable<bool> isSelfAddr(const std::string& address);
  // Waits for d; true when the server stopped first. messageThread: called from a task of the
  // message thread (each thread has its own stop timer).
  boost::asio::awaitable<bool> sleepOrQuit(std::chrono::milliseconds d, bool messageThread = false);
  void ConnectSeeds(const std::vector<std::string>& addresses);
  PeerTimeouts peerTimeouts() const;

  // --- The peer table; safe from any thread. ---
  void addPeer(const std::shared_ptr<Peer>& peer);
  void removePeer(const std::string& address);
  bool hasPeer(const std::string& address) const;
  size_t PeerCount() const;
  std::vector<PeerInfo> GetPeerInfo() const;
  void broadcast(std::string_view command, const Bytes& payload);
  void broadcastExcept(std::string_view command, const Bytes& payload, const std::string& skip);
  std::pair<int32_t, size_t> BestPeerHeight() const;

  // --- Messages and sync (handlers.cc), on the message thread. ---
  boost::asio::awaitable<void> messageLoop();
  boost::asio::awaitable<void> syncLoop();
  void handleMessage(const std::shared_ptr<Peer>& peer, const NetMessage& message);
  void handleVersion(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handlePing(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleInv(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleGetData(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleBlock(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleGetBlocks(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleGetHeaders(const std::shared_ptr<Peer>& peer, ByteView payload);
  void handleHeaders(const std::shared_ptr<Peer>& peer, ByteView payload);
  void maybeRequestSync(const std::shared_ptr<Peer>& peer);
  void sendGetBlocks(const std::shared_ptr<Peer>& peer);
  std::vector<Hash> BlockLocator() const;
  // The main-chain height after the first locator hash the chain knows (0 when none is known).
  uint64_t locatorStart(const std::vector<Hash>& locator) const;
  Status WaitForInitialSync(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

  // --- Transactions (tx_relay.cc), on the message thread. ---
  void handleTx(const std::shared_ptr<Peer>& peer, ByteView payload);
  void acceptOrOrphan(const primitives::TxRef& tx, const std::string& source);
  // The fee, or nothing when a spent output is unknown or the outputs exceed the inputs.
  std::optional<int64_t> computeFeeFromUTXO(const primitives::Transaction& tx) const;

  chain::Blockchain& bc;
  mempool::TxPool& pool;
  mempool::OrphanPool& orphans;
  const chain::ChainParams& params;
  const PeerServerOptions options;

  boost::asio::io_context ioc;     // sockets, timers, peers
  boost::asio::io_context msgIoc;  // the message task and the sync task
  MessageChannel msgCh;
  std::atomic<bool> quit{false};
  std::once_flag stopOnce;

  mutable std::shared_mutex mu;  // guards peers
  std::map<std::string, std::shared_ptr<Peer>> peers;

  std::mutex syncReqMu;  // guards lastSyncReq
  std::optional<std::chrono::steady_clock::time_point> lastSyncReq;

  std::mutex seedMu;                            // guards seedPeer
  std::map<std::string, std::string> seedPeer;  // a seed as given -> the table key of its peer

  mutable std::mutex listenMu;  // guards listenAddr
  std::string listenAddr;

 private:
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::steady_timer quitTimer_;     // on ioc; expires in the past once stopped
  boost::asio::steady_timer msgQuitTimer_;  // the same on msgIoc
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> ioWork_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> msgWork_;
  std::jthread ioThread_;
  std::jthread msgThread_;
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;  // wakes WaitForInitialSync on Stop
  bool started_ = false;
};

// True when the error of block acceptance means the block's ancestors are missing here.
bool isMissingParentErr(const Error* err);

}  // namespace dvnt::network
