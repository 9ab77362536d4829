/*
 * Derives key bytes with OpenSSL's HKDF in a single call. The algorithm object is fetched on first
 * use and shared from then on, while each call has its own context, freed on every return path.
 * The inputs are passed as a parameter array pointing into the caller's buffers, and a library
 * failure becomes an Error.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace dvnt::crypto {
namespace {

// Fetched once; an implicit fetch per call would cost more than the derivation.
EVP_KDF* HkdfKdf() {
  static EVP_KDF* const kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) std::abort();  // the library is unusable; no session can be keyed
    return k;
  }();
  return kdf;
}

Error LibraryError(const char* what) {
  // Takes the oldest queued error, then drops the rest so that a later failure on this thread does
  // not report a stale reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::Format("hkdf: {} failed", what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return Error::Format("hkdf: {}", text.data());
}

}  // namespace

Result<Bytes> HKDFSHA256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(HkdfKdf()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return Fail(LibraryError("context"));
  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers but only reads these buffers.
  auto octets = [](const char* key, ByteView data) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<uint8_t*>(data.data()), data.size());
  };
  // Room for digest, key, salt, info and the end marker; without a salt, n places the marker one
  // slot earlier.
  std::array<OSSL_PARAM, 5> params;
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    return Fail(LibraryError("derive"));
  }
  return out;
}

}  // namespace dvnt::crypto
