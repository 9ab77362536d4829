#include "network/transport/cipher.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace dvnt::network {
namespace {

// Fetched once: an implicit fetch per packet would cost more than sealing a small one.
const EVP_CIPHER* FetchOrDie(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) std::abort();  // the library is unusable; no packet can be sealed
  return cipher;
}

const EVP_CIPHER* Aead() {
  static const EVP_CIPHER* cipher = FetchOrDie("ChaCha20-Poly1305");
  return cipher;
}

const EVP_CIPHER* ChaCha20() {
  static const EVP_CIPHER* cipher = FetchOrDie("ChaCha20");
  return cipher;
}

EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// A context keyed once; each use then sets only its nonce. Failing to allocate or key a context
// is memory exhaustion or a broken library, after which no connection can work.
void* KeyedContext(const EVP_CIPHER* cipher, const CipherKey& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) != 1) {
    std::abort();
  }
  return ctx;
}

int IntLength(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) std::abort();  // caller's contract
  return static_cast<int>(n);
}

}  // namespace

const Error ErrAuthentication("chacha20poly1305: message authentication failed");

Nonce NonceFor(uint64_t counter) {
  Nonce nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

packetCipherImpl::packetCipherImpl(const CipherKey& key) : ctx_(KeyedContext(Aead(), key)) {}
packetCipherImpl::~packetCipherImpl() { EVP_CIPHER_CTX_free(Ctx(ctx_)); }
packetCipherImpl::packetCipherImpl(packetCipherImpl&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), counter_(other.counter_) {}
packetCipherImpl& packetCipherImpl::operator=(packetCipherImpl&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  std::swap(counter_, other.counter_);
  return *this;
}

namespace {

// Encrypts size bytes from in to out (which may be the same bytes) and writes the tag after them.
void SealWith(EVP_CIPHER_CTX* ctx, const Nonce& nonce, const uint8_t* in, size_t size,
              uint8_t* out) {
  int len = 0;
  int final_len = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out, &len, in, IntLength(size)) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + size) != 1) {
    std::abort();  // encryption with a valid key and nonce cannot fail
  }
}

}  // namespace

void packetCipherImpl::sealTo(ByteView plaintext, std::span<uint8_t> out) {
  if (out.size() != plaintext.size() + kTagSize) std::abort();  // caller's contract
  SealWith(Ctx(ctx_), NonceFor(counter_++), plaintext.data(), plaintext.size(), out.data());
}

void packetCipherImpl::sealInPlace(std::span<uint8_t> data) {
  if (data.size() < kTagSize) std::abort();  // caller's contract
  const size_t size = data.size() - kTagSize;
  SealWith(Ctx(ctx_), NonceFor(counter_++), data.data(), size, data.data());
}

Bytes packetCipherImpl::seal(ByteView plaintext) {
  Bytes out(plaintext.size() + kTagSize);
  sealTo(plaintext, out);
  return out;
}

Status packetCipherImpl::openInPlace(std::span<uint8_t> data) {
  const Nonce nonce = NonceFor(counter_++);
  if (data.size() < kTagSize) return Fail(ErrAuthentication);
  const size_t text_size = data.size() - kTagSize;
  std::array<uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), data.data() + text_size, kTagSize);
  EVP_CIPHER_CTX* ctx = Ctx(ctx_);
  int len = 0;
  int final_len = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptUpdate(ctx, data.data(), &len, data.data(), IntLength(text_size)) != 1) {
    std::abort();  // decryption with a valid key and nonce cannot fail before the tag check
  }
  if (EVP_DecryptFinal_ex(ctx, data.data() + len, &final_len) != 1) {
    return Fail(ErrAuthentication);
  }
  return {};
}

Result<Bytes> packetCipherImpl::open(ByteView ciphertext) {
  Bytes data(ciphertext.begin(), ciphertext.end());
  if (auto ok = openInPlace(data); !ok) return Fail(ok.error());
  data.resize(data.size() - kTagSize);
  return data;
}

lengthCipher::lengthCipher(const CipherKey& key) : ctx_(KeyedContext(ChaCha20(), key)) {}
lengthCipher::~lengthCipher() { EVP_CIPHER_CTX_free(Ctx(ctx_)); }
lengthCipher::lengthCipher(lengthCipher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), counter_(other.counter_) {}
lengthCipher& lengthCipher::operator=(lengthCipher&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  std::swap(counter_, other.counter_);
  return *this;
}

Status lengthCipher::mask(std::span<uint8_t> bytes) {
  if (bytes.size() != kLengthFieldSize) return Failf("v2transport: length mask must be 3 bytes");
  // OpenSSL's ChaCha20 takes 16 IV bytes: the 32-bit block counter (little-endian, here block 0),
  // then the 12-byte nonce.
  std::array<uint8_t, 16> iv{};
  const Nonce nonce = NonceFor(counter_++);
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  EVP_CIPHER_CTX* ctx = Ctx(ctx_);
  int len = 0;
  // Encrypting the bytes in place XORs the keystream into them.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, bytes.data(), &len, bytes.data(), kLengthFieldSize) != 1) {
    std::abort();
  }
  return {};
}

}  // namespace dvnt::network
