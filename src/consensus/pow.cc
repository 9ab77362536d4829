#include "consensus/pow.h"

#include <gmpxx.h>

#include <array>
#include <chrono>
#include <cstring>

#include "consensus/compact.h"
#include "crypto/keccak.h"

namespace dvnt::consensus {
namespace {

constexpr size_t kNonceOffset = 80;  // Nonce within the header encoding, 8 bytes little-endian
constexpr auto kProgressInterval = std::chrono::seconds(1);
// Reading the clock after every hash costs about a twentieth of the hash rate; every 256 nonces
// it costs nothing measurable and a report comes at most a fraction of a millisecond late.
constexpr uint64_t kClockStride = 256;

mpz_class HashToBig(const Hash& hash) {
  mpz_class value;
  // One word per byte, most significant first.
  mpz_import(value.get_mpz_t(), hash.size(), 1, 1, 1, 0, hash.data());
  return value;
}

}  // namespace

bool HashMeetsDifficulty(uint32_t bits, const Hash& hash) {
  return HashToBig(hash) <= CompactToBig(bits);
}

PowTarget::PowTarget(uint32_t bits) {
  const mpz_class target = CompactToBig(bits);
  if (target < 0) {
    kind_ = Kind::kNever;
    return;
  }
  const size_t bytes = (mpz_sizeinbase(target.get_mpz_t(), 2) + 7) / 8;
  if (bytes > target_.size()) {
    kind_ = Kind::kAlways;  // above every 256-bit hash
    return;
  }
  kind_ = Kind::kCompare;
  if (target != 0) {
    size_t written = 0;
    mpz_export(target_.data() + (target_.size() - bytes), &written, 1, 1, 1, 0, target.get_mpz_t());
  }
}

bool PowTarget::IsMetBy(const Hash& hash) const {
  switch (kind_) {
    case Kind::kNever:
      return false;
    case Kind::kAlways:
      return true;
    case Kind::kCompare:
      break;
  }
  // Equal-length big-endian byte strings order as the numbers they spell.
  return std::memcmp(hash.data(), target_.data(), hash.size()) <= 0;
}

bool MineBlock(std::stop_token stop, primitives::BlockHeader& header,
               const MineProgress& progress) {
  using Clock = std::chrono::steady_clock;

  header.Nonce = 0;
  const PowTarget target(header.Bits);
  // Encoded once; each attempt rewrites only the nonce bytes.
  std::array<uint8_t, primitives::kHeaderSize> encoded = header.Serialize();
  const bool report = static_cast<bool>(progress);
  Clock::time_point last_report = report ? Clock::now() : Clock::time_point{};

  uint64_t nonce = 0;
  for (;;) {
    if (stop.stop_requested()) {
      header.Nonce = nonce;
      return false;
    }
    for (size_t i = 0; i < 8; ++i) {
      encoded[kNonceOffset + i] = static_cast<uint8_t>(nonce >> (8 * i));
    }
    if (target.IsMetBy(crypto::DoubleSHA3256Header(encoded))) {
      header.Nonce = nonce;
      return true;
    }
    ++nonce;
    // Every nonce has been tried. Checked before the progress report so that a caller counting
    // hashes from the reported nonces never sees the count run backwards to 0.
    if (nonce == 0) {
      header.Nonce = 0;
      return false;
    }
    if (report && nonce % kClockStride == 0) {
      const Clock::time_point now = Clock::now();
      if (now - last_report >= kProgressInterval) {
        header.Nonce = nonce;
        progress(nonce);
        last_report = now;
      }
    }
  }
}

}  // namespace dvnt::consensus
