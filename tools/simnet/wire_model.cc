#include "simnet/wire_model.h"

#include <algorithm>

namespace dvnt::simnet {
namespace {

Clock::duration FromMs(double ms) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// A uniform draw in [0, 1) from 53 bits, the same on every platform (unlike the standard
// distributions, whose algorithms are left to the library).
double Uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

}  // namespace

Clock::duration WireModel::RetransmissionTimeout(double delayMs) {
  return std::max<Clock::duration>(std::chrono::milliseconds(200), FromMs(2 * delayMs));
}

void WireModel::Split(size_t len, double loss, std::vector<Piece>& out) {
  while (len > 0) {
    const size_t into = static_cast<size_t>(offset_ % kSegmentBytes);
    const size_t take = std::min(len, kSegmentBytes - into);
    // Draw for every segment, also at loss 0, so a loss set later hits the same segments as it
    // would have from the start.
    const bool lost = into == 0 && Uniform(rng_) < loss;
    out.push_back({take, lost});
    offset_ += take;
    len -= take;
  }
}

Clock::time_point WireModel::Time(Clock::time_point arrival, size_t len, bool lost,
                                  const LinkParams& p) {
  Clock::time_point start = std::max(arrival, wireFree_);
  Clock::duration onWire{};
  if (p.bandwidthKbps > 0) {
    onWire = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(len) * 8.0 / (p.bandwidthKbps * 1000.0)));
  }
  wireFree_ = start + onWire;
  Clock::time_point at = wireFree_ + FromMs(p.delayMs);
  if (lost) at += RetransmissionTimeout(p.delayMs);
  at = std::max(at, lastDelivery_);
  lastDelivery_ = at;
  return at;
}

void WireModel::Restart() {
  wireFree_ = {};
  lastDelivery_ = {};
}

}  // namespace dvnt::simnet
