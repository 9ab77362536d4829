// The buffered packet reader and the gathering writer against the plain session: the same bytes
// on the wire, packets split and joined anyhow by the stream, large ones past the read-ahead, and
// the same errors for a broken packet or a stream that ends.
#include "network/transport/packet_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "network/transport/message.h"
#include "network/transport/session_io.h"
#include "stream_pair.h"

namespace dvnt::network {
namespace {

namespace asio = boost::asio;
using testing::RunToEnd;
using testing::Socket;
using testing::StreamPair;
using testing::WriteRaw;

Session Derive(bool initiator) {
  Hash secret;
  secret.fill(0x3C);
  return deriveSession(secret, initiator).value();
}

Bytes Text(size_t size, uint8_t seed) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 31);
  return out;
}

asio::awaitable<Status> ReadInto(Socket& socket, Bytes& out) {
  Status st = co_await ReadFull(socket, out);
  co_return st;
}

asio::awaitable<Status> WriteEach(Session& session, Socket& socket,
                                  const std::vector<Bytes>& texts) {
  for (const Bytes& t : texts) {
    if (auto st = co_await session.WritePacket(socket, t); !st) co_return st;
  }
  co_return Status{};
}

asio::awaitable<Status> ReadEach(PacketReader& reader, Session& session, Socket& socket, size_t n,
                                 std::vector<Bytes>& got) {
  for (size_t i = 0; i < n; ++i) {
    auto p = co_await reader.Next(session, socket);
    if (!p) co_return Fail(p.error());
    got.emplace_back(p->begin(), p->end());
  }
  co_return Status{};
}

asio::awaitable<Status> WriteAndClose(Socket& socket, const Bytes& wire) {
  Status st = co_await WriteAll(socket, wire);
  socket.close();
  co_return st;
}

// Sizes around the read-ahead bound and the largest packet.
const std::vector<size_t> kSizes = {0,
                                    1,
                                    100,
                                    PacketReader::kReadAhead - kTagSize - 3,
                                    PacketReader::kReadAhead - kTagSize,
                                    PacketReader::kReadAhead,
                                    size_t{1} << 20,
                                    kMaxPacketPlaintext};

// The writer's packets are byte for byte those of SealPacket, and the reader opens packets that
// WritePacket wrote, whatever their sizes and however the stream cuts them.
TEST(PacketStreamTest, SameBytesAsThePlainSession) {
  Session plain = Derive(true);
  Session gathering = Derive(true);
  PacketWriter writer;
  Bytes expected;
  for (size_t i = 0; i < kSizes.size(); ++i) {
    const Bytes text = Text(kSizes[i], static_cast<uint8_t>(i));
    Bytes packet = plain.SealPacket(text).value();
    expected.insert(expected.end(), packet.begin(), packet.end());
    ASSERT_TRUE(writer.Append(gathering, text));
  }
  StreamPair pair;
  Bytes on_wire;
  // Read on b while a writes: the socket buffer is smaller than the packets.
  std::optional<Status> flushed;
  testing::Spawn(pair.io, writer.Flush(pair.a), flushed);
  std::optional<Status> drained;
  on_wire.resize(expected.size());
  testing::Spawn(pair.io, ReadInto(pair.b, on_wire), drained);
  testing::RunAll(pair.io);
  ASSERT_TRUE(flushed && *flushed);
  ASSERT_TRUE(drained && *drained);
  EXPECT_EQ(on_wire, expected);
  EXPECT_EQ(writer.size(), 0u);

  // The reader over packets of WritePacket, after a run of small ones that arrive in one read.
  Session sender = Derive(true);
  Session receiver = Derive(false);
  std::vector<Bytes> texts;
  for (int i = 0; i < 50; ++i) texts.push_back(Text(10 + i, static_cast<uint8_t>(i)));
  for (size_t i = 0; i < kSizes.size(); ++i) texts.push_back(Text(kSizes[i], 9));
  StreamPair link;
  PacketReader reader;
  std::vector<Bytes> got;
  auto [wrote, read] = testing::RunBoth(link.io, WriteEach(sender, link.a, texts),
                                        ReadEach(reader, receiver, link.b, texts.size(), got));
  ASSERT_TRUE(wrote && *wrote);
  ASSERT_TRUE(read && *read) << read->error().message();
  EXPECT_EQ(got, texts);
}

// A frame appended by the writer reads back as that message.
TEST(PacketStreamTest, FramesRoundTrip) {
  Session sender = Derive(true);
  Session receiver = Derive(false);
  const Magic magic = {1, 2, 3, 4};
  PacketWriter writer;
  ASSERT_TRUE(writer.AppendFrame(sender, "ping", Bytes(8, 7), magic));
  ASSERT_TRUE(writer.AppendFrame(sender, "verack", {}, magic));
  EXPECT_EQ(
      writer.AppendFrame(sender, "block", Bytes(kMaxPacketPlaintext), magic).error().message(),
      "v2transport: payload 4194328 exceeds max 4194304");
  StreamPair pair;
  ASSERT_TRUE(RunToEnd(pair.io, writer.Flush(pair.a)).value());
  PacketReader reader;
  for (auto [command, payload] : {std::pair<std::string, Bytes>{"ping", Bytes(8, 7)},
                                  std::pair<std::string, Bytes>{"verack", {}}}) {
    auto plaintext = RunToEnd(pair.io, reader.Next(receiver, pair.b)).value();
    ASSERT_TRUE(plaintext);
    auto message = DecodeMessage(*plaintext, magic);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Command, command);
    EXPECT_EQ(message->Payload, payload);
  }
}

// The errors of ReadPacket, from the buffered reader.
TEST(PacketStreamTest, BrokenPacketsAndEndedStreams) {
  struct Case {
    std::string name;
    std::function<Bytes(Session&)> wire;  // what the sender puts on the stream, then it closes
    std::string error;
    bool protocol;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Session&) { return Bytes(); }, "v2transport: read length: EOF", false},
      {"part of a length",
       [](Session&) {
         return Bytes{1, 2};
       },
       "v2transport: read length: unexpected EOF", false},
      {"short body",
       [](Session& s) {
         Bytes p = s.SealPacket(Bytes(100, 1)).value();
         p.resize(p.size() - 1);
         return p;
       },
       "v2transport: read ciphertext: unexpected EOF", false},
      {"short large body",
       [](Session& s) {
         Bytes p = s.SealPacket(Bytes(size_t{1} << 20, 1)).value();
         p.resize(p.size() - 1);
         return p;
       },
       "v2transport: read ciphertext: unexpected EOF", false},
      {"flipped bit",
       [](Session& s) {
         Bytes p = s.SealPacket(Bytes(100, 1)).value();
         p[50] ^= 1;
         return p;
       },
       "v2transport: authentication failed: chacha20poly1305: message authentication failed", true},
      {"length below the tag",
       [](Session& s) {
         Bytes p = {15, 0, 0};
         EXPECT_TRUE(s.sendLength.mask(p));
         return p;
       },
       "v2transport: ciphertext length 15 < tag size 16", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session sender = Derive(true);
    Session receiver = Derive(false);
    StreamPair pair;
    const Bytes wire = c.wire(sender);
    std::optional<Result<ByteView>> got;
    bool protocol = false;
    PacketReader reader;
    testing::Spawn(pair.io, reader.Next(receiver, pair.b, &protocol), got);
    std::optional<Status> wrote;
    testing::Spawn(pair.io, WriteAndClose(pair.a, wire), wrote);
    testing::RunAll(pair.io);
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(), c.error);
    EXPECT_EQ(protocol, c.protocol);
  }
}

}  // namespace
}  // namespace dvnt::network
