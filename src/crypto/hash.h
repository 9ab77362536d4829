// The chain's hash functions under fixed names. Two families meet here: SHA3-256 for block
// hashes, proof of work and merkle nodes; SHA-256 for transaction ids, signature hashes, address
// checksums and taproot. Results are in the order the function emits them. All functions are pure
// and safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/bytes.h"

namespace dvnt::crypto {

Hash SHA256(ByteView data);
Hash SHA3256(ByteView data);
// SHA3-256 through OpenSSL whatever the length: the reference that the node's own permutation is
// tested against.
Hash SHA3256OpenSSL(ByteView data);
// SHA3256(SHA3256(data)): block hashes, proof of work, merkle nodes, the witness commitment.
Hash DoubleSHA3256(ByteView data);
// SHA-256 twice: transaction ids, Base58Check checksums, legacy and v0 signature hashes.
Hash Hash256(ByteView data);
// RIPEMD-160 of SHA-256: public-key hashes.
Hash20 Hash160(ByteView data);
// SHA256(SHA256(tag) || SHA256(tag) || msg), with the tag's ASCII bytes.
Hash TaggedHash(std::string_view tag, ByteView msg);

// The CompactSize encoding of n (the bytes of primitives::EncodeVarIntPub), for hashed messages.
Bytes encodeCompactSize(uint64_t n);

// Incremental SHA-256 for messages assembled piece by piece (signature hashes, snapshot files).
class Sha256Writer {
 public:
  Sha256Writer();
  ~Sha256Writer();
  Sha256Writer(const Sha256Writer&) = delete;
  Sha256Writer& operator=(const Sha256Writer&) = delete;

  Sha256Writer& Write(ByteView data);
  // The digest of everything written; the writer is then reset for reuse.
  Hash Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace dvnt::crypto
