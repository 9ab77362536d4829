// The two ciphers of the encrypted peer transport, over OpenSSL: packetCipherImpl seals and
// opens packet bodies with ChaCha20-Poly1305 (RFC 8439, no associated data); lengthCipher masks
// the 3-byte packet lengths with a ChaCha20 keystream. Both build a fresh 12-byte nonce for every
// use — four zero bytes, then the cipher's counter as 8 bytes little-endian — and add one to the
// counter after building it, whether or not the use succeeds.
//
// A cipher is one direction of one connection: not safe for concurrent use, but a session's four
// ciphers are independent, so its reader and writer tasks never share one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::network {

inline constexpr size_t kCipherKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kLengthFieldSize = 3;

using CipherKey = std::array<uint8_t, kCipherKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;

// The nonce of a use with the given counter: 4 zero bytes, then counter little-endian.
Nonce NonceFor(uint64_t counter);

// Returned by open for a ciphertext whose tag does not verify (or that is shorter than a tag).
extern const Error ErrAuthentication;

// ChaCha20-Poly1305 with a fixed key and a per-use counter nonce.
class packetCipherImpl {
 public:
  explicit packetCipherImpl(const CipherKey& key);
  ~packetCipherImpl();
  packetCipherImpl(packetCipherImpl&&) noexcept;
  packetCipherImpl& operator=(packetCipherImpl&&) noexcept;

  // The ciphertext of plaintext followed by its 16-byte tag. plaintext may be at most 2^31 - 17
  // bytes (the transport's packets are far smaller).
  Bytes seal(ByteView plaintext);
  // The plaintext of ciphertext (tag included), or ErrAuthentication.
  Result<Bytes> open(ByteView ciphertext);

  // seal without a copy: writes the ciphertext and tag of plaintext to out, which must hold
  // exactly plaintext.size() + 16 bytes and must not overlap plaintext.
  void sealTo(ByteView plaintext, std::span<uint8_t> out);
  // seal in place: data holds the plaintext followed by 16 bytes of room, which receive the tag;
  // the plaintext is replaced by its ciphertext.
  void sealInPlace(std::span<uint8_t> data);
  // open in place: on success the first data.size() - 16 bytes of data hold the plaintext; on
  // ErrAuthentication data holds nothing of use.
  Status openInPlace(std::span<uint8_t> data);

  // The counter of the next use.
  uint64_t counter() const { return counter_; }

 private:
  void* ctx_;  // EVP_CIPHER_CTX, keyed once
  uint64_t counter_ = 0;
};

// ChaCha20 keystream masks for the 3-byte length field.
class lengthCipher {
 public:
  explicit lengthCipher(const CipherKey& key);
  ~lengthCipher();
  lengthCipher(lengthCipher&&) noexcept;
  lengthCipher& operator=(lengthCipher&&) noexcept;

  // XORs the first 3 bytes of the ChaCha20 keystream (the key, the next nonce, block 0) into
  // bytes. Masking and unmasking are the same operation. Exactly 3 bytes are required, else
  // "v2transport: length mask must be 3 bytes" (and the counter is left as it was).
  Status mask(std::span<uint8_t> bytes);

  // The counter of the next use.
  uint64_t counter() const { return counter_; }

 private:
  void* ctx_;  // EVP_CIPHER_CTX, keyed once
  uint64_t counter_ = 0;
};

}  // namespace dvnt::network
