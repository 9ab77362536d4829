// What the peer server does with each received message, and how the node catches up with a
// longer chain: locators and getblocks, throttled requests, the sync task and the initial-sync
// wait. Every handler runs on the message thread, one message at a time.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "consensus/pow.h"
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
constexpr size_t kMaxHeadersAnswer = 2000;
constexpr size_t kLocatorDenseHashes = 10;

// Our height is below an announced one: the announced value widened with its sign, both compared
// unsigned, so a negative announcement compares above every height.
bool Below(uint64_t ours, int32_t announced) {
  return ours < static_cast<uint64_t>(static_cast<int64_t>(announced));
}

NetMessage Message(std::string_view command, Bytes payload) {
  return NetMessage{{}, std::string(command), std::move(payload)};
}

}  // namespace

bool isMissingParentErr(const Error* err) {
  if (err == nullptr) return false;
  const std::string& text = err->message();
  return text.find("get previous header") != std::string::npos ||
         text.find("does not extend current tip") != std::string::npos ||
         text.find("is not tip+1") != std::string::npos;
}

asio::awaitable<void> PeerServer::Impl::messageLoop() {
  while (!quit.load()) {
    // No structured binding of a co_await result: GCC 12 mishandles its lifetime in coroutines.
    std::tuple<boost::system::error_code, PeerMessage> received =
        co_await msgCh.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received) || quit.load()) co_return;
    const PeerMessage& pm = std::get<1>(received);
    handleMessage(pm.Peer, pm.Message);
  }
}

void PeerServer::Impl::handleMessage(const std::shared_ptr<Peer>& peer, const NetMessage& m) {
  const std::string& cmd = m.Command;
  if (cmd == kCmdVersion) {
    handleVersion(peer, m.Payload);
  } else if (cmd == kCmdVerAck) {
    Logf("[p2p] verack from {}", peer->Addr());
  } else if (cmd == kCmdPing) {
    handlePing(peer, m.Payload);
  } else if (cmd == kCmdPong) {
    // Replies are not tracked.
  } else if (cmd == kCmdInv) {
    handleInv(peer, m.Payload);
  } else if (cmd == kCmdGetData) {
    handleGetData(peer, m.Payload);
  } else if (cmd == kCmdBlock) {
    handleBlock(peer, m.Payload);
  } else if (cmd == kCmdTx) {
    handleTx(peer, m.Payload);
  } else if (cmd == kCmdGetBlocks) {
    handleGetBlocks(peer, m.Payload);
  } else if (cmd == kCmdGetHeaders) {
    handleGetHeaders(peer, m.Payload);
  } else if (cmd == kCmdHeaders) {
    handleHeaders(peer, m.Payload);
  } else {
    Logf("[p2p] unknown message command {} from {}", util::Quote(cmd), peer->Addr());
  }
}

void PeerServer::Impl::handleVersion(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeVersionMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid version msg from {}: {}", peer->Addr(), msg.error().message());
    peer->Disconnect();
    return;
  }
  peer->SetVersion({msg->Version, msg->Services, msg->UserAgent, msg->StartHeight});
  Logf("[p2p] version from {}: agent={} height={}", peer->Addr(), msg->UserAgent, msg->StartHeight);
  peer->SendVerAck();
  const uint64_t ours = bc.BestHeight();
  if (peer->IsInbound()) {
    peer->SendVersion(kProtocolVersion, kServices, std::string(kUserAgent),
                      static_cast<int32_t>(ours));
  }
  if (Below(ours, msg->StartHeight)) {
    sendGetBlocks(peer);
    Logf("[p2p] requesting sync from {} (peer height={}, ours={})", peer->Addr(), msg->StartHeight,
         ours);
  }
}

void PeerServer::Impl::handlePing(const std::shared_ptr<Peer>& peer, ByteView payload) {
  if (payload.size() < 8) return;
  peer->Send(Message(kCmdPong, Bytes(payload.begin(), payload.begin() + 8)));
}

void PeerServer::Impl::handleInv(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto inv = DecodeInvMsg(payload);
  if (!inv) {
    Logf("[p2p] invalid inv from {}: {}", peer->Addr(), inv.error().message());
    return;
  }
  InvMsg wanted;
  std::optional<Hash> last_block;
  size_t blocks = 0;
  for (const InvVect& item : inv->Items) {
    if (item.Type == kInvTypeTx) {
      if (!pool.Has(item.Hash)) wanted.Items.push_back(item);
    } else if (item.Type == kInvTypeBlock) {
      last_block = item.Hash;
      ++blocks;
      if (!bc.GetBlockHeader(item.Hash)) wanted.Items.push_back(item);
    }
  }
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
  if (!inv) return;
  for (const InvVect& item : inv->Items) {
    if (item.Type == kInvTypeTx) {
      if (auto tx = pool.Get(item.Hash)) peer->Send(Message(kCmdTx, tx->Serialize()));
    } else if (item.Type == kInvTypeBlock) {
      if (auto block = bc.GetBlock(item.Hash)) peer->Send(Message(kCmdBlock, block->Serialize()));
    }
  }
}

void PeerServer::Impl::handleBlock(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto block = primitives::DeserializeBlock(payload);
  if (!block) {
    Logf("[p2p] invalid block from {}: {}", peer->Addr(), block.error().message());
    return;
  }
  const Hash hash = block->Header.Hash();
  if (auto st = bc.ProcessBlock(*block); !st) {
    if (isMissingParentErr(&st.error())) {
      maybeRequestSync(peer);
    } else {
      Logf("[p2p] rejected block {} from {}: {}", ToHex(hash), peer->Addr(), st.error().message());
    }
    return;
  }
  pool.RemoveBlock(*block);
  Logf("[p2p] accepted block {} height={} from {}", ToHex(hash), block->Header.Height,
       peer->Addr());
  InvMsg inv;
  inv.Items.push_back({kInvTypeBlock, hash});
  broadcastExcept(kCmdInv, inv.Encode(), peer->Addr());

  // The last block of a sync batch connected: while the peer has more, ask for the next batch.
  if (peer->syncTail == hash) {
    peer->syncTail.reset();
    const uint64_t ours = bc.BestHeight();
    if (Below(ours, peer->StartHeight()) || peer->syncBatchFull) {
      sendGetBlocks(peer);
      Logf("[p2p] sync: requesting blocks from {} (our height={})", peer->Addr(), ours);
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
  {
    std::lock_guard lock(syncReqMu);
    const auto now = std::chrono::steady_clock::now();
    if (lastSyncReq && now - *lastSyncReq < options.syncThrottle) return;
    lastSyncReq = now;
  }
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
        const int32_t h = peer->StartHeight();
        if (h > best_height) {
          best_height = h;
          best = peer;
        }
      }
    }
    if (best && ours < static_cast<uint64_t>(best_height)) maybeRequestSync(best);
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

uint64_t PeerServer::Impl::locatorStart(const std::vector<Hash>& locator) const {
  for (const Hash& hash : locator) {
    if (auto header = bc.GetBlockHeader(hash)) return header->Height;
  }
  return 0;
}

void PeerServer::Impl::handleGetBlocks(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeGetBlocksMsg(payload);
  if (!msg) return;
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
  if (!msg) return;
  const uint64_t start = locatorStart(msg->BlockLocator);
  const uint64_t best = bc.BestHeight();
  HeadersMsg headers;
  for (uint64_t h = start + 1; h <= best && headers.Headers.size() < kMaxHeadersAnswer; ++h) {
    auto hash = bc.GetBlockHashAtHeight(h);
    if (!hash) break;
    auto header = bc.GetBlockHeader(*hash);
    if (!header) break;
    headers.Headers.push_back(*header);
    if (*hash == msg->StopHash) break;
  }
  if (!headers.Headers.empty()) peer->Send(Message(kCmdHeaders, headers.Encode()));
}

void PeerServer::Impl::handleHeaders(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeHeadersMsg(payload);
  if (!msg) {
    Logf("[p2p] invalid headers from {}: {}", peer->Addr(), msg.error().message());
    return;
  }
  InvMsg wanted;
  for (const auto& header : msg->Headers) {
    const Hash hash = header.Hash();
    if (bc.GetBlockHeader(hash)) continue;
    if (!consensus::HashMeetsDifficulty(header.Bits, hash)) {
      Logf("[p2p] headers: invalid PoW in header {} from {}, disconnecting", ToHex(hash),
           peer->Addr());
      peer->Disconnect();
      return;
    }
    wanted.Items.push_back({kInvTypeBlock, hash});
  }
  if (wanted.Items.empty()) return;
  peer->Send(Message(kCmdGetData, wanted.Encode()));
  Logf("[p2p] requested {} block(s) after headers from {}", wanted.Items.size(), peer->Addr());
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
