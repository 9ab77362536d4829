/*
 * Plans which peer is asked for which block between our tip and the best header, and buffers what
 * arrives until it can be connected in height order. Headers and tip changes set path_, where
 * path_[i] is the block at height pathStart_ + i. Assign creates a requested entry, OnBlock turns
 * it into a received one, TakeReady hands it out as connecting, and OnConnected removes it.
 * scanFrom_ and readyFrom_ are indexes into path_, so whatever changes the path or opens a gap in
 * it has to adjust them.
 */
#include "network/sync/block_download.h"

#include <algorithm>

#include "network/peers/peer.h"

namespace dvnt::network {

BlockDownload::BlockDownload(const chain::Blockchain& chain, BlockDownloadOptions options)
    : chain_(chain), options_(options), tree_(chain, options.maxHeaders) {}

void BlockDownload::SetTip(const mpz_class& work, uint64_t height,
                           const std::optional<Hash>& hash) {
  // Set before refreshPath, which keeps a path only while the best header has more work than this.
  tipWork_ = work;
  tipHeight_ = height;
  if (hash) tree_.Stored(*hash);
  refreshPath();
}

uint64_t BlockDownload::BestHeaderHeight() const {
  const HeaderTree::Node* best = tree_.Best();
  if (best == nullptr || best->work <= tipWork_) return tipHeight_;
  // More work does not mean more height: with our tip at 100 and a heavier branch ending at 98,
  // the answer is 100.
  return std::max(best->header.Height, tipHeight_);
}

BlockDownload::PeerState& BlockDownload::stateOf(const PeerRef& peer) {
  PeerState& st = peers_[peer.get()];
  if (!st.peer) st.peer = peer;
  return st;
}

Result<HeaderTree::Added> BlockDownload::OnHeaders(const PeerRef& peer,
                                                   std::span<const primitives::BlockHeader> headers,
                                                   int64_t now) {
  auto added = tree_.Add(headers, now, peer->Addr());
  if (!added) return added;
  // The path comes first, because noteHas measures the peer's branch against it.
  refreshPath();
  if (added->last) noteHas(peer, *added->last);
  return added;
}

void BlockDownload::OnAnnounced(const PeerRef& peer, const Hash& hash) {
  if (tree_.Find(hash) != nullptr) noteHas(peer, hash);
}

// Raises the peer's best known block, looking its height up among the headers first and then in
// the chain. A lower block than the one noted is ignored, and an unknown one changes nothing. The
// hash is kept rather than the node, so a node dropped from the tree later is simply not found.
void BlockDownload::noteHas(const PeerRef& peer, const Hash& hash) {
  uint64_t height = 0;
  if (const HeaderTree::Node* node = tree_.Find(hash)) {
    height = node->header.Height;
  } else if (auto stored = chain_.GetBlockHeader(hash)) {
    height = stored->Height;
  } else {
    return;
  }
  PeerState& st = stateOf(peer);
  if (st.best && height < st.bestHeight) return;
  st.best = hash;
  st.bestHeight = height;
  updateServes(st);
}

void BlockDownload::updateServes(PeerState& st) const {
  // Zero stands for a peer that serves nothing of the path. With a path from 101 to 110 and a peer
  // on a fork that leaves it after 105, the walk down from the peer's best block stops at 105.
  st.servesUpTo = 0;
  if (!st.best || path_.empty()) return;
  // Down the peer's branch to where it meets our path: it has every block of the path up to
  // there.
  for (const HeaderTree::Node* node = tree_.Find(*st.best); node != nullptr; node = node->parent) {
    const uint64_t h = node->header.Height;
    // Below the path there is nothing left to meet, and the subtraction that follows would wrap
    // around.
    if (h < pathStart_) return;
    if (h - pathStart_ < path_.size() && path_[h - pathStart_] == node->hash) {
      st.servesUpTo = h;
      return;
    }
  }
}

// Rebuilds path_ for the best header, or empties it when that header has no more work than our
// tip. An unchanged last block means an unchanged branch, so indexes, entries and servesUpTo are
// then left as they are.
void BlockDownload::refreshPath() {
  const HeaderTree::Node* best = tree_.Best();
  if (best == nullptr || best->work <= tipWork_) {
    if (path_.empty()) return;
    path_.clear();
  } else {
    if (!path_.empty() && path_.back() == best->hash) return;
    const auto branch = tree_.BranchOf(best);
    path_.clear();
    for (const HeaderTree::Node* node : branch) path_.push_back(node->hash);
    pathStart_ = branch.front()->header.Height;
  }
  // Both indexes belonged to the old path. Starting over is harmless for blocks already handed
  // out: TakeReady steps over connecting entries.
  scanFrom_ = 0;
  readyFrom_ = 0;
  // Blocks off the new path are not wanted any more, except those handed to acceptance, whose
  // answer is still to come.
  std::vector<Hash> off;
  for (const auto& [hash, e] : entries_) {
    if (e.state == State::kConnecting) continue;
    const HeaderTree::Node* node = tree_.Find(hash);
    const bool on = node != nullptr && node->header.Height >= pathStart_ &&
                    node->header.Height - pathStart_ < path_.size() &&
                    path_[node->header.Height - pathStart_] == hash;
    if (!on) off.push_back(hash);
  }
  // Erased in a second pass, since erase changes the map the loop above walks.
  for (const Hash& hash : off) erase(hash);
  for (auto& [key, st] : peers_) updateServes(st);
}

// Gives back the request slot of a requested entry. The entry keeps its state, so the caller must
// change that or erase the entry at once, or the slot would be given back twice.
void BlockDownload::release(Entry& e) {
  if (e.state != State::kRequested) return;
  if (auto it = peers_.find(e.peer.get()); it != peers_.end() && it->second.inFlight > 0) {
    --it->second.inFlight;
  }
  --inFlight_;
}

void BlockDownload::erase(const Hash& hash) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return;
  release(it->second);
  // A requested entry has no bytes in the buffer yet; a connecting one still counts until
  // OnConnected.
  if (it->second.state != State::kRequested) bufferBytes_ -= it->second.bytes;
  entries_.erase(it);
}

void BlockDownload::OnPeerGone(const PeerRef& peer) {
  std::vector<Hash> asked;
  for (const auto& [hash, e] : entries_) {
    if (e.state == State::kRequested && e.peer.get() == peer.get()) asked.push_back(hash);
  }
  // Before the peer's state goes, so that release still finds its counter. Blocks it has already
  // delivered stay.
  for (const Hash& hash : asked) erase(hash);
  if (!asked.empty()) scanFrom_ = 0;
  peers_.erase(peer.get());
  dropUnserved();
}

// Forgets the first path block above what any peer serves, unless it is in hand or asked of a peer
// still known. With a path from 101 and peers serving up to 105, the search begins at 106. It ends
// after one block, because refreshPath may replace the path being walked.
void BlockDownload::dropUnserved() {
  if (path_.empty()) return;
  uint64_t served = 0;
  for (const auto& [key, st] : peers_) served = std::max(served, st.servesUpTo);
  for (size_t i = 0; i < path_.size(); ++i) {
    if (pathStart_ + i <= served) continue;
    if (auto it = entries_.find(path_[i]); it != entries_.end()) {
      // In hand, or asked of a peer that is still there: nothing to drop here.
      if (it->second.state != State::kRequested || peers_.contains(it->second.peer.get())) continue;
    }
    tree_.Forget(path_[i]);
    refreshPath();
    return;
  }
}

std::vector<std::pair<BlockDownload::PeerRef, std::vector<Hash>>> BlockDownload::Assign(
    Clock::time_point now) {
  std::vector<std::pair<PeerRef, std::vector<Hash>>> out;
  if (path_.empty()) return out;
  std::unordered_map<const Peer*, size_t> slot;  // peer -> index in out
  const size_t limit = std::min(options_.window, path_.size());
  // Everything before scanFrom_ has been asked for already.
  while (scanFrom_ < limit && entries_.contains(path_[scanFrom_])) ++scanFrom_;
  for (size_t i = scanFrom_; i < limit; ++i) {
    const Hash& hash = path_[i];
    if (entries_.contains(hash)) continue;
    // Room in the buffer is kept for what may still arrive; the block connection waits for is
    // always asked for.
    if (i > readyFrom_ && bufferBytes_ >= options_.bufferBytes) break;
    const uint64_t height = pathStart_ + i;
    PeerState* pick = nullptr;
    bool anyone = false;
    for (auto& [key, st] : peers_) {
      if (st.servesUpTo < height) continue;
      anyone = true;
      if (st.inFlight >= options_.perPeer) continue;
      // The least loaded peer wins: of two with 3 and 1 blocks in flight, the second is asked.
      if (pick == nullptr || st.inFlight < pick->inFlight) pick = &st;
    }
    // Peers that have this block have every one before it: nobody has the later ones either.
    if (!anyone) break;
    // Later blocks are served only by peers that also serve this one, and those are all at their
    // limit.
    if (pick == nullptr) break;  // all busy
    entries_[hash] = Entry{State::kRequested, pick->peer, now, 0, nullptr, 0};
    ++pick->inFlight;
    ++inFlight_;
    auto [it, fresh] = slot.emplace(pick->peer.get(), out.size());
    if (fresh) out.emplace_back(pick->peer, std::vector<Hash>{});
    out[it->second].second.push_back(hash);
  }
  return out;
}

bool BlockDownload::Expects(const Hash& hash) const {
  auto it = entries_.find(hash);
  return it != entries_.end() && it->second.state == State::kRequested;
}

bool BlockDownload::Holds(const Hash& hash) const {
  auto it = entries_.find(hash);
  return it != entries_.end() && it->second.state != State::kRequested;
}

// Takes a block that was asked for, whichever peer delivers it. False means it was not kept: not
// requested, already here, or over the buffer bound.
bool BlockDownload::OnBlock(const PeerRef& peer, const Hash& hash, BlockRef block, size_t bytes) {
  auto it = entries_.find(hash);
  if (it == entries_.end() || it->second.state != State::kRequested) return false;
  Entry& e = it->second;
  if (bufferBytes_ + bytes > options_.bufferBytes) {
    // Over the bound only the block that connection waits for is kept.
    size_t first_gap = readyFrom_;
    while (first_gap < path_.size()) {
      auto at = entries_.find(path_[first_gap]);
      if (at == entries_.end() || at->second.state == State::kRequested) break;
      ++first_gap;
    }
    if (first_gap >= path_.size() || path_[first_gap] != hash) {
      erase(hash);
      // The block is no longer asked for, so the next Assign has to find its gap again.
      scanFrom_ = 0;
      return false;
    }
  }
  // Must run before e.peer is overwritten: the slot belongs to the peer that was asked, not to the
  // one that delivered.
  release(e);
  e.state = State::kReceived;
  e.peer = peer;
  e.block = std::move(block);
  e.bytes = bytes;
  bufferBytes_ += bytes;
  return true;
}

// Hands out received blocks up to the first gap, each once. With blocks 0 and 1 received and 2
// still requested, it returns two and leaves readyFrom_ at 2. The entries keep their blocks until
// OnConnected.
std::vector<std::pair<BlockDownload::BlockRef, BlockDownload::PeerRef>> BlockDownload::TakeReady() {
  std::vector<std::pair<BlockRef, PeerRef>> out;
  for (size_t i = readyFrom_; i < path_.size(); ++i) {
    auto it = entries_.find(path_[i]);
    if (it == entries_.end() || it->second.state == State::kRequested) break;
    if (it->second.state == State::kReceived) {
      it->second.state = State::kConnecting;
      out.emplace_back(it->second.block, it->second.peer);
    }
    readyFrom_ = i + 1;
  }
  return out;
}

void BlockDownload::OnConnected(const Hash& hash, bool stored, bool invalid) {
  erase(hash);
  if (stored) {
    if (!path_.empty() && path_.front() == hash) {
      path_.pop_front();
      ++pathStart_;
      // Every index moved down by one with the front gone, so both keep pointing at the same
      // block.
      if (scanFrom_ > 0) --scanFrom_;
      if (readyFrom_ > 0) --readyFrom_;
    }
    tree_.Stored(hash);
  } else {
    if (invalid) tree_.Invalidate(hash);
    // Blocks handed out after this one come back failed too, and are asked for again.
    scanFrom_ = 0;
    readyFrom_ = 0;
  }
  refreshPath();
}

// Finds the peer that holds up connection: the one asked for the first block not in hand, once
// stallTimeout has passed. Null when that block is not asked for yet or still has time. If another
// peer serves the block, its entry stays requested until OnPeerGone frees it.
BlockDownload::PeerRef BlockDownload::Staller(Clock::time_point now) {
  dropUnserved();
  for (size_t i = readyFrom_; i < path_.size(); ++i) {
    auto it = entries_.find(path_[i]);
    if (it == entries_.end()) return nullptr;
    Entry& e = it->second;
    if (e.state != State::kRequested) continue;
    if (now - e.requestedAt < options_.stallTimeout) return nullptr;
    const uint64_t height = pathStart_ + i;
    // A copy, because refreshPath below may erase the entry.
    PeerRef staller = e.peer;
    for (const auto& [key, st] : peers_) {
      if (key != staller.get() && st.servesUpTo >= height) return staller;
    }
    // With a timeout of 60 seconds and 2 extensions, an only peer gets 180 seconds before the
    // block is forgotten.
    if (peers_.size() <= 1 && e.extensions < options_.soleSourceExtensions) {
      ++e.extensions;  // our only peer: wait for it a while more
      e.requestedAt = now;
      return nullptr;
    }
    tree_.Forget(path_[i]);
    refreshPath();
    return staller;
  }
  return nullptr;
}

void BlockDownload::Prune() {
  tree_.PruneWeakerThan(tipWork_);
  refreshPath();
  // refreshPath returns early when the best header is unchanged, yet pruning may have removed
  // headers the peers' branches ran through.
  for (auto& [key, st] : peers_) updateServes(st);
}

}  // namespace dvnt::network
