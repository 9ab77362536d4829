#include "crypto/secp256k1_context.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdlib>

#include "crypto/random.h"

namespace dvnt::crypto {
namespace {

secp256k1_context* CreateContext() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (ctx == nullptr) std::abort();  // out of memory at start-up; no key operation can run
  // Blinding protects multiplications by secret scalars against side channels. It is a defence in
  // depth, not a correctness need: without a seed the context still computes the same results
  // (and key generation, which needs the same random source, will report the failure).
  std::array<uint8_t, 32> seed;
  if (RandomBytes(seed)) {
    if (secp256k1_context_randomize(ctx, seed.data()) != 1) std::abort();
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  return ctx;
}

}  // namespace

const secp256k1_context* Secp256k1Context() {
  // Deliberately never destroyed: threads may still sign or verify while the process exits.
  static const secp256k1_context* const ctx = CreateContext();
  return ctx;
}

}  // namespace dvnt::crypto
