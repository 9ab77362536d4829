// One peer's send queue: what waits for room, what is dropped at once, and what a disconnect does.
#include "network/peers/peer.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>

#include "chain/params.h"
#include "common/log_capture.h"

namespace dvnt::network {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// A peer on one end of a loopback connection whose writer never runs: its queue only fills.
struct StalledPeer {
  StalledPeer() {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    remote.connect(acceptor.local_endpoint());
    tcp::socket local(io);
    acceptor.accept(local);
    PeerTimeouts timeouts;
    timeouts.queueCapacity = 3;
    timeouts.sendWait = 50ms;
    peer = Peer::NewPeer(std::move(local), chain::TestnetParams(), true, timeouts);
  }
  boost::asio::io_context io;
  tcp::socket remote{io};
  std::shared_ptr<Peer> peer;
};

TEST(PeerTest, FullQueueDropsAnnouncementsAtOnceAndSyncMessagesAfterTheWait) {
  dvnt::testing::LogCapture log;
  StalledPeer s;
  const std::string prefix = "[peer " + s.peer->Addr() + "] ";
  for (int i = 0; i < 3; ++i) s.peer->Send({{}, "inv", Bytes{1}});
  EXPECT_EQ(s.peer->QueuedMessages(), 3u);

  const auto start = std::chrono::steady_clock::now();
  s.peer->Send({{}, "inv", Bytes{2}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(log.Count(prefix + "send queue full, dropping inv message"), 1u);

  s.peer->Send({{}, "getdata", Bytes{3}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(log.Count(prefix + "send queue blocked for 50ms, dropping getdata message"), 1u);
  EXPECT_EQ(s.peer->QueuedMessages(), 3u);

  // Once disconnected, sends return at once and quietly; a second disconnect changes nothing.
  s.peer->Disconnect();
  s.peer->Disconnect();
  s.peer->Send({{}, "getblocks", Bytes{4}});
  s.peer->Send({{}, "inv", Bytes{5}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(s.peer->Disconnecting());
}

}  // namespace
}  // namespace dvnt::network
