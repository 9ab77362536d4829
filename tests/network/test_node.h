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

}  // namespace dvnt::network::testing
