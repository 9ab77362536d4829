// The encrypted peer transport: a Session holds one connection's four ciphers, derived from the
// shared secret of an ElligatorSwift handshake, and turns each plaintext (one message frame) into
// one packet — a 3-byte masked length, then a ChaCha20-Poly1305 ciphertext — and back.
//
// This header is the pure part, free of Asio. The handshake and the packet reads and writes over a
// stream are coroutines over any Asio stream (a TCP socket, or an in-memory socket pair in tests):
// their bodies are in network/session_io.h, which callers of performHandshake, WritePacket and
// ReadPacket include.
//
// Threads: the send half (sendContent, sendLength; SealPacket, WritePacket) and the receive half
// (recvContent, recvLength; OpenLength, OpenPacket, ReadPacket) share nothing, so one task may
// write while another reads. Neither half may be used by two tasks at once. After any error of a
// half its counters no longer match the peer's: the connection must end.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/ellswift.h"
#include "network/transport/cipher.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::network {

// The largest plaintext of one packet, and the ciphertext lengths a packet may declare.
inline constexpr size_t kMaxPacketPlaintext = 4194304;
inline constexpr size_t kMinPacketCiphertext = kTagSize;
inline constexpr size_t kMaxPacketCiphertext = kMaxPacketPlaintext + kTagSize;

// The HKDF info of the key schedule: 23 ASCII bytes, the same on every node of this system.
inline constexpr std::string_view kTransportLabel = "dorvant_v2_transport_v1";

class Session {
 public:
  Session(packetCipherImpl send_content, packetCipherImpl recv_content, lengthCipher send_length,
          lengthCipher recv_length);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  packetCipherImpl sendContent;
  packetCipherImpl recvContent;
  lengthCipher sendLength;
  lengthCipher recvLength;

  // Steps 1 to 3 of WritePacket: the whole packet, masked length then ciphertext. Fails with
  // "v2transport: payload %d exceeds max %d" for a plaintext over kMaxPacketPlaintext, before any
  // counter moves.
  Result<Bytes> SealPacket(ByteView plaintext);

  // SealPacket into a buffer of the caller's: packet holds 3 bytes of room for the length, the
  // plaintext, then 16 bytes of room for the tag, and becomes the whole packet. The same error as
  // SealPacket, before any counter moves or any byte changes.
  Status SealPacketInPlace(std::span<uint8_t> packet);

  // Step 2 and 3 of ReadPacket: unmasks the 3 length bytes (in place) and checks the ciphertext
  // length L: "v2transport: ciphertext length %d < tag size %d" below 16,
  // "v2transport: ciphertext length %d > max" above kMaxPacketCiphertext.
  Result<size_t> OpenLength(std::span<uint8_t, kLengthFieldSize> masked);

  // Step 5 of ReadPacket: the plaintext of an L-byte ciphertext, decrypted in place (the buffer is
  // reused for the result), or "v2transport: authentication failed: %w" wrapping
  // ErrAuthentication.
  Result<Bytes> OpenPacket(Bytes ciphertext);
  // OpenPacket in the caller's buffer: on success the first L - 16 bytes of ciphertext hold the
  // plaintext.
  Status OpenPacketInPlace(std::span<uint8_t> ciphertext);

  // WritePacket(writer, plaintext) -> asio::awaitable<Status>: writes plaintext as one packet.
  // Errors: SealPacket's (nothing is written), "v2transport: write length: %w" and
  // "v2transport: write ciphertext: %w" with the stream's error. plaintext must stay alive until
  // the returned awaitable completes. Defined in network/session_io.h.
  template <typename AsyncWriteStream>
  auto WritePacket(AsyncWriteStream& writer, ByteView plaintext);

  // ReadPacket(reader) -> asio::awaitable<Result<Bytes>>: reads one packet and returns its
  // plaintext. Errors: "v2transport: read length: %w", OpenLength's (before any body byte is
  // read), "v2transport: read ciphertext: %w", OpenPacket's. A stream that ends gives ErrEOF or
  // ErrUnexpectedEOF (network/message.h) inside the wrapping. Defined in network/session_io.h.
  template <typename AsyncReadStream>
  auto ReadPacket(AsyncReadStream& reader);
};

// The session of one side from the 32-byte shared secret: HKDF-SHA-256 (empty salt, info
// kTransportLabel) gives 128 bytes K0..K3; the initiator sends with K0 and masks with K2 and
// receives with K1 and K3, the responder the other way round. Every counter starts at 0. Fails
// only when the library does, with "v2transport: hkdf: %w".
Result<Session> deriveSession(const Hash& secret, bool initiator);

// The local half of a handshake: a fresh ElligatorSwift key, wiped when destroyed.
class HandshakeKey {
 public:
  // A new random key and its encoding, or "v2transport: ellswift keygen: %w".
  static Result<HandshakeKey> Create();
  ~HandshakeKey();
  HandshakeKey(const HandshakeKey&) = delete;
  HandshakeKey& operator=(const HandshakeKey&) = delete;
  HandshakeKey(HandshakeKey&& other) noexcept;
  HandshakeKey& operator=(HandshakeKey&&) = delete;

  // The 64 bytes to send to the peer.
  const crypto::EllSwiftPubKey& Encoding() const { return key_.PubKey; }

  // Step 3 and 4 of performHandshake, once the peer's 64 bytes are in: the BIP 324 x-only ECDH
  // secret ("v2transport: V2Ecdh: %w" on failure), then deriveSession.
  Result<Session> Complete(const crypto::EllSwiftPubKey& theirs, bool initiator) const;

 private:
  explicit HandshakeKey(const crypto::EllSwiftKey& key) : key_(key) {}
  crypto::EllSwiftKey key_;
};

// performHandshake(stream, initiator) -> asio::awaitable<Result<Session>>: swaps 64-byte
// encodings (the initiator writes first, the responder reads first) and derives the session.
// Errors: "v2transport: ellswift keygen: %w", "v2transport: send pubkey: %w",
// "v2transport: recv pubkey: %w", "v2transport: V2Ecdh: %w", "v2transport: hkdf: %w". No deadline
// of its own: the caller races it against a timer. Defined in network/session_io.h.

}  // namespace dvnt::network
