#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "network/transport/session.h"
#include "network/transport/session_io.h"
#include "stream_pair.h"

namespace dvnt::network {
namespace {

namespace asio = boost::asio;
using testing::RunBoth;
using testing::RunToEnd;
using testing::Socket;
using testing::StreamPair;
using testing::WriteRaw;

TEST(HandshakeTest, TwoEndsAgreeAndExchangePackets) {
  StreamPair pair;
  auto [initiator, responder] =
      RunBoth(pair.io, performHandshake(pair.a, true), performHandshake(pair.b, false));
  ASSERT_TRUE(initiator && responder);
  ASSERT_TRUE(initiator->has_value()) << initiator->error().message();
  ASSERT_TRUE(responder->has_value()) << responder->error().message();
  EXPECT_EQ(pair.PendingAtA(), 0u);  // each side read exactly the other's 64 bytes
  EXPECT_EQ(pair.PendingAtB(), 0u);

  Session& i = **initiator;
  Session& r = **responder;
  // The coroutine reaches its captures through this lambda object, so the lambda must outlive the
  // run that drives it.
  auto exchange = [&](int n) -> asio::awaitable<bool> {
    for (int k = 0; k < n; ++k) {
      // Payloads grow from empty (k = 0) to 40 bytes of 0x04 (k = 4), so the zero-length packet is
      // covered too.
      const Bytes text(k * 10, static_cast<uint8_t>(k));
      if (!co_await i.WritePacket(pair.a, text)) co_return false;
      auto at_r = co_await r.ReadPacket(pair.b);
      if (!at_r || *at_r != text) co_return false;
      if (!co_await r.WritePacket(pair.b, text)) co_return false;
      auto at_i = co_await i.ReadPacket(pair.a);
      if (!at_i || *at_i != text) co_return false;
    }
    co_return true;
  };
  EXPECT_EQ(RunToEnd(pair.io, exchange(5)), std::optional<bool>(true));
}

TEST(HandshakeTest, FreshKeysEveryTime) {
  // Two handshakes over the same kind of ends give unrelated sessions: a packet of one does not
  // open under the other.
  StreamPair first, second;
  auto [a1, b1] =
      RunBoth(first.io, performHandshake(first.a, true), performHandshake(first.b, false));
  auto [a2, b2] =
      RunBoth(second.io, performHandshake(second.a, true), performHandshake(second.b, false));
  ASSERT_TRUE(a1 && b1 && a2 && b2 && a1->has_value() && b2->has_value());
  // Sealed by an initiator and opened by a responder, so the roles fit and only the differing
  // sessions can make the opening fail.
  auto packet = (*a1)->SealPacket(Bytes(8, 1));
  ASSERT_TRUE(packet.has_value());
  EXPECT_FALSE((*b2)->OpenPacket(Bytes(packet->begin() + 3, packet->end())).has_value());
}

// A peer that sends 10 of its 64 bytes and then stops sending: either role fails on the read.
TEST(HandshakeTest, PeerThatStopsAfterTenBytes) {
  for (bool initiator : {true, false}) {
    SCOPED_TRACE(initiator ? "initiator" : "responder");
    StreamPair pair;
    WriteRaw(pair.b, Bytes(10, 0x42));
    // Ends only b's sending direction: a's read meets the end of the stream after 10 bytes, while
    // b can still receive the key counted below.
    pair.b.shutdown(Socket::shutdown_send);
    auto result = RunToEnd(pair.io, performHandshake(pair.a, initiator));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), "v2transport: recv pubkey: unexpected EOF");
    // The responder never got to send its key; the initiator had sent its 64 bytes first.
    EXPECT_EQ(pair.PendingAtB(), initiator ? 64u : 0u);
  }
}

TEST(HandshakeTest, PeerThatSendsNothing) {
  StreamPair pair;
  pair.b.shutdown(Socket::shutdown_send);
  auto result = RunToEnd(pair.io, performHandshake(pair.a, false));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // With no byte read the error is a plain EOF; a partial key, as in the test above, gives
  // "unexpected EOF".
  EXPECT_EQ(result->error().message(), "v2transport: recv pubkey: EOF");
}

TEST(HandshakeTest, PeerThatHasClosed) {
  StreamPair pair;
  pair.b.close();
  // The initiator role makes the send the first step to fail; a responder would start with the
  // read.
  auto result = RunToEnd(pair.io, performHandshake(pair.a, true));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().message().starts_with("v2transport: send pubkey: "))
      << result->error().message();
}

}  // namespace
}  // namespace dvnt::network
