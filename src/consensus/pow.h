// Proof of work: whether a header hash meets the target its bits encode, and the nonce search the
// CPU miner runs. The hash is the header's double SHA3-256, read as an unsigned big-endian number
// (byte 0 most significant). Everything here is safe from any thread; a search owns its header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "crypto/keccak_lanes.h"
#include "primitives/block_header.h"
#include "util/bytes.h"

namespace dvnt::consensus {

// True when hash, as an unsigned big-endian number, is at most CompactToBig(bits). A negative
// target is never met; a zero target only by the all-zero hash.
bool HashMeetsDifficulty(uint32_t bits, const Hash& hash);

// A target decoded once for testing many hashes without big-integer arithmetic: the 32-byte
// big-endian form of CompactToBig(bits), compared bytewise. Gives the same answer as
// HashMeetsDifficulty for every bits and hash, including negative targets (never met) and targets
// of 2^256 or more (always met).
class PowTarget {
 public:
  explicit PowTarget(uint32_t bits);

  bool IsMetBy(const Hash& hash) const;

  // The largest value the first 8 bytes of a hash, read big-endian, can have when the hash meets
  // the target: a cheap first test that rejects almost every hash before IsMetBy decides.
  uint64_t LeadingBound() const;

  // The largest hash that meets the target, as its 32 bytes; none when no hash does. For searches
  // that compare elsewhere (a device) and must draw the line exactly where IsMetBy does.
  std::optional<Hash> Largest() const;

 private:
  enum class Kind : uint8_t { kNever, kCompare, kAlways };
  Kind kind_ = Kind::kNever;
  Hash target_{};  // big-endian; meaningful for kCompare only
};

// Called with the next nonce to try, at most about once a second while a search runs.
using MineProgress = std::function<void(uint64_t nonce)>;

// Searches header.Nonce from 0 upwards for a header whose hash meets header.Bits, hashing
// several nonces at once in the fastest lane form of crypto/keccak_lanes.h this processor runs.
//
// Returns true with the winning nonce left in header: the lowest one, as a search of one nonce at
// a time would find it, also when several nonces of one batch win. Returns false when stop is
// requested (checked before every batch, so a search asked to stop beforehand hashes nothing;
// header.Nonce is then the first nonce not tried) or once all 2^64 nonces have failed
// (header.Nonce is then 0). No other header field changes. When progress is set it is called on
// this thread, with the next nonce to try, each time at least one second has passed since the
// search began or since its previous call; the clock is read only when progress is set, once per
// 256 nonces. One hash per nonce up to the winner's batch (a batch is 1, 4 or 8 nonces); no heap
// allocation by the search itself per hash.
bool MineBlock(std::stop_token stop, primitives::BlockHeader& header,
               const MineProgress& progress = {});

// The same search in the lane form named (kScalar in its place where this processor lacks it),
// over the nonces first_nonce .. 2^64 - 1: for benchmarks and tests of each form, and for resuming
// a search. Exhausting those nonces also leaves header.Nonce at 0.
bool MineBlock(crypto::NonceLaneForm form, std::stop_token stop, primitives::BlockHeader& header,
               const MineProgress& progress, uint64_t first_nonce = 0);

}  // namespace dvnt::consensus
