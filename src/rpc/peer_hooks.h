// What the RPC methods need from the peer server, as plain functions, so the RPC server does not
// depend on the network code. An empty hook set means the node runs without a peer server: no
// connections, no peers, nothing announced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "primitives/block.h"
#include "primitives/transaction.h"

namespace dvnt::rpc {

// One connected peer, as getpeerinfo shows it.
struct PeerInfo {
  std::string addr;       // the peer's address text
  bool inbound = false;   // it dialled us
  std::string useragent;  // from its version message
  int32_t startheight = 0;
};

// Each hook may be called from any RPC worker thread at any time between Start and Close. Any
// member may be empty; an empty peerCount means there is no peer server at all.
struct PeerHooks {
  std::function<int64_t()> peerCount;
  std::function<std::vector<PeerInfo>()> peerInfo;
  std::function<void(const primitives::TxRef&)> broadcastTx;
  std::function<void(const primitives::Block&)> broadcastBlock;

  bool present() const { return static_cast<bool>(peerCount); }
};

}  // namespace dvnt::rpc
