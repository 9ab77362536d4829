/*
 * Runs both ends of the encrypted packet session and compares what they produce with packets built
 * here from plain OpenSSL calls. The two ends come from one shared secret with opposite roles, so
 * what one side seals the other can open. A packet is a masked three-byte length followed by a
 * sealed body, and the two parts use separate ciphers whose counters advance together. A reader
 * must therefore take packets in the order they were sealed, which is why many cases below start
 * from freshly derived sessions. The later tests feed a reader damaged, out-of-range and truncated
 * input over a socket pair and check the exact error.
 */
#include "network/transport/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "crypto/hkdf.h"
#include "network/transport/message.h"
#include "network/transport/session_io.h"
#include "stream_pair.h"
#include "util/hex.h"

namespace dvnt::network {
namespace {

using dvnt::testing::Hex;
namespace asio = boost::asio;
using testing::RunBoth;
using testing::RunToEnd;
using testing::Socket;
using testing::StreamPair;
using testing::WriteRaw;
using util::ToHex;

// The bytes run 1, 8, 15 and so on without repeating, so a key schedule that reordered or dropped
// part of the secret would give different keys.
const Hash kSecret = [] {
  Hash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 7 + 1);
  return h;
}();

// Calling this with true and with false yields a matching pair, whose four counters all begin at
// 0.
Session Derive(bool initiator) {
  auto session = deriveSession(kSecret, initiator);
  EXPECT_TRUE(session.has_value());
  return std::move(*session);
}

// Straight OpenSSL, one fresh context per use, as an independent reference for the packet layout.
Bytes ReferenceChaCha20(ByteView key, uint64_t counter, size_t length) {
  uint8_t iv[16] = {};  // 32-bit block counter 0, then the 12-byte nonce: 4 zero bytes, counter
  // Little-endian, so counter 1 sets iv[8] to 1 and leaves the rest zero.
  for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
  Bytes out(length, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
  // The input is the zeroed output buffer itself; XOR with zeros leaves the bare keystream.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, out.data(), static_cast<int>(length)), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Returns the ciphertext, as long as the plaintext, with the 16-byte tag behind it.
Bytes ReferenceSeal(ByteView key, uint64_t counter, ByteView plaintext) {
  uint8_t nonce[12] = {};
  // The same nonce as in the length mask, but this cipher's IV has no block counter in front, so
  // the counter starts at byte 4 instead of 8.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  Bytes out(plaintext.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                              static_cast<int>(plaintext.size())),
            1);
  // Writes no further bytes for this cipher, but it completes the tag, which cannot be fetched
  // before it.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The packet a side must send as its counter-th packet: masked length, then sealed body.
Bytes ReferencePacket(ByteView content_key, ByteView length_key, uint64_t counter,
                      ByteView plaintext) {
  // Sealed before the header is built, because the length on the wire counts the tag too: a 4-byte
  // plaintext gives 20.
  Bytes body = ReferenceSeal(content_key, counter, plaintext);
  Bytes mask = ReferenceChaCha20(length_key, counter, 3);
  const size_t length = body.size();
  // Low byte first: a 300-byte plaintext has a 316-byte body, 0x13c, so 3c 01 00 goes under the
  // mask.
  Bytes out = {static_cast<uint8_t>(length ^ mask[0]),
               static_cast<uint8_t>((length >> 8) ^ mask[1]),
               static_cast<uint8_t>((length >> 16) ^ mask[2])};
  Append(out, body);
  return out;
}

TEST(CipherTest, LengthMaskIsTheChaCha20KeystreamOfBlockZero) {
  // RFC 8439 A.1 test vector 1: the all-zero key and nonce, block 0, begins 76 b8 e0.
  lengthCipher cipher(CipherKey{});
  // Masking is an XOR, so zero input shows the keystream as it is.
  std::array<uint8_t, 3> bytes = {0, 0, 0};
  ASSERT_TRUE(cipher.mask(bytes).has_value());
  EXPECT_EQ(ToHex(bytes), "76b8e0");
  EXPECT_EQ(cipher.counter(), 1u);
  // Masking twice with the same counter restores the bytes.
  lengthCipher again(CipherKey{});
  // Needs a second cipher, since the first has moved on to counter 1 and would apply another
  // keystream.
  ASSERT_TRUE(again.mask(bytes).has_value());
  EXPECT_EQ(ToHex(bytes), "000000");
}

TEST(CipherTest, LengthMaskNeedsExactlyThreeBytes) {
  lengthCipher cipher(CipherKey{});
  for (size_t size : {0, 2, 4}) {
    Bytes bytes(size, 0);
    auto ok = cipher.mask(bytes);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), "v2transport: length mask must be 3 bytes");
  }
  // A wrong size is refused before the counter is used, unlike a failed open, which still consumes
  // one.
  EXPECT_EQ(cipher.counter(), 0u);
}

TEST(CipherTest, SealOpenAndCountersMoveOnFailureToo) {
  CipherKey key;
  key.fill(0x33);
  packetCipherImpl sender(key);
  packetCipherImpl receiver(key);
  const Bytes sealed = sender.seal(AsBytes("hello"));
  EXPECT_EQ(sealed, ReferenceSeal(key, 0, AsBytes("hello")));
  // value_or turns a failure into empty bytes, so it shows up as a plain mismatch.
  EXPECT_EQ(receiver.open(sealed).value_or(Bytes{}),
            Bytes(AsBytes("hello").begin(), AsBytes("hello").end()));
  // A ciphertext shorter than a tag, and a replayed one, fail; each use still takes a nonce.
  auto short_one = receiver.open(Bytes(15, 0));
  ASSERT_FALSE(short_one.has_value());
  // Input too short to hold a tag reports the same error kind as a tag that does not verify.
  EXPECT_TRUE(Is(short_one.error(), ErrAuthentication));
  // These bytes were sealed under counter 0, while the receiver is now at 2, so the tag cannot
  // match.
  EXPECT_FALSE(receiver.open(sealed).has_value());
  // One good open, one short input and one replay make 3.
  EXPECT_EQ(receiver.counter(), 3u);
  EXPECT_EQ(sender.counter(), 1u);
}

// The key schedule and nonces, byte for byte against an independent construction: the first
// packet in each direction uses counter 0 for both its length mask and its body, the second 1.
TEST(SessionTest, PacketsFollowTheKeyScheduleAndNonceCounters) {
  auto okm = crypto::HKDFSHA256(kSecret, {}, AsBytes("dorvant_v2_transport_v1"), 128);
  ASSERT_TRUE(okm.has_value());
  // The output splits into four 32-byte keys: k0 and k1 seal the bodies sent by the initiator and
  // the responder, k2 and k3 mask their lengths.
  const ByteView k0 = ByteView(*okm).subspan(0, 32), k1 = ByteView(*okm).subspan(32, 32);
  const ByteView k2 = ByteView(*okm).subspan(64, 32), k3 = ByteView(*okm).subspan(96, 32);

  Session initiator = Derive(true);
  Session responder = Derive(false);
  // The second text is long enough for its length to need the second header byte.
  const Bytes first = Hex("00112233"), second = Bytes(300, 0x44);
  for (uint64_t counter : {0, 1}) {
    const Bytes& text = counter == 0 ? first : second;
    EXPECT_EQ(initiator.SealPacket(text).value_or(Bytes{}), ReferencePacket(k0, k2, counter, text));
    EXPECT_EQ(responder.SealPacket(text).value_or(Bytes{}), ReferencePacket(k1, k3, counter, text));
  }
  EXPECT_EQ(initiator.sendContent.counter(), 2u);
  EXPECT_EQ(initiator.sendLength.counter(), 2u);
  // Sending leaves the receiving ciphers untouched, so the two directions can progress
  // independently.
  EXPECT_EQ(initiator.recvContent.counter(), 0u);
  EXPECT_EQ(initiator.recvLength.counter(), 0u);
}

TEST(SessionTest, InitiatorAndResponderReadEachOthersPacketsInARow) {
  StreamPair pair;
  Session initiator = Derive(true);
  Session responder = Derive(false);
  // The 70000-byte text gives a body of 70016, 0x11180, which uses all three length bytes; the
  // empty one is a body of nothing but the tag.
  const std::vector<Bytes> texts = {Hex("01"), Bytes{}, Bytes(70000, 0xAB),
                                    EncodeMessage("ping", Bytes(8, 7), {1, 2, 3, 4})};
  // The second round keeps the same sessions, so it passes only if the counters carry on from 4.
  for (int round = 0; round < 2; ++round) {
    // Both directions at once: each side writes every packet, then reads the other's.
    auto side = [&texts](Session& s, Socket& socket) -> asio::awaitable<std::vector<Bytes>> {
      for (const Bytes& text : texts) {
        Status ok = co_await s.WritePacket(socket, text);
        EXPECT_TRUE(ok.has_value()) << ok.error().message();
      }
      std::vector<Bytes> got;
      for (size_t i = 0; i < texts.size(); ++i) {
        Result<Bytes> packet = co_await s.ReadPacket(socket);
        EXPECT_TRUE(packet.has_value()) << packet.error().message();
        got.push_back(packet.value_or(Bytes{}));
      }
      co_return got;
    };
    // The lambda must outlive both coroutines, because they reach the captured texts through it.
    auto [a, b] = RunBoth(pair.io, side(initiator, pair.a), side(responder, pair.b));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, texts);
    EXPECT_EQ(*b, texts);
  }
  // Four texts in two rounds: 8.
  EXPECT_EQ(initiator.recvContent.counter(), 2 * texts.size());
}

TEST(SessionTest, AFlippedCiphertextBitFailsAuthentication) {
  Session sender = Derive(true);
  // The packet is 34 bytes: 3 of length, 15 of ciphertext, 16 of tag.
  const Bytes packet = *sender.SealPacket(AsBytes("a frame's bytes"));
  for (size_t at : {size_t{3}, size_t{10}, packet.size() - 1}) {  // body start, middle, tag
    SCOPED_TRACE(at);
    StreamPair pair;
    // A new receiver per case, since the packet was sealed under counter 0 and a failed open would
    // have moved past it.
    Session receiver = Derive(false);
    Bytes tampered = packet;
    // The length bytes stay intact, so the reader takes in the whole body and the failure comes
    // from the tag.
    tampered[at] ^= 0x01;
    WriteRaw(pair.a, tampered);
    auto read = RunToEnd(pair.io, receiver.ReadPacket(pair.b));
    // The outer value comes from RunToEnd; the inner one is the result of ReadPacket itself.
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(
        read->error().message(),
        "v2transport: authentication failed: chacha20poly1305: message authentication failed");
    EXPECT_TRUE(Is(read->error(), ErrAuthentication));
  }
}

TEST(SessionTest, LargestPlaintextIsSentAndOneMoreIsRefusedBeforeWriting) {
  StreamPair pair;
  Session initiator = Derive(true);
  Session responder = Derive(false);
  const Bytes largest(kMaxPacketPlaintext, 0x5C);
  // Writer and reader run together, because a packet of over 4 MiB may not fit in the socket
  // buffers and a lone write could wait for good.
  auto [sent, received] =
      RunBoth(pair.io, initiator.WritePacket(pair.a, largest), responder.ReadPacket(pair.b));
  ASSERT_TRUE(sent && received);
  EXPECT_TRUE(sent->has_value());
  ASSERT_TRUE(received->has_value()) << received->error().message();
  EXPECT_EQ(received->value().size(), kMaxPacketPlaintext);  // so L was 4194320
  EXPECT_EQ(received->value(), largest);

  const Bytes too_large(kMaxPacketPlaintext + 1, 0x5C);
  auto refused = RunToEnd(pair.io, initiator.WritePacket(pair.a, too_large));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().message(), "v2transport: payload 4194305 exceeds max 4194304");
  // Not even the masked length went out; a header without its body would leave the peer waiting in
  // the middle of a packet.
  EXPECT_EQ(pair.PendingAtB(), 0u);
  // No counter moved: the next packet still reads.
  auto [next_sent, next] =
      RunBoth(pair.io, initiator.WritePacket(pair.a, Hex("aa")), responder.ReadPacket(pair.b));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->value_or(Bytes{}), Hex("aa"));
}

TEST(SessionTest, LengthsOutOfRangeAreRefusedBeforeTheBody) {
  struct Case {
    uint32_t length;
    const char* error;
  };
  // One below the smallest legal length of 16, zero, and one above the largest, 4194320.
  const Case cases[] = {
      {15, "v2transport: ciphertext length 15 < tag size 16"},
      {0, "v2transport: ciphertext length 0 < tag size 16"},
      {kMaxPacketCiphertext + 1, "v2transport: ciphertext length 4194321 > max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    StreamPair pair;
    Session twin = Derive(true);  // masks with the key and counter the receiver expects
    Session receiver = Derive(false);
    // Low byte first, as on the wire: 4194321 is 0x400011, so 11 00 40 before masking.
    std::array<uint8_t, 3> masked = {static_cast<uint8_t>(c.length),
                                     static_cast<uint8_t>(c.length >> 8),
                                     static_cast<uint8_t>(c.length >> 16)};
    ASSERT_TRUE(twin.sendLength.mask(masked).has_value());
    WriteRaw(pair.a, masked);
    WriteRaw(pair.a, Bytes(20, 0));  // would-be body bytes, which must stay unread
    auto read = RunToEnd(pair.io, receiver.ReadPacket(pair.b));
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(read->error().message(), c.error);
    // The three length bytes were consumed and nothing more.
    EXPECT_EQ(pair.PendingAtB(), 20u);
  }
}

TEST(SessionTest, StreamEndingInsideAPacket) {
  Session sender = Derive(true);
  // 69 bytes in all: 3 of length and a 66-byte body.
  const Bytes packet = *sender.SealPacket(Bytes(50, 1));
  struct Case {
    size_t sent;
    const char* error;
  };
  // A stream that ends exactly where a part begins reads as EOF, and one that ends within a part
  // as unexpected EOF: 40 bytes are the length plus 37 of the 66 body bytes.
  const Case cases[] = {
      {0, "v2transport: read length: EOF"},
      {2, "v2transport: read length: unexpected EOF"},
      {3, "v2transport: read ciphertext: EOF"},
      {40, "v2transport: read ciphertext: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    StreamPair pair;
    Session receiver = Derive(false);
    WriteRaw(pair.a, ByteView(packet).first(c.sent));
    // Ends the stream after the bytes sent; without it the reader would keep waiting for the rest.
    pair.a.shutdown(Socket::shutdown_send);
    auto read = RunToEnd(pair.io, receiver.ReadPacket(pair.b));
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(read->error().message(), c.error);
  }
}

TEST(SessionTest, WritingToAClosedStreamFails) {
  StreamPair pair;
  Session sender = Derive(true);
  pair.b.close();
  auto sent = RunToEnd(pair.io, sender.WritePacket(pair.a, Hex("01")));
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->has_value());
  // Compares the prefix alone, as the rest is the system's own wording.
  EXPECT_TRUE(sent->error().message().starts_with("v2transport: write length: "))
      << sent->error().message();
}

// How a peer uses the session: one frame per packet, decoded from the plaintext; an empty packet
// passes this layer and fails frame decoding above it.
TEST(SessionTest, FramesTravelOnePerPacket) {
  const Magic magic = {0x44, 0x56, 0x4e, 0x54};
  Session initiator = Derive(true);
  Session responder = Derive(false);
  auto packet = initiator.SealPacket(EncodeMessage("inv", Bytes(37, 2), magic));
  ASSERT_TRUE(packet.has_value());
  std::array<uint8_t, 3> length_bytes;
  std::copy_n(packet->begin(), 3, length_bytes.begin());
  // Reads a packet by hand in two steps. Each packet needs one OpenLength and then one OpenPacket,
  // or the two receive counters would drift apart and later packets would fail.
  auto length = responder.OpenLength(length_bytes);
  ASSERT_TRUE(length.has_value());
  ASSERT_EQ(*length, packet->size() - 3);
  auto plaintext = responder.OpenPacket(Bytes(packet->begin() + 3, packet->end()));
  ASSERT_TRUE(plaintext.has_value());
  auto msg = DecodeMessage(*plaintext, magic);
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->Command, "inv");
  EXPECT_EQ(msg->Payload, Bytes(37, 2));

  auto empty = initiator.SealPacket({});
  ASSERT_TRUE(empty.has_value());
  // An empty plaintext still costs 19 bytes: the length and the tag.
  EXPECT_EQ(empty->size(), 3 + kTagSize);
  std::copy_n(empty->begin(), 3, length_bytes.begin());
  // A failure becomes 0, which cannot equal the tag size.
  ASSERT_EQ(responder.OpenLength(length_bytes).value_or(0), kTagSize);
  auto nothing = responder.OpenPacket(Bytes(empty->begin() + 3, empty->end()));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(DecodeMessage(*nothing, magic).error().message(), "read message header: EOF");
}

}  // namespace
}  // namespace dvnt::network
