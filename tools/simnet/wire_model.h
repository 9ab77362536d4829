// The timing of one direction of a simulated link: when each byte that reached the relay may leave
// it. Bytes pass through a serialising "wire" of the link's bandwidth, then the one-way delay; a
// segment that is lost holds itself and everything behind it for one retransmission timeout, as a
// TCP stream would. Nothing is ever dropped or reordered: delivery times never go backwards.
//
// Losses are drawn per 1460-byte segment of the stream (segment k covers stream bytes
// [1460k, 1460k+1460)), from a PRNG seeded at construction, so the same seed and the same bytes
// give the same losses however the reads happen to be split. Not thread-safe; one per direction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "simnet/link_params.h"

namespace dvnt::simnet {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kSegmentBytes = 1460;

class WireModel {
 public:
  explicit WireModel(uint64_t seed) : rng_(seed) {}

  // A run of stream bytes that shares one fate.
  struct Piece {
    size_t len;
    bool lost;  // the piece opens a segment that needs a retransmission
  };

  // Cuts the next len bytes of the stream at segment boundaries and draws, for each segment that
  // starts among them, whether it is lost (probability loss). Appends the pieces to out.
  void Split(size_t len, double loss, std::vector<Piece>& out);

  // The delivery time of a piece of len bytes that reached the relay at arrival: serialised behind
  // the pieces timed before it, then delayed, then held one retransmission timeout if lost, and
  // never earlier than the piece timed before it.
  Clock::time_point Time(Clock::time_point arrival, size_t len, bool lost, const LinkParams& p);

  // Forgets the wire's state, so the next piece is timed as if the wire had been idle: used when
  // a cut link is restored and what waited is sent again.
  void Restart();

  // The retransmission timeout for a one-way delay: max(200 ms, 2 × delay).
  static Clock::duration RetransmissionTimeout(double delayMs);

 private:
  std::mt19937_64 rng_;
  uint64_t offset_ = 0;  // stream bytes split so far
  Clock::time_point wireFree_{};
  Clock::time_point lastDelivery_{};
};

}  // namespace dvnt::simnet
