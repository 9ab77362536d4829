/*
 * Turns a handshake into a working packet channel. HandshakeKey::Create makes the local key, and
 * Complete combines it with the peer's encoding and passes the resulting secret to deriveSession,
 * which splits it into four cipher keys. Sending seals the body, then masks its length. Receiving
 * calls OpenLength first, because the reader must know how many bytes to fetch before OpenPacket
 * can run. SealPacket and OpenPacket wrap the in-place forms.
 */
#include "network/transport/session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/hkdf.h"

namespace dvnt::network {
namespace {

// Copies the index-th key out of okm, which must hold at least index + 1 keys: index 2 takes bytes
// 64 to 95.
CipherKey KeyAt(const Bytes& okm, size_t index) {
  CipherKey key;
  std::memcpy(key.data(), okm.data() + index * kCipherKeySize, kCipherKeySize);
  return key;
}

}  // namespace

Session::Session(packetCipherImpl send_content, packetCipherImpl recv_content,
                 lengthCipher send_length, lengthCipher recv_length)
    : sendContent(std::move(send_content)),
      recvContent(std::move(recv_content)),
      sendLength(std::move(send_length)),
      recvLength(std::move(recv_length)) {}

Result<Bytes> Session::SealPacket(ByteView plaintext) {
  if (plaintext.size() > kMaxPacketPlaintext) {
    return Failf("v2transport: payload {} exceeds max {}", plaintext.size(), kMaxPacketPlaintext);
  }
  Bytes packet(kLengthFieldSize + plaintext.size() + kTagSize);
  std::copy(plaintext.begin(), plaintext.end(), packet.begin() + kLengthFieldSize);
  if (auto ok = SealPacketInPlace(packet); !ok) return Fail(ok.error());
  return packet;
}

Status Session::SealPacketInPlace(std::span<uint8_t> packet) {
  if (packet.size() < kLengthFieldSize + kTagSize) std::abort();  // caller's contract
  // For a 300-byte plaintext the packet is 319 bytes and length is 316, written below as 3C 01 00
  // before masking.
  const size_t length = packet.size() - kLengthFieldSize;         // ciphertext and tag
  if (length - kTagSize > kMaxPacketPlaintext) {
    return Failf("v2transport: payload {} exceeds max {}", length - kTagSize, kMaxPacketPlaintext);
  }
  sendContent.sealInPlace(packet.subspan(kLengthFieldSize));
  // Three bytes suffice: the size check above caps length at 4194320, under 2^24.
  packet[0] = static_cast<uint8_t>(length);
  packet[1] = static_cast<uint8_t>(length >> 8);
  packet[2] = static_cast<uint8_t>(length >> 16);
  return sendLength.mask(packet.first(kLengthFieldSize));
}

Result<size_t> Session::OpenLength(std::span<uint8_t, kLengthFieldSize> masked) {
  if (auto ok = recvLength.mask(masked); !ok) return Fail(ok.error());
  const size_t length = masked[0] | (size_t{masked[1]} << 8) | (size_t{masked[2]} << 16);
  if (length < kMinPacketCiphertext) {
    return Failf("v2transport: ciphertext length {} < tag size {}", length, kTagSize);
  }
  if (length > kMaxPacketCiphertext) {
    return Failf("v2transport: ciphertext length {} > max", length);
  }
  return length;
}

Result<Bytes> Session::OpenPacket(Bytes ciphertext) {
  if (auto ok = OpenPacketInPlace(ciphertext); !ok) return Fail(ok.error());
  // The tag still occupies the last 16 bytes after decryption, so a 316-byte ciphertext shrinks to
  // its 300-byte plaintext.
  ciphertext.resize(ciphertext.size() - kTagSize);
  return ciphertext;
}

Status Session::OpenPacketInPlace(std::span<uint8_t> ciphertext) {
  if (auto ok = recvContent.openInPlace(ciphertext); !ok) {
    return Fail(Error::Wrap("v2transport: authentication failed", ok.error()));
  }
  return {};
}

Result<Session> deriveSession(const Hash& secret, bool initiator) {
  auto okm = crypto::HKDFSHA256(secret, {}, AsBytes(kTransportLabel), 4 * kCipherKeySize);
  if (!okm) return Fail(Error::Wrap("v2transport", okm.error()));  // "v2transport: hkdf: ..."
  CipherKey k0 = KeyAt(*okm, 0), k1 = KeyAt(*okm, 1), k2 = KeyAt(*okm, 2), k3 = KeyAt(*okm, 3);
  OPENSSL_cleanse(okm->data(), okm->size());
  // The two sides must pass opposite initiator values, so that one's sending keys are the other's
  // receiving keys.
  Session session =
      initiator
          ? Session(packetCipherImpl(k0), packetCipherImpl(k1), lengthCipher(k2), lengthCipher(k3))
          : Session(packetCipherImpl(k1), packetCipherImpl(k0), lengthCipher(k3), lengthCipher(k2));
  // The wipe has to follow the construction above, which still reads these keys.
  for (CipherKey* key : {&k0, &k1, &k2, &k3}) OPENSSL_cleanse(key->data(), key->size());
  return session;
}

Result<HandshakeKey> HandshakeKey::Create() {
  auto key = crypto::EllSwiftCreate();
  if (!key) return Fail(Error::Wrap("v2transport: ellswift keygen", key.error()));
  HandshakeKey out(*key);
  // out holds its own copy of the private key, so this one is wiped.
  OPENSSL_cleanse(key->PrivKey.data(), key->PrivKey.size());
  return out;
}

// Moving copies the key bytes, so the source is wiped to leave a single holder; a moved-from key
// can no longer complete a handshake.
HandshakeKey::HandshakeKey(HandshakeKey&& other) noexcept : key_(other.key_) {
  OPENSSL_cleanse(other.key_.PrivKey.data(), other.key_.PrivKey.size());
}

HandshakeKey::~HandshakeKey() { OPENSSL_cleanse(key_.PrivKey.data(), key_.PrivKey.size()); }

Result<Session> HandshakeKey::Complete(const crypto::EllSwiftPubKey& theirs, bool initiator) const {
  auto secret = crypto::EllSwiftXOnlyECDH(key_.PrivKey, key_.PubKey, theirs, initiator);
  if (!secret) return Fail(Error::Wrap("v2transport: V2Ecdh", secret.error()));
  // The result is kept in a variable so that the secret is wiped whether derivation succeeds or
  // fails.
  auto session = deriveSession(*secret, initiator);
  OPENSSL_cleanse(secret->data(), secret->size());
  return session;
}

}  // namespace dvnt::network
