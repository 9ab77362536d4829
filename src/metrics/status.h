// The status document behind the status page: the tip and its age, peers, the pool, the hash
// rate, and two histories for the charts: the recent blocks (interval and difficulty, read from
// the stored headers) and pool-size samples taken every few seconds in this process.
//
// Built on request by the metrics listener. The tip is one read under the chain's read lock; the
// headers are store reads without a lock, and are read again only when the tip has changed.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "primitives/block.h"

namespace dvnt::metrics {

class NodeMetrics;

class StatusDocument {
 public:
  // metrics must outlive the document; its sources give the chain, peers and pools.
  explicit StatusDocument(const NodeMetrics& metrics, size_t recentBlocks = 100,
                          size_t poolSamples = 120);

  // Records the pool's size now (Unix seconds); the oldest sample goes once poolSamples are kept.
  void SamplePool(int64_t now);

  // The document as JSON text, as of now (Unix seconds).
  std::string Render(int64_t now);

 private:
  struct PoolSample {
    int64_t time;
    uint64_t transactions;
    uint64_t bytes;
  };
  // The last recentBlocks_ main-chain headers ending with tip, oldest first. Needs mu_.
  const std::vector<primitives::BlockHeader>& recentHeadersLocked(
      const primitives::BlockHeader& tip);

  const NodeMetrics& metrics_;
  const size_t recentBlocks_;
  const size_t poolSamples_;
  std::mutex mu_;
  std::deque<PoolSample> samples_;
  Hash cachedTip_{};
  bool cached_ = false;
  std::vector<primitives::BlockHeader> headers_;
};

}  // namespace dvnt::metrics
