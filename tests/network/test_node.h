// A node inside the test process for the peer server's tests: its own chain in a temporary store,
// its pools and its server, with every wait shortened.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "chain/test_chain.h"
#include "mempool/follow_chain.h"
#include "mempool/orphan_pool.h"
#include "mempool/tx_pool.h"
#include "network/peer_server.h"

namespace dvnt::network::testing {

inline PeerServerOptions Fast() {
  using namespace std::chrono_literals;
  PeerServerOptions o;
  o.handshakeTimeout = 5s;
  o.syncInterval = 50ms;
  o.syncThrottle = 50ms;
  o.pingInterval = 1h;
  o.seedRecheck = 20ms;
  o.seedBackoff = 5ms;
  o.seedBackoffMax = 60ms;
  o.initialSyncPoll = 10ms;
  return o;
}

// "ok", or the error's text.
inline std::string Message(const Status& st) { return st ? "ok" : st.error().message(); }

struct Node {
  explicit Node(PeerServerOptions options = Fast())
      : server(tc.chain(), pool, orphans, tc.params(), options) {
    mempool::FollowChain(tc.chain(), pool);  // as the node wires them
  }
  Status Start() { return server.Start("127.0.0.1:0"); }

  dvnt::testing::TestChain tc;
  mempool::TxPool pool;
  mempool::OrphanPool orphans{100};
  PeerServer server;
};

// A node with mature coins on its chain, and payments of them not yet sent anywhere.
struct Funded {
  explicit Funded(int coins, PeerServerOptions options = Fast()) : node(options) {
    std::vector<primitives::Block> funded;
    for (int i = 0; i < coins; ++i) funded.push_back(node.tc.AddBlock());
    node.tc.AddBlocks(100);
    for (const primitives::Block& b : funded) {
      const dvnt::testing::Coin coin = dvnt::testing::TestChain::CoinbaseCoin(b);
      payments.push_back(
          node.tc.Spend({coin}, {{coin.output.Value - 1000, node.tc.minerScript()}}));
    }
  }
  Node node;
  std::vector<primitives::TxRef> payments;
};

}  // namespace dvnt::network::testing
