#include "crypto/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "crypto/keccak.h"
#include "util/compact_size.h"

namespace dvnt::crypto {
namespace {

// Fetched once: an implicit fetch on every digest costs more than hashing a block header.
const EVP_MD* FetchOrDie(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the library is unusable; nothing can be hashed
  return md;
}

const EVP_MD* Sha256Md() {
  static const EVP_MD* md = FetchOrDie("SHA2-256");
  return md;
}
const EVP_MD* Sha3Md() {
  static const EVP_MD* md = FetchOrDie("SHA3-256");
  return md;
}
const EVP_MD* Ripemd160Md() {
  static const EVP_MD* md = FetchOrDie("RIPEMD-160");
  return md;
}

// One reusable context per thread keeps hashing free of allocation.
EVP_MD_CTX* ThreadCtx() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, ByteView data) {
  std::array<uint8_t, N> out;
  EVP_MD_CTX* ctx = ThreadCtx();
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

}  // namespace

Hash SHA256(ByteView data) { return Digest<32>(Sha256Md(), data); }
// Input that fits one rate block (transaction ids, merkle nodes, the outer hash of every double
// hash) goes to the node's own permutation, which spares OpenSSL's context set-up per call.
Hash SHA3256(ByteView data) {
  if (data.size() < kSHA3256Rate) return SHA3256Short(data);
  return SHA3256OpenSSL(data);
}
Hash SHA3256OpenSSL(ByteView data) { return Digest<32>(Sha3Md(), data); }
Hash DoubleSHA3256(ByteView data) { return SHA3256Short(SHA3256(data)); }
Hash Hash256(ByteView data) { return SHA256(SHA256(data)); }
Hash20 Hash160(ByteView data) { return Digest<20>(Ripemd160Md(), SHA256(data)); }

Hash TaggedHash(std::string_view tag, ByteView msg) {
  Hash tag_hash = SHA256(AsBytes(tag));
  Sha256Writer w;
  return w.Write(tag_hash).Write(tag_hash).Write(msg).Finish();
}

Bytes encodeCompactSize(uint64_t n) {
  Bytes out;
  util::AppendCompactSize(out, n);
  return out;
}

Sha256Writer::Sha256Writer() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Writer::~Sha256Writer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Writer& Sha256Writer::Write(ByteView data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
  return *this;
}

Hash Sha256Writer::Finish() {
  Hash out;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1 ||
      EVP_DigestInit_ex2(ctx, Sha256Md(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

}  // namespace dvnt::crypto
