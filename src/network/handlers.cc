// What the peer server does with each received message, and how the node catches up with a
// longer chain: locators and getblocks, throttled requests, the sync task and the initial-sync
// wait. Every handler runs on the message thread, one unit of one peer at a time; blocks are
// accepted on the block worker and finished back here.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <set>
#include <span>

#include "network/peer_server_impl.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/text.h"

namespace dvnt::network {

namespace asio = boost::asio;
using util::Logf;
using util::ToHex;

namespace {

constexpr size_t kMaxInvAnswer = 500;
constexpr size_t kLocatorDenseHashes = 10;
// Locator hashes read of a getblocks or getheaders: ten dense ones and one per doubling of the
// step cover more blocks than any chain will have.
constexpr size_t kMaxLocatorHashes = 101;
// What one block we cannot connect, and one repeated version, take from the sender's budget.
constexpr size_t kUnconnectableBlockCost = 50;
constexpr size_t kRepeatedVersionCost = 100;

// Items of one getdata the retry round sends: well within what a peer queues to serve.
constexpr size_t kGetDataBatch = 1000;

// Our height is below an announced one: the announced value widened with its sign, both compared
// unsigned, so a negative announcement compares above every height.
bool Below(uint64_t ours, int32_t announced) {
  return ours < static_cast<uint64_t>(static_cast<int64_t>(announced));
}

}  // namespace

// Block acceptance tells the kind of a refusal whatever context wraps it (a reorganisation's
// included): its texts are for people.
bool isMissingParentErr(const Error* err) {
  return err != nullptr && Is(*err, chain::ErrMissingParent);
}

bool isInvalidBlockErr(const Error* err) {
  return err != nullptr && Is(*err, chain::ErrInvalidBlock);
}

asio::awaitable<void> PeerServer::Impl::messageLoop() {
  while (!quit.load()) {
    // Armed before looking, so work that arrives between the look and the wait is not missed.
    msgDoorbell_.expires_at(kNever);
    std::optional<Inbox::Unit> unit = inbox.Next();
    if (!unit) {
      co_await msgDoorbell_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (runUnit(*unit)) unitDone(unit->peer, unit->bytes);
    // Lets the sync task and the workers' results in between units.
    co_await asio::post(msgIoc, asio::use_awaitable);
  }
}

bool PeerServer::Impl::runUnit(Inbox::Unit& unit) {
  const std::shared_ptr<Peer>& peer = unit.peer;
  if (peer->Disconnecting()) {
    peer->serving.clear();
    return true;
  }
  if (!unit.message) {
    serveNext(peer);
    return true;
  }
  const std::string& cmd = unit.message->Command;
  const size_t bytes = unit.bytes;
  if (cmd == kCmdBlock) {
    if (download.Active() && takeSyncBlock(peer, *unit.message)) return true;
    // Validating a large block can outlast the retry time: it must not make the block be asked
    // of the next announcer meanwhile, which would only send it here a second time.
    std::optional<Hash> arrived;
    if (unit.message->Payload.size() >= primitives::kHeaderSize) {
      if (auto header = primitives::DeserializeBlockHeader(
              ByteView(unit.message->Payload).first(primitives::kHeaderSize))) {
        arrived = header->Hash();
        inFlight.Received(kInvTypeBlock, *arrived);
      }
    }
    auto message = std::make_shared<NetMessage>(std::move(*unit.message));
    blockWorker_->Submit([this, peer, message, bytes, arrived] {
      handleBlock(peer, std::move(*message), bytes, arrived);
    });
    return false;
  }
  if (cmd == kCmdCmpctBlock) return handleCmpctBlock(peer, unit.message->Payload, bytes);
  if (cmd == kCmdBlockTxn) return handleBlockTxn(peer, unit.message->Payload, bytes);
  if (cmd == kCmdTx) {
    auto message = std::make_shared<NetMessage>(std::move(*unit.message));
    txWorker_->Submit([this, peer, message, bytes] {
      // Work for a peer that has gone is dropped.
      if (!peer->Disconnecting() && !quit.load()) handleTx(peer, message->Payload);
      asio::post(msgIoc, [this, peer, bytes] { unitDone(peer, bytes); });
    });
    return false;
  }
  handleMessage(peer, *unit.message);
  return true;
}

void PeerServer::Impl::unitDone(const std::shared_ptr<Peer>& peer, size_t bytes) {
  const bool gone = peer->Disconnecting();
  if (gone) peer->serving.clear();
  inbox.Done(peer, bytes, !peer->serving.empty(), !gone && peer->SendBacklogged());
}

bool PeerServer::Impl::spendUseless(const std::shared_ptr<Peer>& peer, size_t n) {
  const auto now = std::chrono::steady_clock::now();
  if (peer->uselessTokens < 0) {
    peer->uselessTokens = options.uselessBurst;
  } else {
    const double seconds = std::chrono::duration<double>(now - peer->uselessRefilled).count();
    peer->uselessTokens =
        std::min(options.uselessBurst, peer->uselessTokens + seconds * options.uselessPerSecond);
  }
  peer->uselessRefilled = now;
  if (peer->uselessTokens >= static_cast<double>(n)) {
    peer->uselessTokens -= static_cast<double>(n);
    return true;
  }
  peer->logs.Logf("useless", "[p2p] {} asks for more work than it is worth, ignoring {} item(s)",
                  peer->Addr(), n);
  return false;
}

void PeerServer::Impl::handleMessage(const std::shared_ptr<Peer>& peer, const NetMessage& m) {
  const std::string& cmd = m.Command;
  if (cmd == kCmdVersion) {
    handleVersion(peer, m.Payload);
  } else if (cmd == kCmdVerAck) {
    peer->logs.Logf("verack", "[p2p] verack from {}", peer->Addr());
  } else if (cmd == kCmdPing) {
    handlePing(peer, m.Payload);
  } else if (cmd == kCmdPong) {
    handlePong(peer, m.Payload);
  } else if (cmd == kCmdInv) {
    handleInv(peer, m.Payload);
  } else if (cmd == kCmdGetData) {
    handleGetData(peer, m.Payload);
  } else if (cmd == kCmdGetBlocks) {
    handleGetBlocks(peer, m.Payload);
  } else if (cmd == kCmdGetHeaders) {
    handleGetHeaders(peer, m.Payload);
  } else if (cmd == kCmdHeaders) {
    handleHeaders(peer, m.Payload);
  } else if (cmd == kCmdSendCmpct && options.compactBlocks) {
    handleSendCmpct(peer, m.Payload);
  } else if (cmd == kCmdGetBlockTxn && options.compactBlocks) {
    handleGetBlockTxn(peer, m.Payload);
  } else if (cmd == kCmdSendInvShort && options.shortTxIds) {
    handleSendInvShort(peer, m.Payload);
  } else if (cmd == kCmdInvShort && options.shortTxIds) {
    handleInvShort(peer, m.Payload);
  } else if (cmd == kCmdGetDataShort && options.shortTxIds) {
    handleGetDataShort(peer, m.Payload);
  } else {
    peer->logs.Logf("unknown command", "[p2p] unknown message command {} from {}", util::Quote(cmd),
                    peer->Addr());
  }
}

void PeerServer::Impl::handleVersion(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeVersionMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid version msg from {}: {}", peer->Addr(), msg.error().message());
    misbehaving(peer, "malformed version");
    return;
  }
  // A second version is answered as the first, but costs a locator and a request each time.
  if (peer->versionSeen && !spendUseless(peer, kRepeatedVersionCost)) return;
  peer->versionSeen = true;
  peer->SetVersion({msg->Version, msg->Services, msg->UserAgent, msg->StartHeight});
  peer->TrustClaimUntil(std::chrono::steady_clock::now() + options.claimGrace);
  peer->logs.Logf("version", "[p2p] version from {}: agent={} height={}", peer->Addr(),
                  util::Escape(msg->UserAgent), msg->StartHeight);
  peer->SendVerAck();
  const uint64_t ours = bc.BestHeight();
  if (peer->IsInbound()) {
    peer->SendVersion(kProtocolVersion, kServices, std::string(kUserAgent),
                      static_cast<int32_t>(ours));
  } else {
    // The dialling side offers compact blocks and short transaction ids; a node that never offers
    // them is served exactly as before, and one that does not know an offer ignores it as an
    // unknown command.
    offerCompact(peer);
    offerShortInv(peer);
  }
  if (Below(ours, msg->StartHeight)) {
    sendGetHeaders(peer, /*force=*/true);
    peer->logs.Logf("sync request", "[p2p] requesting sync from {} (peer height={}, ours={})",
                    peer->Addr(), msg->StartHeight, ours);
  }
}

void PeerServer::Impl::handlePing(const std::shared_ptr<Peer>& peer, ByteView payload) {
  if (payload.size() < 8) return;
  peer->Send(Message(kCmdPong, Bytes(payload.begin(), payload.begin() + 8)));
}

void PeerServer::Impl::handlePong(const std::shared_ptr<Peer>& peer, ByteView payload) {
  if (payload.size() < 8) return;
  peer->NotePong(ReadLE<uint64_t>(payload.data()));
}

void PeerServer::Impl::handleInv(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto inv = DecodeInvMsg(payload);
  if (!inv) {
    Logf("[p2p] invalid inv from {}: {}", peer->Addr(), inv.error().message());
    misbehaving(peer, "malformed inv");
    return;
  }
  // Every announcement costs a look-up here: a peer announcing more than it could honestly have
  // new is ignored beyond its budget.
  if (!spendUseless(peer, inv->Items.size())) return;
  InvMsg wanted;
  std::optional<Hash> last_block;
  size_t blocks = 0;
  bool headers_wanted = false;
  const auto now = std::chrono::steady_clock::now();
  // The answer to our getblocks is a batch we asked this peer for, and its last block is what
  // asks for the next batch: all of it is fetched from this peer, as before. Only blocks
  // announced unasked are fetched from one announcer at a time.
  const bool batch = peer->awaitingBlockInv;
  for (const InvVect& item : inv->Items) {
    if (item.Type == kInvTypeTx) {
      if (IsShortTxKey(item.Hash)) continue;
      peer->NoteKnownTx(item.Hash);
      if (!pool.Has(item.Hash) && !orphans.Has(item.Hash) && inFlight.ShouldAsk(item, peer, now)) {
        wanted.Items.push_back(item);
      }
    } else if (item.Type == kInvTypeBlock) {
      last_block = item.Hash;
      ++blocks;
      download.OnAnnounced(peer, item.Hash);
      peer->NoteKnownBlock(item.Hash);
      if (auto known = bc.GetBlockHeader(item.Hash)) {
        peer->NoteShown(known->Height);
        continue;
      }
      // On its way by another path (another announcer, a compact form, the download): a second
      // copy would only be refused as known.
      if (blockInHand(item.Hash)) continue;
      if (const HeaderTree::Node* node = download.tree().Find(item.Hash)) {
        peer->NoteShown(node->header.Height);
      }
      // While the download runs, blocks come in chain order through it: a block it knows is
      // fetched in its turn, and one it does not know is learnt of by its header first.
      if (download.Active()) {
        if (download.tree().Find(item.Hash) == nullptr) headers_wanted = true;
        continue;
      }
      if (batch || inFlight.ShouldAsk(item, peer, now)) {
        wanted.Items.push_back(blockRequest(*peer, item));
      }
    }
  }
  if (headers_wanted) sendGetHeaders(peer, /*force=*/false, /*fromBest=*/true);
  // The answer to our getblocks: remember where it ends, so that connecting its last block can
  // ask for the next batch at once instead of waiting for the sync task.
  if (peer->awaitingBlockInv && last_block) {
    peer->awaitingBlockInv = false;
    peer->syncTail = last_block;
    peer->syncBatchFull = blocks >= kMaxInvAnswer;
  }
  if (!wanted.Items.empty()) peer->Send(Message(kCmdGetData, wanted.Encode()));
}

void PeerServer::Impl::handleGetData(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto inv = DecodeInvMsg(payload);
  if (!inv) {
    misbehaving(peer, "malformed getdata");
    return;
  }
  serveLater(peer, inv->Items);
}

void PeerServer::Impl::serveLater(const std::shared_ptr<Peer>& peer,
                                  const std::vector<InvVect>& items) {
  // Served lazily, one item per turn of the peer and only while it reads what it is sent; what
  // is asked twice is sent once, and what passes the cap is ignored.
  std::set<std::pair<uint32_t, Hash>> pending;
  for (const InvVect& item : peer->serving) pending.emplace(item.Type, item.Hash);
  size_t ignored = 0;
  const bool compact = options.compactBlocks && peer->cmpctPeer;
  for (const InvVect& item : items) {
    if (item.Type != kInvTypeTx && item.Type != kInvTypeBlock &&
        !(compact && item.Type == kInvTypeCompactBlock)) {
      continue;
    }
    if (peer->serving.size() >= options.maxGetDataItems) {
      ++ignored;
      continue;
    }
    if (pending.emplace(item.Type, item.Hash).second) peer->serving.push_back(item);
  }
  if (ignored > 0) {
    peer->logs.Logf("getdata cap", "[p2p] getdata from {}: {} item(s) past the cap of {} ignored",
                    peer->Addr(), ignored, options.maxGetDataItems);
  }
}

void PeerServer::Impl::serveNext(const std::shared_ptr<Peer>& peer) {
  if (peer->serving.empty()) return;
  const InvVect item = peer->serving.front();
  peer->serving.pop_front();
  if (item.Type == kInvTypeTx) {
    if (auto tx = pool.Get(item.Hash)) {
      peer->Send(Message(kCmdTx, tx->Serialize()));
      return;
    }
  } else {
    // A new block has its compact form made already, and may still be being validated here.
    const RecentBlock* recent = recentBlocks.Find(item.Hash);
    if (recent != nullptr && item.Type == kInvTypeCompactBlock) {
      peer->NoteKnownBlock(item.Hash);
      peer->Send(Message(kCmdCmpctBlock, recent->compact));
      return;
    }
    // The stored bytes are the wire encoding: no decoding and re-encoding per request. An old
    // block asked for in compact form comes whole: the asker cannot hold its transactions.
    if (auto bytes = bc.GetBlockBytes(item.Hash)) {
      peer->NoteKnownBlock(item.Hash);
      peer->Send(Message(kCmdBlock, std::move(*bytes)));
      return;
    }
    if (recent != nullptr) {
      peer->NoteKnownBlock(item.Hash);
      peer->Send(Message(kCmdBlock, recent->block->Serialize()));
      return;
    }
  }
  if (!spendUseless(peer, 1)) peer->serving.clear();
}

void PeerServer::Impl::blockUnitDone(const std::shared_ptr<Peer>& peer, size_t bytes,
                                     std::optional<Hash> arrived, std::function<void()> then) {
  // Handled, whatever came of it (a block refused without being stored may be asked for again
  // when it is announced again).
  asio::post(msgIoc, [this, peer, bytes, arrived, then = std::move(then)] {
    if (then) then();
    if (arrived) inFlight.Done(*arrived);
    unitDone(peer, bytes);
  });
}

void PeerServer::Impl::handleBlock(const std::shared_ptr<Peer>& peer, NetMessage message,
                                   size_t bytes, std::optional<Hash> arrived) {
  if (peer->Disconnecting() || quit.load()) return blockUnitDone(peer, bytes, arrived, {});
  auto block = primitives::DeserializeBlock(message.Payload);
  message.Payload = Bytes();  // the decoded block is all that is needed now
  if (!block) {
    Logf("[p2p] invalid block from {}: {}", peer->Addr(), block.error().message());
    misbehaving(peer, "malformed block");
    return blockUnitDone(peer, bytes, arrived, {});
  }
  auto shared = std::make_shared<const primitives::Block>(std::move(*block));
  const Hash hash = shared->Header.Hash();
  acceptBlock(peer, std::move(shared), hash, bytes, arrived, /*pushed=*/false);
}

void PeerServer::Impl::acceptBlock(const std::shared_ptr<Peer>& peer,
                                   std::shared_ptr<const primitives::Block> shared,
                                   const Hash& hash, size_t bytes, std::optional<Hash> arrived,
                                   bool pushed) {
  if (peer->Disconnecting() || quit.load()) return blockUnitDone(peer, bytes, arrived, {});
  // The pool drops what the block confirms inside block acceptance, through the chain's hook.
  Status st = bc.ProcessBlock(*shared);
  const bool stored = st || bc.GetBlockHeader(hash).has_value();
  mpz_class tip_work;
  uint64_t tip_height = 0;
  if (stored) {
    tip_work = bc.ChainWork(bc.BestHash());
    tip_height = bc.BestHeight();
  }
  // A side block stored and then found invalid by a reorganisation goes with its descendants.
  const bool invalid = !st && isInvalidBlockErr(&st.error());
  blockUnitDone(peer, bytes, arrived,
                [this, peer, shared, hash, st, stored, invalid, tip_work, tip_height, pushed] {
                  if (stored) {
                    download.OnConnected(hash, /*stored=*/!invalid, invalid);
                    download.SetTip(tip_work, tip_height);
                  }
                  finishBlock(peer, shared, hash, st, pushed);
                });
}

void PeerServer::Impl::finishBlock(const std::shared_ptr<Peer>& peer,
                                   const std::shared_ptr<const primitives::Block>& shared,
                                   const Hash& hash, const Status& st, bool pushed) {
  const primitives::Block& block = *shared;
  if (!st) {
    // Refused here, so not to be served to anyone as new.
    recentBlocks.Erase(hash);
    if (isMissingParentErr(&st.error())) {
      // Such a block costs its sender nothing to make and us its decoding: a peer that sends
      // more than an honest one could have is let go.
      if (!spendUseless(peer, kUnconnectableBlockCost)) {
        peer->Disconnect();
        return;
      }
      aheadPeer = peer;
      maybeRequestSync(peer);
      return;
    }
    peer->logs.Logf("rejected block", "[p2p] rejected block {} from {}: {}", ToHex(hash),
                    peer->Addr(), st.error().message());
    // A pushed block is relayed by honest senders before they validate it: its header and proof
    // of work were checked on arrival, and only they are the sender's to answer for.
    if (isInvalidBlockErr(&st.error()) && !pushed) {
      misbehaving(peer, "invalid block " + ToHex(hash));
    }
    return;
  }
  peer->NoteBlock();
  peer->NoteShown(block.Header.Height);
  Logf("[p2p] accepted block {} height={} from {}", ToHex(hash), block.Header.Height, peer->Addr());
  preferPushFrom(peer);
  relayBlock(shared, hash, peer.get(), /*early=*/false);

  // The last block of a sync batch connected: while the peer has more, ask for the next batch.
  if (peer->syncTail == hash) {
    peer->syncTail.reset();
    const uint64_t ours = bc.BestHeight();
    if (Below(ours, peer->SyncHeight()) || peer->syncBatchFull) {
      sendGetBlocks(peer);
      Logf("[p2p] sync: requesting blocks from {} (our height={})", peer->Addr(), ours);
    }
  }
}

asio::awaitable<void> PeerServer::Impl::inFlightLoop() {
  using namespace std::chrono_literals;
  const auto tick = std::clamp<std::chrono::milliseconds>(
      std::min(options.blockRetry, options.txRetry) / 4, 10ms, 500ms);
  const auto have = [this](const InvVect& item) {
    if (item.Type == kInvTypeBlock) return blockInHand(item.Hash);
    return txInHand(item);
  };
  while (!co_await sleepOrQuit(tick, /*messageThread=*/true)) {
    const auto now = std::chrono::steady_clock::now();
    expirePending(now);
    // One getdata per peer for what falls to it this round, in parts a peer serves at once.
    std::map<std::shared_ptr<Peer>, InvMsg> asks;
    std::map<std::shared_ptr<Peer>, ShortTxIdsMsg> shortAsks;
    for (auto& [peer, item] : inFlight.Due(now, have)) {
      // Known by its short id only: only a peer that announced it so can be asked for it.
      if (item.Type == kInvTypeShortTx) {
        ShortTxIdsMsg& ask = shortAsks[peer];
        ask.Ids.push_back(ShortTxKeyId(item.Hash));
        if (ask.Ids.size() >= kGetDataBatch) {
          peer->Send(Message(kCmdGetDataShort, ask.Encode()));
          ask.Ids.clear();
        }
        continue;
      }
      InvMsg& ask = asks[peer];
      ask.Items.push_back(item.Type == kInvTypeBlock ? blockRequest(*peer, item) : item);
      if (ask.Items.size() >= kGetDataBatch) {
        peer->Send(Message(kCmdGetData, ask.Encode()));
        ask.Items.clear();
      }
    }
    for (const auto& [peer, ask] : asks) {
      if (!ask.Items.empty()) peer->Send(Message(kCmdGetData, ask.Encode()));
    }
    for (const auto& [peer, ask] : shortAsks) {
      if (!ask.Ids.empty()) peer->Send(Message(kCmdGetDataShort, ask.Encode()));
    }
  }
}

void PeerServer::Impl::sendGetBlocks(const std::shared_ptr<Peer>& peer) {
  GetBlocksMsg msg;
  msg.BlockLocator = BlockLocator();
  peer->awaitingBlockInv = true;
  peer->Send(Message(kCmdGetBlocks, msg.Encode()));
}

void PeerServer::Impl::maybeRequestSync(const std::shared_ptr<Peer>& peer) {
  // The headers-first download is on it already.
  if (download.Active()) return;
  // Throttled per peer, so that one peer's stream of unconnectable blocks cannot use up the
  // requests meant for the others.
  const auto now = std::chrono::steady_clock::now();
  if (peer->lastSyncRequest && now - *peer->lastSyncRequest < options.syncThrottle) return;
  peer->lastSyncRequest = now;
  sendGetBlocks(peer);
  Logf("[p2p] sync: requesting blocks from {} (our height={})", peer->Addr(), bc.BestHeight());
}

asio::awaitable<void> PeerServer::Impl::syncLoop() {
  while (!co_await sleepOrQuit(options.syncInterval, /*messageThread=*/true)) {
    const uint64_t ours = bc.BestHeight();
    std::shared_ptr<Peer> best;
    int32_t best_height = 0;
    {
      std::shared_lock lock(mu);
      for (const auto& [addr, peer] : peers) {
        const int32_t h = peer->SyncHeight();
        if (h > best_height) {
          best_height = h;
          best = peer;
        }
      }
    }
    if (best && ours < static_cast<uint64_t>(best_height) && !download.Active()) {
      sendGetHeaders(best, /*force=*/false);
    } else if (auto ahead = aheadPeer.lock(); ahead && !download.Active()) {
      // Blocks that did not connect came from a peer whose version told of no longer chain (it
      // grew since): its headers start the download, should the throttled getblocks have left us
      // short.
      aheadPeer.reset();
      sendGetHeaders(ahead, /*force=*/false);
    }
  }
}

std::vector<Hash> PeerServer::Impl::BlockLocator() const {
  std::vector<Hash> locator;
  uint64_t height = bc.BestHeight();
  uint64_t step = 1;
  while (true) {
    auto hash = bc.GetBlockHashAtHeight(height);
    if (!hash) break;
    locator.push_back(*hash);
    if (height == 0) break;
    if (locator.size() >= kLocatorDenseHashes) step *= 2;
    height = step > height ? 0 : height - step;
  }
  return locator;
}

// The height of the first locator hash on our main chain: where the asker's chain and ours part.
// A hash we hold only on a side branch does not count, or a peer on the branch we left would be
// sent our blocks above its tip, whose parents it lacks, and never catch up.
// Only the first kMaxLocatorHashes are looked at: an honest locator of any chain is far shorter,
// and the rest of a long one would cost a lookup each for nothing.
uint64_t PeerServer::Impl::locatorStart(const std::vector<Hash>& locator) const {
  const size_t count = std::min(locator.size(), kMaxLocatorHashes);
  for (const Hash& hash : std::span(locator).first(count)) {
    auto header = bc.GetBlockHeader(hash);
    if (!header) continue;
    if (bc.GetBlockHashAtHeight(header->Height) == hash) return header->Height;
  }
  return 0;
}

void PeerServer::Impl::handleGetBlocks(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeGetBlocksMsg(payload);
  if (!msg) {
    misbehaving(peer, "malformed getblocks");
    return;
  }
  const uint64_t start = locatorStart(msg->BlockLocator);
  const uint64_t best = bc.BestHeight();
  InvMsg inv;
  for (uint64_t h = start + 1; h <= best && inv.Items.size() < kMaxInvAnswer; ++h) {
    auto hash = bc.GetBlockHashAtHeight(h);
    if (!hash) break;
    inv.Items.push_back({kInvTypeBlock, *hash});
    if (*hash == msg->StopHash) break;
  }
  if (!inv.Items.empty()) peer->Send(Message(kCmdInv, inv.Encode()));
}

void PeerServer::Impl::handleGetHeaders(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeGetHeadersMsg(payload);
  if (!msg) {
    misbehaving(peer, "malformed getheaders");
    return;
  }
  const uint64_t start = locatorStart(msg->BlockLocator);
  const uint64_t best = bc.BestHeight();
  HeadersMsg headers;
  for (uint64_t h = start + 1; h <= best && headers.Headers.size() < kMaxHeadersPerMessage; ++h) {
    auto hash = bc.GetBlockHashAtHeight(h);
    if (!hash) break;
    auto header = bc.GetBlockHeader(*hash);
    if (!header) break;
    headers.Headers.push_back(*header);
    if (*hash == msg->StopHash) break;
  }
  if (!headers.Headers.empty()) peer->Send(Message(kCmdHeaders, headers.Encode()));
}

Status PeerServer::Impl::WaitForInitialSync(std::chrono::steady_clock::time_point deadline,
                                            std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last_log = start - options.initialSyncLog;
  while (true) {
    const uint64_t ours = bc.BestHeight();
    const auto [best, count] = BestPeerHeight();
    const auto now = Clock::now();
    if (count > 0) {
      if (!Below(ours, best)) {
        Logf("[sync] initial sync complete: height={} peers={}", ours, count);
        return {};
      }
      if (now - last_log >= options.initialSyncLog) {
        Logf("[sync] catching up: our={} best-peer={} peers={}", ours, best, count);
        last_log = now;
      }
    } else if (now - start >= options.noPeerLogDelay && now - last_log >= options.initialSyncLog) {
      Logf("[sync] waiting for peers before mining (our height={})", ours);
      last_log = now;
    }
    std::unique_lock lock(waitMu_);
    waitCv_.wait_until(lock, stop, std::min(now + options.initialSyncPoll, deadline),
                       [&] { return quit.load(); });
    if (quit.load()) return Failf("peer server stopped");
    if (stop.stop_requested()) return Failf("sync wait cancelled");
    if (Clock::now() >= deadline) return Fail(ErrDeadlineExceeded);
  }
}

}  // namespace dvnt::network
