/*
 * Checks how one network message is framed, both from bytes held in memory and from a connected
 * socket pair. A frame is a 24-byte header (4 magic bytes, a 12-byte command, a little-endian
 * length, a 4-byte checksum) followed by the payload. Good frames come from EncodeMessage; broken
 * ones are made by cutting or flipping such a frame, or by pairing RawHeader with a payload that
 * does not fit it. The stream tests expect the same error texts as the in-memory ones, so the two
 * ways of decoding have to stay in step.
 */
#include "network/transport/message.h"

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "network/transport/message_io.h"
#include "stream_pair.h"
#include "util/hex.h"

namespace dvnt::network {
namespace {

using dvnt::testing::Hex;
namespace asio = boost::asio;
using testing::RunToEnd;
using testing::Socket;
using testing::StreamPair;
using testing::WriteRaw;
using util::ToHex;

const Magic kMagic = {0x44, 0x56, 0x4e, 0x54};  // "DVNT"
const Magic kOtherMagic = {0x74, 0x44, 0x56, 0x4e};

// A 24-byte header with the given command field, length and checksum, no payload.
Bytes RawHeader(const Magic& magic, std::string_view command12, uint32_t length,
                std::string_view checksum_hex) {
  Bytes out(magic.begin(), magic.end());
  // The field starts as twelve zeros, so a shorter command ends up zero padded. The copy has no
  // bound of its own: command12 must hold at most 12 bytes.
  Bytes command(12, 0);
  std::copy(command12.begin(), command12.end(), command.begin());
  Append(out, command);
  AppendLE(out, length);
  Append(out, Hex(checksum_hex));
  return out;
}

// Success becomes a text that matches no expected error, so a frame accepted by mistake fails the
// comparison instead of reading an error that is not there.
std::string ErrorOf(const Result<NetMessage>& r) {
  return r.has_value() ? std::string("<no error>") : r.error().message();
}

TEST(MessageTest, FramesAnEmptyPayloadWithTheChecksumOfTheEmptyInput) {
  const Bytes frame = EncodeMessage("verack", {}, kMagic);
  // SHA3-256("") begins a7ffc6f8.
  EXPECT_EQ(ToHex(frame),
            "44564e54"
            "76657261636b000000000000"
            "00000000"
            "a7ffc6f8");
  auto msg = DecodeMessage(frame, kMagic);
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->Command, "verack");
  EXPECT_TRUE(msg->Payload.empty());
  EXPECT_EQ(msg->Magic, kMagic);
}

TEST(MessageTest, CommandsOfTwelveBytesAndLonger) {
  // Exactly 12 bytes fill the field with no zero byte and decode whole.
  const Bytes frame = EncodeMessage("getheadersXY", Hex("01"), kMagic);
  EXPECT_EQ(std::string(frame.begin() + 4, frame.begin() + 16), "getheadersXY");
  // On a decoding error value_or supplies a default message, whose command cannot match, so the
  // check fails without touching a missing value.
  EXPECT_EQ(DecodeMessage(frame, kMagic).value_or(NetMessage{}).Command, "getheadersXY");
  // A longer command is cut to its first 12 bytes.
  EXPECT_EQ(EncodeMessage("getheadersXYZ", Hex("01"), kMagic), frame);
}

// The command is built with an explicit length of 8, because construction from the literal alone
// would stop at the embedded zero and drop "junk".
TEST(MessageTest, CommandEndsAtItsFirstZeroByte) {
  // The bytes after the first zero are not examined.
  Bytes frame = RawHeader(kMagic, std::string("inv\0junk", 8), 0, "a7ffc6f8");
  EXPECT_EQ(DecodeMessage(frame, kMagic).value_or(NetMessage{}).Command, "inv");
}

TEST(MessageTest, PayloadRoundTripsAndLaterBytesAreIgnored) {
  const Bytes payload = Hex("0102030405");
  Bytes frame = EncodeMessage("ping", payload, kMagic);
  ASSERT_EQ(frame.size(), kMessageHeaderSize + payload.size());
  // The length sits at offset 16, after 4 bytes of magic and 12 of command, low byte first: 5 is
  // written as 05000000.
  EXPECT_EQ(ToHex(ByteView(frame).subspan(16, 4)), "05000000");
  frame.push_back(0xEE);
  auto msg = DecodeMessage(frame, kMagic);
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->Payload, payload);
}

TEST(MessageTest, RefusesBadFrames) {
  const Bytes good = EncodeMessage("tx", Hex("aabbcc"), kMagic);
  Bytes bad_checksum = good;
  // Flips a bit of the first payload byte and leaves the header whole, so only the checksum can
  // disagree.
  bad_checksum[kMessageHeaderSize] ^= 0x01;
  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  };
  // A part with no bytes at all gives "EOF", and a part that was begun gives "unexpected EOF". The
  // over-limit frame is a bare header, so its error also shows that the length is judged before
  // the payload is looked for.
  const Case cases[] = {
      {"empty", {}, "read message header: EOF"},
      {"short header", Bytes(good.begin(), good.begin() + 10),
       "read message header: unexpected EOF"},
      {"other network", EncodeMessage("tx", Hex("aabbcc"), kOtherMagic),
       "magic mismatch: expected 44564e54, got 7444564e"},
      {"over the limit", RawHeader(kMagic, "block", kMaxPayloadSize + 1, "00000000"),
       "payload length 33554433 exceeds maximum 33554432"},
      {"no payload", Bytes(good.begin(), good.begin() + 24), "read payload: EOF"},
      {"short payload", Bytes(good.begin(), good.end() - 1), "read payload: unexpected EOF"},
      {"bad checksum", bad_checksum, "message checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(DecodeMessage(c.frame, kMagic)), c.error);
  }
}

// The limit itself is allowed: 33554432 bytes pass here, while one more is refused in the tests
// around this one.
TEST(MessageTest, AcceptsAPayloadOfExactlyTheLimit) {
  const Bytes payload(kMaxPayloadSize, 0x5A);
  auto msg = DecodeMessage(EncodeMessage("block", payload, kMagic), kMagic);
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->Payload.size(), kMaxPayloadSize);
}

TEST(MessageStreamTest, ReadsFramesInARowThenEOF) {
  StreamPair pair;
  WriteRaw(pair.a, EncodeMessage("version", Hex("0102"), kMagic));
  WriteRaw(pair.a, EncodeMessage("verack", {}, kMagic));
  // Closing only the sending side lets b read both frames first and then meet the end exactly on a
  // frame boundary, which is reported as a plain ErrEOF.
  pair.a.shutdown(Socket::shutdown_send);
  auto first = RunToEnd(pair.io, DecodeMessage(pair.b, kMagic));
  auto second = RunToEnd(pair.io, DecodeMessage(pair.b, kMagic));
  auto third = RunToEnd(pair.io, DecodeMessage(pair.b, kMagic));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->value_or(NetMessage{}).Command, "version");
  EXPECT_EQ(first->value_or(NetMessage{}).Payload, Hex("0102"));
  EXPECT_EQ(second->value_or(NetMessage{}).Command, "verack");
  ASSERT_FALSE(third->has_value());
  EXPECT_EQ(third->error().message(), "read message header: EOF");
  EXPECT_TRUE(Is(third->error(), ErrEOF));
}

TEST(MessageStreamTest, RefusesAnOversizedLengthBeforeReadingThePayload) {
  StreamPair pair;
  WriteRaw(pair.a, RawHeader(kMagic, "block", kMaxPayloadSize + 1, "00000000"));
  WriteRaw(pair.a, Bytes(100, 0));  // payload bytes that must stay unread
  auto msg = RunToEnd(pair.io, DecodeMessage(pair.b, kMagic));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(ErrorOf(*msg), "payload length 33554433 exceeds maximum 33554432");
  // All 100 bytes are still waiting, so the decoder took the 24 header bytes and nothing after
  // them.
  EXPECT_EQ(pair.PendingAtB(), 100u);
}

TEST(MessageStreamTest, StreamEndingInsideTheFrame) {
  const Bytes frame = EncodeMessage("inv", Bytes(40, 1), kMagic);
  struct Case {
    size_t sent;
    const char* error;
  };
  // The whole frame is 64 bytes. Sending 5 stops inside the header, 24 stops right after it, and
  // 30 leaves 6 of the 40 payload bytes.
  const Case cases[] = {
      {5, "read message header: unexpected EOF"},
      {24, "read payload: EOF"},
      {30, "read payload: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    StreamPair pair;
    WriteRaw(pair.a, ByteView(frame).first(c.sent));
    pair.a.shutdown(Socket::shutdown_send);
    auto msg = RunToEnd(pair.io, DecodeMessage(pair.b, kMagic));
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(ErrorOf(*msg), c.error);
  }
}

TEST(MessageStreamTest, WrongMagicAndChecksumEndTheRead) {
  StreamPair pair;
  WriteRaw(pair.a, EncodeMessage("ping", Bytes(8, 0), kOtherMagic));
  auto msg = RunToEnd(pair.io, DecodeMessage(pair.b, kMagic));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(ErrorOf(*msg), "magic mismatch: expected 44564e54, got 7444564e");

  StreamPair second;
  Bytes frame = EncodeMessage("ping", Bytes(8, 0), kMagic);
  // The last byte of the frame belongs to the payload, so the header still reads well and the
  // failure comes from the checksum.
  frame.back() ^= 0x80;
  WriteRaw(second.a, frame);
  auto bad = RunToEnd(second.io, DecodeMessage(second.b, kMagic));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(ErrorOf(*bad), "message checksum mismatch");
}

}  // namespace
}  // namespace dvnt::network
