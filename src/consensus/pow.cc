#include "consensus/pow.h"

#include <gmpxx.h>

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "consensus/compact.h"
#include "crypto/keccak_lanes.h"

namespace dvnt::consensus {
namespace {

static_assert(crypto::kHeaderNonceOffset == 80, "Nonce within the header encoding");
constexpr auto kProgressInterval = std::chrono::seconds(1);
// Reading the clock after every hash costs about a twentieth of the hash rate; every 256 nonces
// it costs nothing measurable and a report comes at most a fraction of a millisecond late.
constexpr uint64_t kClockStride = 256;
static_assert(kClockStride % crypto::kMaxNonceLanes == 0);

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

uint64_t PowTarget::LeadingBound() const {
  switch (kind_) {
    case Kind::kNever:
      return 0;  // IsMetBy still says no to the hashes this lets through
    case Kind::kAlways:
      return std::numeric_limits<uint64_t>::max();
    case Kind::kCompare:
      break;
  }
  uint64_t bound = 0;
  for (size_t i = 0; i < 8; ++i) bound = bound << 8 | target_[i];
  return bound;
}

std::optional<Hash> PowTarget::Largest() const {
  switch (kind_) {
    case Kind::kNever:
      return std::nullopt;
    case Kind::kAlways: {
      Hash all;
      all.fill(0xff);
      return all;
    }
    case Kind::kCompare:
      break;
  }
  return target_;
}

bool MineBlock(std::stop_token stop, primitives::BlockHeader& header,
               const MineProgress& progress) {
  return MineBlock(crypto::FastestNonceLaneForm(), std::move(stop), header, progress, 0);
}

bool MineBlock(crypto::NonceLaneForm form, std::stop_token stop, primitives::BlockHeader& header,
               const MineProgress& progress, uint64_t first_nonce) {
  using Clock = std::chrono::steady_clock;
  constexpr uint64_t kLastNonce = std::numeric_limits<uint64_t>::max();

  const PowTarget target(header.Bits);
  const uint64_t leading_bound = target.LeadingBound();
  // Everything but the nonce is absorbed once here; each batch hashes lanes() nonces.
  const crypto::HeaderNonceHasher hasher(header.Serialize(), form);
  const uint64_t lanes = hasher.lanes();
  crypto::NonceLaneDigests digests;

  const bool report = static_cast<bool>(progress);
  const uint64_t batches_per_clock = kClockStride / lanes;
  uint64_t batches = 0;
  Clock::time_point last_report = report ? Clock::now() : Clock::time_point{};

  uint64_t nonce = first_nonce;
  for (;;) {
    if (stop.stop_requested()) {
      header.Nonce = nonce;
      return false;
    }
    hasher.Hash(nonce, digests);
    // The batch that reaches 2^64 - 1 is the last. Its lanes beyond that nonce wrapped to 0 and
    // up, nonces that are not this search's to try: they are not looked at.
    const bool last_batch = kLastNonce - nonce < lanes;
    const uint64_t valid = last_batch ? kLastNonce - nonce + 1 : lanes;
    // Lanes in nonce order: the first that wins is the lowest winning nonce.
    for (uint64_t lane = 0; lane < valid; ++lane) {
      if (digests.Leading(lane) <= leading_bound && target.IsMetBy(digests.Get(lane))) {
        header.Nonce = nonce + lane;
        return true;
      }
    }
    // Every nonce has been tried. Checked before the progress report so that a caller counting
    // hashes from the reported nonces never sees the count run backwards to 0.
    if (last_batch) {
      header.Nonce = 0;
      return false;
    }
    nonce += lanes;
    if (report && ++batches == batches_per_clock) {
      batches = 0;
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
