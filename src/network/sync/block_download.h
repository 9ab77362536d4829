// Fetching block bodies along the best header chain when it is ahead of ours: which blocks to ask
// which peer for, in a moving window ahead of the next block to connect, with a bounded number in
// flight per peer; the arrived blocks waiting for their turn, bounded in bytes; handing them out
// strictly in chain order; and noticing a peer that holds up the window's first block.
//
// Pure bookkeeping, no I/O: the peer server's message thread owns it, sends what it asks for and
// reports what arrived and what block acceptance made of it. Not thread-safe.
#pragma once

#include <gmpxx.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/blockchain.h"
#include "network/sync/header_tree.h"
#include "primitives/block.h"
#include "primitives/keyed_hash.h"

namespace dvnt::network {

class Peer;

struct BlockDownloadOptions {
  size_t window = 512;  // blocks ahead of the next to connect that may be asked for
  size_t perPeer = 16;  // blocks asked of one peer and not yet delivered
  size_t bufferBytes = size_t{96} << 20;  // memory of arrived blocks waiting for their turn
  std::chrono::milliseconds stallTimeout{5'000};
  size_t maxHeaders = 250'000;  // headers held in memory
  unsigned soleSourceExtensions = 3;  // further deadlines for a staller that is our only peer
};

class BlockDownload {
 public:
  using PeerRef = std::shared_ptr<Peer>;
  using BlockRef = std::shared_ptr<const primitives::Block>;
  using Clock = std::chrono::steady_clock;

  // chain must outlive the object; it is only read.
  BlockDownload(const chain::Blockchain& chain, BlockDownloadOptions options);

  const HeaderTree& tree() const { return tree_; }

  // Our stored tip moved (by any path); its cumulative work and height, and its hash when it may
  // have come by another path than this download (it then leaves the tree).
  void SetTip(const mpz_class& work, uint64_t height, const std::optional<Hash>& hash = {});
  uint64_t TipHeight() const { return tipHeight_; }

  // Headers from peer: checked and added to the tree (HeaderTree::Add, whose errors come back
  // unchanged); the last one known becomes what peer is known to have.
  Result<HeaderTree::Added> OnHeaders(const PeerRef& peer,
                                      std::span<const primitives::BlockHeader> headers,
                                      int64_t now);
  // peer announced the block hash: when its header is known, peer is known to have it.
  void OnAnnounced(const PeerRef& peer, const Hash& hash);
  // peer is gone or dropped: what it was asked for is asked of others, and headers that no peer
  // left can serve are forgotten (offered again, they come back).
  void OnPeerGone(const PeerRef& peer);

  // Whether the best header carries more work than our tip, so blocks are to be fetched.
  bool Active() const { return !path_.empty(); }
  // The height of the best valid header, or our tip's when none is better.
  uint64_t BestHeaderHeight() const;
  size_t BufferedBytes() const { return bufferBytes_; }
  size_t InFlight() const { return inFlight_; }

  // The blocks to ask for now, by peer; each is then counted in flight from its peer.
  std::vector<std::pair<PeerRef, std::vector<Hash>>> Assign(Clock::time_point now);

  // Whether hash is a block this download asked for and is still waiting for.
  bool Expects(const Hash& hash) const;
  // Whether hash is a block this download has in hand (arrived, or being connected).
  bool Holds(const Hash& hash) const;
  // A block we asked for arrived from peer (bytes: the memory it takes). False when it is not
  // wanted after all (not asked for, already here, or no room for it ahead of its turn).
  bool OnBlock(const PeerRef& peer, const Hash& hash, BlockRef block, size_t bytes);

  // The arrived blocks that are next in chain order, each handed out once, with who sent them.
  std::vector<std::pair<BlockRef, PeerRef>> TakeReady();
  // What acceptance made of a handed-out block: stored (connected, or kept on a side branch),
  // invalid (its header and descendants are dropped from the running), or neither (asked for
  // again).
  void OnConnected(const Hash& hash, bool stored, bool invalid);

  // The peer that holds up the window's first block past the stall deadline, or null. When no
  // other peer has that block, the branch from it on was offered by the staller alone and is
  // forgotten, so that the sync goes on along what the others have (or stops, and the node does
  // what it does when nothing is ahead). A peer that is our only peer gets a few more deadlines
  // first, in case it is only slow.
  PeerRef Staller(Clock::time_point now);

  // Forgets branches weaker than our tip (when no headers are on their way).
  void Prune();

 private:
  enum class State { kRequested, kReceived, kConnecting };
  struct Entry {
    State state = State::kRequested;
    PeerRef peer;  // asked of (requested) or delivered by (received, connecting)
    Clock::time_point requestedAt{};
    unsigned extensions = 0;  // deadlines granted to an only peer
    BlockRef block;
    size_t bytes = 0;
  };
  struct PeerState {
    PeerRef peer;
    std::optional<Hash> best;  // the best block it is known to have
    uint64_t bestHeight = 0;
    // The highest height of our path it can deliver (below pathStart_: none).
    uint64_t servesUpTo = 0;
    size_t inFlight = 0;
  };

  PeerState& stateOf(const PeerRef& peer);
  void noteHas(const PeerRef& peer, const Hash& hash);
  // Recomputes the path to the best header when it changed, and what each peer can serve of it.
  void refreshPath();
  void updateServes(PeerState& st) const;
  // Forgets the path from the first block that is neither in hand nor servable by a known peer:
  // nothing could fetch it, and a download that waits for it would never end.
  void dropUnserved();
  void release(Entry& e);  // a request no longer in flight
  void erase(const Hash& hash);

  const chain::Blockchain& chain_;
  const BlockDownloadOptions options_;
  HeaderTree tree_;
  mpz_class tipWork_;
  uint64_t tipHeight_ = 0;

  // The hashes from the first block not yet stored up to the best header, and the height of the
  // first.
  std::deque<Hash> path_;
  uint64_t pathStart_ = 0;
  std::unordered_map<Hash, Entry, primitives::TxIDHasher> entries_;
  std::unordered_map<const Peer*, PeerState> peers_;
  size_t bufferBytes_ = 0;
  size_t inFlight_ = 0;
  // Hints that keep the scans short: every path entry before scanFrom_ has been asked for, and
  // every one before readyFrom_ has been handed to acceptance.
  size_t scanFrom_ = 0;
  size_t readyFrom_ = 0;
};

}  // namespace dvnt::network
