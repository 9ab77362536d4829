// Headers-first sync: peers are asked for headers after our stored tip, the headers are checked
// into the header tree, and while the best header is ahead of our tip the block download asks
// every peer that has them for the bodies in a window ahead of the next block to connect. The
// bodies are decoded here as they arrive and wait for their turn; the block worker connects them
// strictly in chain order while the network keeps receiving. Everything here runs on the message
// thread, except connectQueued on the block worker.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "consensus/pow.h"
#include "network/peer_server_impl.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/memory_usage.h"

namespace dvnt::network {

namespace asio = boost::asio;
using util::Logf;
using util::ToHex;

namespace {

// The memory a decoded block holds: its transactions and the vector of their references.
size_t BlockMemory(const primitives::Block& block) {
  size_t bytes = sizeof(primitives::Block) + util::VectorMemoryUsage(block.Txs);
  for (const auto& tx : block.Txs) bytes += tx->MemoryUsage() + 32;  // with the shared count
  return bytes;
}

}  // namespace

void PeerServer::Impl::sendGetHeaders(const std::shared_ptr<Peer>& peer, bool force,
                                      bool fromBest) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && peer->lastHeadersRequest &&
      now - *peer->lastHeadersRequest < options.syncThrottle) {
    return;
  }
  peer->lastHeadersRequest = now;
  peer->headersAsked = true;
  GetHeadersMsg msg;
  // A peer that knows our best header goes on from there; one that does not finds where it meets
  // our stored chain in the rest.
  if (const HeaderTree::Node* best = download.tree().Best(); best && fromBest) {
    msg.BlockLocator.push_back(best->hash);
  }
  for (const Hash& hash : BlockLocator()) msg.BlockLocator.push_back(hash);
  peer->Send(Message(kCmdGetHeaders, msg.Encode()));
}

void PeerServer::Impl::handleHeaders(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeHeadersMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid headers from {}: {}", peer->Addr(), msg.error().message());
    misbehaving(peer, "malformed headers");
    return;
  }
  const bool asked = std::exchange(peer->headersAsked, false);
  if (msg->Headers.empty()) return;
  auto added = download.OnHeaders(peer, msg->Headers, util::UnixNow());
  if (!added) {
    const Error& err = added.error();
    if (err.Is(ErrUnknownParent)) {
      // We lack what these build on: ask from our own best header, once in a while.
      if (spendUseless(peer, msg->Headers.size())) {
        sendGetHeaders(peer, /*force=*/false, /*fromBest=*/true);
      }
      return;
    }
    if (err.Is(ErrHeaderPoW)) {
      for (const auto& header : msg->Headers) {
        const Hash hash = header.Hash();
        if (consensus::HashMeetsDifficulty(header.Bits, hash)) continue;
        Logf("[p2p] headers: invalid PoW in header {} from {}, disconnecting", ToHex(hash),
             peer->Addr());
        break;
      }
      misbehaving(peer, "header without its proof of work");
    } else {
      Logf("[p2p] headers: invalid header from {}: {}, disconnecting", peer->Addr(), err.message());
      misbehaving(peer, "invalid header");
    }
    syncPeerGone(peer);
    return;
  }
  if (added->last) noteShown(peer, *added->last);
  // Only new headers hold off the pruning of weak branches: known ones, sent now and then,
  // would keep the tree full for good.
  if (added->added > 0) lastHeadersAt = std::chrono::steady_clock::now();
  // Headers we knew and did not ask for cost a look-up each and bring nothing.
  const size_t known = msg->Headers.size() - added->added;
  if (!asked && known > 0 && !spendUseless(peer, known)) return;
  if (added->added > 0) {
    peer->logs.Logf("headers", "[p2p] received {} header(s) from {} (best header height={})",
                    added->added, peer->Addr(), download.BestHeaderHeight());
  }
  // A full message means the peer has more: ask on from its last header.
  if (msg->Headers.size() >= kMaxHeadersPerMessage && !added->full && added->last) {
    GetHeadersMsg next;
    next.BlockLocator.push_back(*added->last);
    for (const Hash& hash : BlockLocator()) next.BlockLocator.push_back(hash);
    peer->lastHeadersRequest = std::chrono::steady_clock::now();
    peer->headersAsked = true;
    peer->Send(Message(kCmdGetHeaders, next.Encode()));
  }
  pumpSync();
}

bool PeerServer::Impl::takeSyncBlock(const std::shared_ptr<Peer>& peer, const NetMessage& message) {
  if (message.Payload.size() < primitives::kHeaderSize) return false;
  auto header =
      primitives::DeserializeBlockHeader(ByteView(message.Payload).first(primitives::kHeaderSize));
  if (!header) return false;
  const Hash hash = header->Hash();
  // A second copy of a block in hand (asked of a peer that was too slow, then of another) is
  // dropped here rather than run through acceptance again.
  if (download.Holds(hash)) return true;
  if (!download.Expects(hash)) return false;
  peer->NoteKnownBlock(hash);
  auto block = primitives::DeserializeBlock(message.Payload);
  if (!block) {
    Logf("[p2p] invalid block from {}: {}", peer->Addr(), block.error().message());
    misbehaving(peer, "malformed block");
    syncPeerGone(peer);
    return true;
  }
  auto shared = std::make_shared<const primitives::Block>(std::move(*block));
  const size_t bytes = BlockMemory(*shared);
  download.OnBlock(peer, hash, std::move(shared), bytes);
  pumpSync();
  return true;
}

void PeerServer::Impl::pumpSync() {
  if (quit.load()) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto& [peer, hashes] : download.Assign(now)) {
    InvMsg inv;
    inv.Items.reserve(hashes.size());
    for (const Hash& hash : hashes) inv.Items.push_back({kInvTypeBlock, hash});
    peer->Send(Message(kCmdGetData, inv.Encode()));
  }
  auto ready = download.TakeReady();
  if (!ready.empty()) {
    bool start = false;
    {
      std::lock_guard lock(connectMu);
      for (auto& item : ready) connectQueue.push_back(std::move(item));
      start = !connecting;
      connecting = true;
    }
    if (start) blockWorker_->Submit([this] { connectQueued(); });
  }
  if (download.Active() && !syncWasActive) {
    syncWasActive = true;
    syncLastLog = now;
    syncLastLogConnected = syncConnected;
    Logf("[sync] fetching blocks from height {} up to best header height {}",
         download.TipHeight() + 1, download.BestHeaderHeight());
  }
}

void PeerServer::Impl::connectQueued() {
  while (true) {
    std::pair<BlockDownload::BlockRef, std::shared_ptr<Peer>> item;
    {
      std::lock_guard lock(connectMu);
      if (connectQueue.empty() || quit.load()) {
        connectQueue.clear();
        connecting = false;
        return;
      }
      item = std::move(connectQueue.front());
      connectQueue.pop_front();
    }
    const primitives::Block& block = *item.first;
    const Hash hash = block.Header.Hash();
    Status st = bc.ProcessBlock(block);
    const bool stored = st || bc.GetBlockHeader(hash).has_value();
    mpz_class tip_work;
    uint64_t tip_height = 0;
    if (st) {
      tip_work = bc.ChainWork(bc.BestHash());
      tip_height = bc.BestHeight();
    }
    asio::post(msgIoc, [this, item = std::move(item), hash, st = std::move(st), stored,
                        tip_work = std::move(tip_work), tip_height] {
      finishSyncBlock(item.second, item.first, hash, st, stored, tip_work, tip_height);
    });
  }
}

void PeerServer::Impl::finishSyncBlock(const std::shared_ptr<Peer>& from,
                                       const BlockDownload::BlockRef& block, const Hash& hash,
                                       const Status& st, bool stored, mpz_class tipWork,
                                       uint64_t tipHeight) {
  // A side block may be stored and still found invalid, when the reorganisation it triggers
  // tries it: it leaves the running with its descendants all the same.
  const bool invalid = !st && isInvalidBlockErr(&st.error());
  download.OnConnected(hash, stored && !invalid, invalid);
  if (st) {
    download.SetTip(tipWork, tipHeight);
    ++syncConnected;
    from->NoteBlock();
    from->NoteShown(block->Header.Height);
    Logf("[p2p] accepted block {} height={} from {}", ToHex(hash), block->Header.Height,
         from->Addr());
    // Peers are told of every new tip that is not followed at once by the next one: not of each
    // block of a long catch-up, but of our tip whenever the blocks in hand run out, whatever the
    // download still waits for.
    if (!download.Active() || download.BufferedBytes() == 0) {
      relayBlock(block, hash, from.get(), /*early=*/false);
    }
    // Once caught up: blocks found meanwhile were only announced, so every peer is asked what it
    // has beyond our tip now (a peer with nothing new answers nothing).
    if (!download.Active()) {
      std::vector<std::shared_ptr<Peer>> all;
      {
        std::shared_lock lock(mu);
        for (const auto& [addr, peer] : peers) all.push_back(peer);
      }
      for (const auto& peer : all) sendGetHeaders(peer, /*force=*/true);
    }
  } else if (invalid || (!stored && !isMissingParentErr(&st.error()))) {
    from->logs.Logf("rejected block", "[p2p] rejected block {} from {}: {}", ToHex(hash),
                    from->Addr(), st.error().message());
    if (invalid) {
      misbehaving(from, "invalid block " + ToHex(hash));
      download.OnPeerGone(from);
    }
  }
  pumpSync();
}

void PeerServer::Impl::syncPeerGone(const std::shared_ptr<Peer>& peer) {
  download.OnPeerGone(peer);
  pumpSync();
}

void PeerServer::Impl::logSyncProgress(std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - syncLastLog).count();
  if (seconds <= 0) return;
  const double rate = static_cast<double>(syncConnected - syncLastLogConnected) / seconds;
  const uint64_t height = download.TipHeight();
  const uint64_t best = download.BestHeaderHeight();
  const uint64_t left = best > height ? best - height : 0;
  const double percent = best == 0 ? 100.0 : 100.0 * static_cast<double>(height) / best;
  std::string eta = "unknown";
  if (rate > 0) {
    eta = util::FormatDuration(
        std::chrono::seconds(static_cast<int64_t>(static_cast<double>(left) / rate + 0.5)));
  }
  Logf("[sync] height={} best-header={} ({:.1f}%), {:.1f} blocks/s, {} blocks left, about {} left",
       height, best, percent, rate, left, eta);
  syncLastLog = now;
  syncLastLogConnected = syncConnected;
}

void PeerServer::Impl::noteShown(const std::shared_ptr<Peer>& peer, const Hash& hash) {
  if (const HeaderTree::Node* node = download.tree().Find(hash)) {
    peer->NoteShown(node->header.Height);
  } else if (auto header = bc.GetBlockHeader(hash)) {
    peer->NoteShown(header->Height);
  }
}

void PeerServer::Impl::noteChainTip() {
  const uint64_t version = bc.TipVersion();
  if (version == seenTipVersion) return;
  seenTipVersion = version;
  const primitives::BlockHeader tip = bc.BestHeader();
  const Hash hash = tip.Hash();
  download.SetTip(bc.ChainWork(hash), tip.Height, hash);
}

asio::awaitable<void> PeerServer::Impl::downloadLoop() {
  using namespace std::chrono_literals;
  const auto tick = std::clamp<std::chrono::milliseconds>(options.syncStallTimeout / 4, 10ms, 1s);
  while (!co_await sleepOrQuit(tick, /*messageThread=*/true)) {
    const auto now = std::chrono::steady_clock::now();
    // Blocks connected by other paths (the miner, submitblock) move the download's tip too.
    noteChainTip();
    if (auto staller = download.Staller(now)) {
      Logf("[sync] peer {} held up the block download past {}, disconnecting", staller->Addr(),
           util::FormatDuration(options.syncStallTimeout));
      staller->Disconnect();
      download.OnPeerGone(staller);
    }
    if (download.Active()) {
      if (now - syncLastLog >= options.syncProgressLog) logSyncProgress(now);
    } else {
      if (syncWasActive) {
        syncWasActive = false;
        Logf("[sync] caught up with the best header at height {}", download.TipHeight());
      }
      // Branches that lost to our tip go once no headers have come for a while (a peer in the
      // middle of sending a long branch is given time to make it heavier).
      if (download.tree().size() > 0 && now - lastHeadersAt > 2 * options.syncThrottle) {
        download.Prune();
      }
    }
    pumpSync();
  }
}

}  // namespace dvnt::network
