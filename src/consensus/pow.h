// Proof of work: whether a header hash meets the target its bits encode, and the nonce search the
// CPU miner runs. The hash is the header's double SHA3-256, read as an unsigned big-endian number
// (byte 0 most significant). Everything here is safe from any thread; a search owns its header.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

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

 private:
  enum class Kind : uint8_t { kNever, kCompare, kAlways };
  Kind kind_ = Kind::kNever;
  Hash target_{};  // big-endian; meaningful for kCompare only
};

// Called with the next nonce to try, at most about once a second while a search runs.
using MineProgress = std::function<void(uint64_t nonce)>;

// Searches header.Nonce from 0 upwards for a header whose hash meets header.Bits.
//
// Returns true with the winning nonce left in header. Returns false when stop is requested
// (checked before every attempt, so a search asked to stop beforehand hashes nothing; header.Nonce
// is then the first nonce not tried) or once all 2^64 nonces have failed (header.Nonce is then 0).
// No other header field changes. When progress is set it is called on this thread, with the next
// nonce to try, each time at least one second has passed since the search began or since its
// previous call; the clock is read only when progress is set. One hash per nonce, no heap
// allocation by the search itself per hash.
bool MineBlock(std::stop_token stop, primitives::BlockHeader& header,
               const MineProgress& progress = {});

}  // namespace dvnt::consensus
