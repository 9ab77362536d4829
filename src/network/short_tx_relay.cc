// Transactions announced and asked for by short id between peers that both offered it: the
// offer, what an announced id stands for here, and answering requests by id. Peers that never
// offered see none of it. Everything here runs on the message thread.
#include "network/peer_server_impl.h"
#include "util/log.h"

namespace dvnt::network {

using util::Logf;

void PeerServer::Impl::offerShortInv(const std::shared_ptr<Peer>& peer) {
  if (!options.shortTxIds || peer->shortInvOffered) return;
  peer->shortInvOffered = true;
  peer->Send(Message(kCmdSendInvShort, SendInvShortMsg{}.Encode()));
}

void PeerServer::Impl::handleSendInvShort(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeSendInvShortMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid sendinvshort from {}: {}", peer->Addr(), msg.error().message());
    misbehaving(peer, "malformed sendinvshort");
    return;
  }
  // A later version is not ours to speak: the peer keeps the inv path.
  if (msg->Version != kShortInvVersion) return;
  if (!peer->shortInvPeer) {
    peer->logs.Logf("sendinvshort", "[p2p] {} announces transactions by short id", peer->Addr());
  }
  peer->shortInvPeer = true;
  offerShortInv(peer);
}

bool PeerServer::Impl::txInHand(const InvVect& item) const {
  Hash txid = item.Hash;
  if (item.Type == kInvTypeShortTx) {
    auto known = shortTxs.Find(ShortTxKeyId(item.Hash));
    if (!known) return false;
    txid = *known;
  }
  return pool.Has(txid) || orphans.Has(txid);
}

void PeerServer::Impl::handleInvShort(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeShortTxIdsMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid invshort from {}: {}", peer->Addr(), msg.error().message());
    misbehaving(peer, "malformed invshort");
    return;
  }
  // Every id costs a look-up, as an inv item does; and a peer we never offered the mode to has no
  // business sending it, which only costs it the same.
  if (!spendUseless(peer, msg->Ids.size()) || !peer->shortInvOffered) return;
  ShortTxIdsMsg wanted;
  const auto now = std::chrono::steady_clock::now();
  for (uint64_t id : msg->Ids) {
    peer->NoteKnownShortTx(id);
    InvVect item{kInvTypeShortTx, ShortTxKey(id)};
    if (auto txid = shortTxs.Find(id)) {
      // A transaction we have pooled: tracked by its txid, as announced by inv.
      peer->NoteKnownTx(*txid);
      item = {kInvTypeTx, *txid};
      if (txInHand(item)) continue;
    }
    if (inFlight.ShouldAsk(item, peer, now)) wanted.Ids.push_back(id);
  }
  if (!wanted.Ids.empty()) peer->Send(Message(kCmdGetDataShort, wanted.Encode()));
}

void PeerServer::Impl::handleGetDataShort(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeShortTxIdsMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid getdatashort from {}: {}", peer->Addr(), msg.error().message());
    misbehaving(peer, "malformed getdatashort");
    return;
  }
  // Only a peer we announce to by short id asks so; ids we cannot place cost it a look-up each.
  if (!peer->shortInvPeer) {
    spendUseless(peer, msg->Ids.size());
    return;
  }
  // Read up to the serve cap, as getdata's items are; each id we cannot place costs a look-up.
  std::vector<InvVect> items;
  const size_t asked = std::min(msg->Ids.size(), options.maxGetDataItems);
  items.reserve(asked);
  size_t unknown = 0;
  for (size_t i = 0; i < asked; ++i) {
    if (auto txid = shortTxs.Find(msg->Ids[i])) {
      items.push_back({kInvTypeTx, *txid});
    } else {
      ++unknown;
    }
  }
  if (unknown > 0) spendUseless(peer, unknown);
  serveLater(peer, items);
}

}  // namespace dvnt::network
