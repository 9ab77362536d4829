/*
 * Accepts peer connections, claims a very high chain height and announces block hashes, but merely
 * counts the getdata requests that follow. One thread runs the io_context, on which accept starts
 * a serve coroutine for each socket; serve reads messages, and send queues replies that drain
 * frames and flushes. Announce posts its work to that thread, so the connection list and the
 * queues need no lock. The two counters are atomic because callers read them from outside it.
 */
#include "simnet/liar_peer.h"

#include <atomic>
#include <boost/asio.hpp>
#include <list>
#include <thread>

#include "network/transport/message.h"
#include "network/transport/packet_stream.h"
#include "network/transport/payloads.h"
#include "network/peers/peer.h"
#include "network/peer_server.h"
#include "network/transport/session_io.h"
#include "util/host_port.h"

namespace dvnt::simnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Far enough ahead that every node thinks the liar worth asking.
constexpr int32_t kClaimedHeight = 10'000'000;

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Empty until the handshake succeeds. drain dereferences it unchecked, so nothing may be sent on
  // a connection before serve has filled it.
  std::optional<network::Session> session;
  std::deque<std::pair<std::string, Bytes>> queue;
  bool writing = false;
};

}  // namespace

struct LiarPeer::Impl : std::enable_shared_from_this<LiarPeer::Impl> {
  Impl(const chain::ChainParams& params, const tcp::endpoint& at)
      : magic(network::MagicOf(params)), acceptor(io, at) {}

  network::Magic magic;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::list<std::shared_ptr<Conn>> conns;  // io thread only
  std::atomic<size_t> connected{0}, ignored{0};
  std::jthread thread;

  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::make_shared<Conn>(std::move(socket))), asio::detached);
    }
  }

  void send(const std::shared_ptr<Conn>& c, std::string_view command, Bytes payload) {
    c->queue.emplace_back(std::string(command), std::move(payload));
    if (!c->writing) asio::co_spawn(io, drain(c), asio::detached);
  }

  asio::awaitable<void> drain(std::shared_ptr<Conn> c) {
    c->writing = true;
    while (!c->queue.empty() && c->socket.is_open()) {
      // One flush carries whatever is queued by now; messages queued while it is awaited wait for
      // the outer loop's next pass.
      network::PacketWriter writer;
      while (!c->queue.empty()) {
        auto [command, payload] = std::move(c->queue.front());
        c->queue.pop_front();
        // A message that cannot be framed is dropped, and those behind it still go out.
        if (!writer.AppendFrame(*c->session, command, payload, magic)) continue;
      }
      auto st = co_await writer.Flush(c->socket);
      if (!st) break;
    }
    c->writing = false;
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    auto session = co_await network::performHandshake(c->socket, false);
    if (!session) co_return;
    c->session.emplace(std::move(*session));
    // Listed only once the session exists, since Announce sends to every listed connection.
    conns.push_back(c);
    ++connected;
    network::PacketReader reader;
    while (true) {
      auto plaintext = co_await reader.Next(*c->session, c->socket);
      if (!plaintext) break;
      auto message = network::DecodeMessage(*plaintext, magic);
      if (!message) break;
      const std::string& cmd = message->Command;
      if (cmd == network::kCmdVersion) {
        send(c, network::kCmdVerAck, {});
        network::VersionMsg version;
        version.Version = network::kProtocolVersion;
        version.UserAgent = std::string(network::kUserAgent);
        version.StartHeight = kClaimedHeight;
        send(c, network::kCmdVersion, version.Encode());
      } else if (cmd == network::kCmdPing && message->Payload.size() >= 8) {
        send(c, network::kCmdPong, message->Payload);
      } else if (cmd == network::kCmdGetData) {
        // Counts messages, not items: one getdata naming three blocks adds 1. Commands without a
        // branch here go unanswered and uncounted.
        ++ignored;
      }
    }
    conns.remove(c);
    boost::system::error_code ignore;
    c->socket.close(ignore);
  }
};

LiarPeer::LiarPeer(const chain::ChainParams& params, const std::string& addr) {
  // The harness's own "ip:port": a malformed one ends the driver at start.
  const util::HostPort hp = util::SplitHostPort(addr).value();
  const tcp::endpoint at(asio::ip::make_address(hp.host),
                         static_cast<uint16_t>(std::stoul(hp.port)));
  impl_ = std::make_shared<Impl>(params, at);
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  // Started after accept is spawned, because run returns at once when the io_context has no work.
  impl_->thread = std::jthread([impl = impl_] { impl->io.run(); });
}

LiarPeer::~LiarPeer() {
  impl_->io.stop();
  // Joining while impl_ still holds its reference keeps the thread's own copy from being the last;
  // otherwise Impl would be destroyed on the very thread its jthread member must join.
  impl_->thread.join();
}

void LiarPeer::Announce(const Hash& hash) {
  asio::post(impl_->io, [impl = impl_, hash] {
    network::InvMsg inv;
    inv.Items.push_back({network::kInvTypeBlock, hash});
    const Bytes payload = inv.Encode();
    for (const auto& c : impl->conns) impl->send(c, network::kCmdInv, payload);
  });
}

size_t LiarPeer::Connections() const { return impl_->connected.load(); }
size_t LiarPeer::IgnoredRequests() const { return impl_->ignored.load(); }

}  // namespace dvnt::simnet
