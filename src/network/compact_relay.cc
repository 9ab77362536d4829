// How new blocks travel between peers: announced, or pushed in compact form to the peers that
// asked for it, rebuilt here from the pool and the few transactions asked for by index, and
// pushed on before their validation when they extend our tip. Peers that never offered compact
// blocks see none of it. Everything here runs on the message thread.
#include <algorithm>

#include "chain/validation.h"
#include "network/peer_server_impl.h"
#include "util/hex.h"
#include "util/log.h"

namespace dvnt::network {

namespace asio = boost::asio;
using util::Logf;
using util::ToHex;

namespace {

// Blocks whose transactions one peer was given by index are remembered this far back.
constexpr size_t kBlockTxnServed = 16;
// What a compact message we did not ask for costs its sender's budget: as much as a block that
// does not connect.
constexpr size_t kUnaskedCompactCost = 50;

}  // namespace

bool PeerServer::Impl::blockInHand(const Hash& hash) const {
  return bc.GetBlockHeader(hash).has_value() || download.Holds(hash) || inFlight.IsReceived(hash) ||
         recentBlocks.Find(hash) != nullptr || pendingBlocks.Has(hash);
}

InvVect PeerServer::Impl::blockRequest(const Peer& peer, const InvVect& item) const {
  if (options.compactBlocks && peer.cmpctPeer) return {kInvTypeCompactBlock, item.Hash};
  return item;
}

void PeerServer::Impl::relayBlock(const std::shared_ptr<const primitives::Block>& block,
                                  const Hash& hash, const Peer* source, bool early) {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::shared_lock lock(mu);
    for (const auto& [addr, peer] : peers) all.push_back(peer);
  }
  const RecentBlock* recent = nullptr;
  Bytes inv;
  size_t pushed = 0;
  for (const auto& peer : all) {
    if (peer.get() == source || peer->KnowsBlock(hash) || peer->Disconnecting()) continue;
    if (options.compactBlocks && peer->cmpctPeer && peer->cmpctPushTo) {
      if (recent == nullptr) recent = &recentBlocks.Add(block, hash, {});
      peer->NoteKnownBlock(hash);
      peer->Send(Message(kCmdCmpctBlock, recent->compact));
      ++pushed;
    } else if (!early) {
      if (inv.empty()) inv = InvMsg{{{kInvTypeBlock, hash}}}.Encode();
      peer->NoteKnownBlock(hash);
      peer->Send(Message(kCmdInv, inv));
    }
  }
  if (pushed > 0) {
    serverLogs.Logf("compact push", "[p2p] pushed block {} to {} peer(s) in compact form{}",
                    ToHex(hash), pushed, early ? " ahead of its validation" : "");
  }
}

void PeerServer::Impl::offerCompact(const std::shared_ptr<Peer>& peer) {
  if (!options.compactBlocks || peer->cmpctOffered) return;
  peer->cmpctOffered = true;
  peer->Send(Message(kCmdSendCmpct, SendCmpctMsg{.Push = peer->cmpctPushFrom}.Encode()));
}

void PeerServer::Impl::preferPushFrom(const std::shared_ptr<Peer>& peer) {
  if (!options.compactBlocks || !peer->cmpctPeer || options.compactPushPeers == 0) return;
  std::erase_if(pushFrom, [&](const std::weak_ptr<Peer>& w) {
    auto p = w.lock();
    return !p || p->Disconnecting() || p == peer;
  });
  pushFrom.push_front(peer);
  if (!peer->cmpctPushFrom) {
    peer->cmpctPushFrom = true;
    peer->cmpctOffered = true;
    peer->Send(Message(kCmdSendCmpct, SendCmpctMsg{.Push = true}.Encode()));
  }
  while (pushFrom.size() > options.compactPushPeers) {
    if (auto last = pushFrom.back().lock()) {
      last->cmpctPushFrom = false;
      last->Send(Message(kCmdSendCmpct, SendCmpctMsg{.Push = false}.Encode()));
    }
    pushFrom.pop_back();
  }
}

void PeerServer::Impl::handleSendCmpct(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeSendCmpctMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid sendcmpct from {}: {}", peer->Addr(), msg.error().message());
    misbehaving(peer, "malformed sendcmpct");
    return;
  }
  // A later version of the mode is not ours to speak: the peer is served as before.
  if (msg->Version != kCompactVersion) return;
  const bool first = !peer->cmpctPeer;
  peer->cmpctPeer = true;
  peer->cmpctPushTo = msg->Push;
  offerCompact(peer);
  if (first) {
    peer->logs.Logf("sendcmpct", "[p2p] {} relays compact blocks", peer->Addr());
    // Until peers have shown who delivers new blocks first, the first to offer are asked to push.
    std::erase_if(pushFrom, [](const std::weak_ptr<Peer>& w) { return w.expired(); });
    if (pushFrom.size() < options.compactPushPeers) preferPushFrom(peer);
  }
}

bool PeerServer::Impl::handleCmpctBlock(const std::shared_ptr<Peer>& peer, ByteView payload,
                                        size_t bytes) {
  // Sent to a node that never offered the mode (or turned it off): nothing it asked for.
  if (!options.compactBlocks || !peer->cmpctPeer) {
    spendUseless(peer, kUnaskedCompactCost);
    return true;
  }
  auto msg = DecodeCmpctBlockMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid cmpctblock from {}: {}", peer->Addr(), msg.error().message());
    misbehaving(peer, "malformed cmpctblock");
    return true;
  }
  const Hash hash = msg->Header.Hash();
  peer->NoteKnownBlock(hash);
  if (blockInHand(hash)) return true;
  auto parent = bc.GetBlockHeader(msg->Header.PreviousHash);
  if (!parent) {
    // A branch we have not caught up with: its headers come first, then the blocks.
    if (spendUseless(peer, kUnaskedCompactCost)) {
      sendGetHeaders(peer, /*force=*/false, /*fromBest=*/true);
    }
    return true;
  }
  // The header, its proof of work and its link are checked before any transaction is looked up.
  primitives::Block headerOnly;
  headerOnly.Header = msg->Header;
  if (auto st = chain::ValidateBlockHeader(headerOnly, &*parent, params); !st) {
    if (Is(st.error(), chain::ErrBlockTimeTooNew)) return true;
    Logf("[p2p] invalid cmpctblock header {} from {}: {}", ToHex(hash), peer->Addr(),
         st.error().message());
    misbehaving(peer, "invalid compact block header");
    return true;
  }
  peer->NoteShown(msg->Header.Height);
  inFlight.Received(kInvTypeBlock, hash);
  auto partial = PartialBlock::Start(*msg);
  if (!partial) {
    fetchWhole(peer, hash);
    return true;
  }
  const auto offer = [&](const Hash& wtxid, const primitives::TxRef& tx) {
    partial->Offer(wtxid, tx);
  };
  pool.ForEachWithWTxID(offer);
  recentTxs.ForEach(offer);
  const bool pushed = peer->cmpctPushFrom;
  std::vector<uint32_t> missing = partial->Missing();
  if (missing.empty()) return finishRebuild(peer, *partial, hash, missing, pushed, bytes);
  GetBlockTxnMsg ask{hash, missing};
  peer->logs.Logf("blocktxn ask", "[p2p] block {} from {}: asking for {} of {} transaction(s)",
                  ToHex(hash), peer->Addr(), missing.size(), msg->TxCount());
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<Hash, std::shared_ptr<Peer>>> dropped;
  pendingBlocks.Add({hash, peer, std::move(*partial), std::move(missing), pushed, now}, dropped);
  // Rebuilds that gave way to this one: their blocks are fetched whole instead.
  for (const auto& [gone, from] : dropped) giveUpRebuild(gone, from, now);
  peer->Send(Message(kCmdGetBlockTxn, ask.Encode()));
  return true;
}

bool PeerServer::Impl::handleBlockTxn(const std::shared_ptr<Peer>& peer, ByteView payload,
                                      size_t bytes) {
  if (!options.compactBlocks || !peer->cmpctPeer) {
    spendUseless(peer, kUnaskedCompactCost);
    return true;
  }
  auto msg = DecodeBlockTxnMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid blocktxn from {}: {}", peer->Addr(), msg.error().message());
    misbehaving(peer, "malformed blocktxn");
    return true;
  }
  PendingBlocks::Entry* entry = pendingBlocks.Find(msg->BlockHash);
  if (entry == nullptr || entry->from.lock() != peer) {
    // Unasked, or late: the block was fetched otherwise meanwhile.
    spendUseless(peer, msg->Txs.size() + 1);
    return true;
  }
  PendingBlocks::Entry taken = std::move(*entry);
  pendingBlocks.Erase(msg->BlockHash);
  if (auto st = taken.partial.Fill(msg->Txs); !st) {
    Logf("[p2p] blocktxn for {} from {}: {}", ToHex(taken.hash), peer->Addr(),
         st.error().message());
    misbehaving(peer, "blocktxn does not answer its request");
    inFlight.Unreceived(taken.hash, std::chrono::steady_clock::now());
    return true;
  }
  return finishRebuild(peer, taken.partial, taken.hash, taken.missing, taken.pushed, bytes);
}

bool PeerServer::Impl::finishRebuild(const std::shared_ptr<Peer>& peer, const PartialBlock& partial,
                                     const Hash& hash, const std::vector<uint32_t>& missing,
                                     bool pushed, size_t bytes) {
  auto block = partial.Build();
  if (!block) {
    // A short id collision explains this as well as a lie: the block comes whole instead.
    peer->logs.Logf("rebuild", "[p2p] block {} from {}: {}, fetching it whole", ToHex(hash),
                    peer->Addr(), block.error().message());
    fetchWhole(peer, hash);
    return true;
  }
  auto shared = std::make_shared<const primitives::Block>(std::move(*block));
  // What we lacked goes on in full: the next nodes are likely to lack it too.
  recentBlocks.Add(shared, hash, missing);
  // Pushed on at once when it extends our tip: the header and its work are checked, and the
  // peers it goes to validate it themselves before building on it.
  if (shared->Header.PreviousHash == bc.BestHash()) {
    relayBlock(shared, hash, peer.get(), /*early=*/true);
  }
  blockWorker_->Submit([this, peer, shared, hash, bytes, pushed] {
    acceptBlock(peer, shared, hash, bytes, hash, pushed);
  });
  return false;
}

void PeerServer::Impl::fetchWhole(const std::shared_ptr<Peer>& peer, const Hash& hash) {
  const auto now = std::chrono::steady_clock::now();
  inFlight.Unreceived(hash, now);
  const InvVect item{kInvTypeBlock, hash};
  if (inFlight.ShouldAsk(item, peer, now)) {
    peer->Send(Message(kCmdGetData, InvMsg{{item}}.Encode()));
  }
}

void PeerServer::Impl::expirePending(std::chrono::steady_clock::time_point now) {
  // Their senders did not answer in time.
  for (const auto& [hash, from] : pendingBlocks.Expire(now, options.compactTimeout)) {
    giveUpRebuild(hash, from, now);
  }
}

void PeerServer::Impl::giveUpRebuild(const Hash& hash, const std::shared_ptr<Peer>& from,
                                     std::chrono::steady_clock::time_point now) {
  // A pushed block has no announcers to fall back on: its sender, which holds the block, is asked
  // for it whole, and the announcers after it in turn.
  if (from && !from->Disconnecting()) {
    fetchWhole(from, hash);
  } else {
    inFlight.Unreceived(hash, now);
  }
}

void PeerServer::Impl::handleGetBlockTxn(const std::shared_ptr<Peer>& peer, ByteView payload) {
  if (!peer->cmpctPeer) {
    spendUseless(peer, kUnaskedCompactCost);
    return;
  }
  auto msg = DecodeGetBlockTxnMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid getblocktxn from {}: {}", peer->Addr(), msg.error().message());
    misbehaving(peer, "malformed getblocktxn");
    return;
  }
  // Only for a new block this peer was told of, and once: no peer makes us send a block's worth
  // of transactions more than once per block.
  const RecentBlock* recent = recentBlocks.Find(msg->BlockHash);
  const auto& served = peer->blockTxnServed;
  if (recent == nullptr || !peer->KnowsBlock(msg->BlockHash) ||
      std::find(served.begin(), served.end(), msg->BlockHash) != served.end()) {
    spendUseless(peer, msg->Indexes.size() + 1);
    return;
  }
  const auto& txs = recent->block->Txs;
  BlockTxnMsg answer{msg->BlockHash, {}};
  answer.Txs.reserve(msg->Indexes.size());
  for (uint32_t index : msg->Indexes) {
    if (index >= txs.size()) {
      Logf("[p2p] getblocktxn from {}: index {} past the {} transaction(s) of {}", peer->Addr(),
           index, txs.size(), ToHex(msg->BlockHash));
      misbehaving(peer, "getblocktxn index out of range");
      return;
    }
    answer.Txs.push_back(txs[index]);
  }
  if (served.size() >= kBlockTxnServed) peer->blockTxnServed.pop_front();
  peer->blockTxnServed.push_back(msg->BlockHash);
  peer->Send(Message(kCmdBlockTxn, answer.Encode()));
}

}  // namespace dvnt::network
