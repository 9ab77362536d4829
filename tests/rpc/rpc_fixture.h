// A started RPC server on 127.0.0.1 (a free port) over a test chain and an empty pool, with a
// client connected to it.
#pragma once

#include <memory>

#include "chain/test_chain.h"
#include "mempool/tx_pool.h"
#include "rpc/http_client.h"
#include "rpc/server.h"

namespace dvnt::testing {

struct HarnessSetup {
  chain::ChainParams params = chain::TestnetParams();
  rpc::PeerHooks peers{};
  rpc::ServerOptions options{};
  std::string user{}, pass{};  // Basic-authentication credentials, set before Start
  size_t coinsCacheBytes = chain::UTXOSet::kDefaultCacheBytes;  // the chain's UTXO cache bound
};

class RpcHarness {
 public:
  explicit RpcHarness(HarnessSetup setup = {});
  ~RpcHarness();

  TestChain& tc() { return tc_; }
  chain::Blockchain& chain() { return tc_.chain(); }
  mempool::TxPool& pool() { return pool_; }
  rpc::Server& server() { return *server_; }
  uint16_t port() const { return server_->Port(); }
  HttpClient& client() { return *client_; }

  // The result of a call that must succeed (the test fails otherwise).
  rpc::Json Result(const std::string& method, rpc::Json params = rpc::Json::array());
  // The error of a call that must fail, as {code, message}.
  rpc::RpcError Error(const std::string& method, rpc::Json params = rpc::Json::array());

 private:
  TestChain tc_;
  mempool::TxPool pool_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace dvnt::testing
