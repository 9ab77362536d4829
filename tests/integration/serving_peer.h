// A peer played by the test for a node process to dial: it listens on 127.0.0.1, answers the
// encrypted handshake as the accepting side, and serves a chain of blocks held in memory — its
// version with the chain's height, headers after the first locator hash it knows, blocks asked
// for (each after a delay, or never when it stalls), pongs. Its own thread runs every
// connection; the destructor stops it.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/params.h"
#include "network/transport/message.h"
#include "network/transport/packet_stream.h"
#include "network/transport/payloads.h"
#include "network/peers/peer.h"
#include "network/peer_server.h"
#include "network/transport/session_io.h"
#include "primitives/block.h"

namespace dvnt::testing {

// Plays the remote side of a connection on one background thread that runs io_. The constructor
// fills the index, queues accept() and only then starts the thread; accept() spawns one serve()
// coroutine per connection, which does the handshake and then answers messages one at a time
// through send(). The blocks and the index do not change after that, so the thread reads them
// without a lock, and served_ is atomic because the test reads it from its own thread.
class ServingPeer {
 public:
  // blocks: heights 1 to N in order on the network's genesis block. stall: headers are served,
  // blocks never. delay: the wait before each block sent.
  ServingPeer(const chain::ChainParams& params, std::vector<primitives::Block> blocks, bool stall,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : magic_(network::MagicOf(params)),
        blocks_(std::move(blocks)),
        stall_(stall),
        delay_(delay),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Maps a block's hash to its position, which is its height minus one: the block at height 1 is
    // at 0. Genesis is not in the index.
    for (size_t i = 0; i < blocks_.size(); ++i) index_[blocks_[i].Header.Hash()] = i;
    // Queued before the thread starts, because run() returns at once when the context has no work.
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~ServingPeer() {
    // accept() waits for connections without end, so run() would not return by itself and the join
    // would hang without this stop.
    io_.stop();
    thread_.join();
  }
  ServingPeer(const ServingPeer&) = delete;
  ServingPeer& operator=(const ServingPeer&) = delete;

  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Counts sends, not distinct blocks: a block asked for twice adds two.
  size_t BlocksServed() const { return served_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      // as_tuple hands errors over as values, so a failed accept ends the loop instead of
      // throwing.
      if (ec) co_return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      boost::asio::co_spawn(io_, serve(shared), boost::asio::detached);
    }
  }

  // The reference parameters stay valid because callers co_await the call in the same expression,
  // which keeps a temporary payload alive until the flush is done.
  boost::asio::awaitable<void> send(network::Session& session, tcp::socket& socket,
                                    std::string_view command, const Bytes& payload) {
    network::PacketWriter writer;
    if (!writer.AppendFrame(session, command, payload, magic_)) co_return;
    co_await writer.Flush(socket);
  }

  // Takes the pointer by value so that the coroutine owns the socket; returning, as it does on a
  // failed handshake or an unreadable message, drops it.
  boost::asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    auto session = co_await network::performHandshake(*socket, false);
    if (!session) co_return;
    network::PacketReader reader;
    while (true) {
      auto plaintext = co_await reader.Next(*session, *socket);
      if (!plaintext) co_return;
      auto message = network::DecodeMessage(*plaintext, magic_);
      if (!message) co_return;
      const std::string& cmd = message->Command;
      if (cmd == network::kCmdVersion) {
        co_await send(*session, *socket, network::kCmdVerAck, {});
        network::VersionMsg version;
        version.Version = network::kProtocolVersion;
        version.UserAgent = "/serving-peer/";
        // With three blocks this announces height 3, as genesis counts as 0.
        version.StartHeight = static_cast<int32_t>(blocks_.size());
        co_await send(*session, *socket, network::kCmdVersion, version.Encode());
      } else if (cmd == network::kCmdPing && message->Payload.size() >= 8) {
        co_await send(*session, *socket, network::kCmdPong, message->Payload);
      } else if (cmd == network::kCmdGetHeaders) {
        auto request = network::DecodeGetHeadersMsg(message->Payload);
        if (!request) co_return;
        // If no locator hash is known, as when the node has only genesis, the headers start at
        // height 1.
        size_t start = 0;
        for (const Hash& hash : request->BlockLocator) {
          if (auto it = index_.find(hash); it != index_.end()) {
            // For example, with five blocks and a locator hash at height 3, the position is 2,
            // start becomes 3, and the headers of heights 4 and 5 are sent.
            start = it->second + 1;
            break;
          }
        }
        network::HeadersMsg headers;
        for (size_t i = start;
             i < blocks_.size() && headers.Headers.size() < network::kMaxHeadersPerMessage; ++i) {
          headers.Headers.push_back(blocks_[i].Header);
        }
        // A node already at the tip gets no reply rather than an empty headers message.
        if (!headers.Headers.empty()) {
          co_await send(*session, *socket, network::kCmdHeaders, headers.Encode());
        }
      } else if (cmd == network::kCmdGetData && !stall_) {
        auto request = network::DecodeInvMsg(message->Payload);
        if (!request) co_return;
        for (const auto& item : request->Items) {
          auto it = index_.find(item.Hash);
          // Unknown blocks and other item types are skipped without telling the node.
          if (item.Type != network::kInvTypeBlock || it == index_.end()) continue;
          // The wait is per block and holds up this connection's loop: ten blocks at 100 ms take
          // at least a second, and a ping sent meanwhile is answered afterwards. Other connections
          // go on.
          if (delay_.count() > 0) {
            boost::asio::steady_timer timer(io_, delay_);
            co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
          co_await send(*session, *socket, network::kCmdBlock, blocks_[it->second].Serialize());
          ++served_;
        }
      }
    }
  }

  const network::Magic magic_;
  const std::vector<primitives::Block> blocks_;
  std::map<Hash, size_t> index_;
  const bool stall_;
  const std::chrono::milliseconds delay_;
  // Declared before acceptor_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<size_t> served_{0};
  std::jthread thread_;
};

}  // namespace dvnt::testing
