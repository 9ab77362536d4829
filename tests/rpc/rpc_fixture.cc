/*
 * Starts an RPC server over a test chain and pool, then makes checked calls through one connected
 * client. Result and Error share that client and record a test failure, without ending the test,
 * when the answer is of the other kind.
 */
#include "rpc/rpc_fixture.h"

#include <gtest/gtest.h>

#include "mempool/follow_chain.h"

namespace dvnt::testing {

RpcHarness::RpcHarness(HarnessSetup setup)
    : tc_(std::move(setup.params), nullptr, setup.coinsCacheBytes) {
  mempool::FollowChain(tc_.chain(), pool_);  // as the node wires them
  server_ = std::make_unique<rpc::Server>(tc_.chain(), pool_, std::move(setup.peers), tc_.params(),
                                          setup.options);
  server_->SetAuth(setup.user, setup.pass);
  auto st = server_->Start("127.0.0.1:0");
  if (!st) throw std::runtime_error(st.error().message());
  // Start also succeeds when the address cannot be bound; a zero port is what shows it.
  if (server_->Port() == 0) throw std::runtime_error("RPC server is not listening");
  client_ = std::make_unique<HttpClient>(server_->Port());
}

RpcHarness::~RpcHarness() {
  client_.reset();
  server_->Close();
}

rpc::Json RpcHarness::Result(const std::string& method, rpc::Json params) {
  rpc::Json reply = client_->Call(method, std::move(params));
  EXPECT_TRUE(reply["error"].is_null()) << method << ": " << reply.dump();
  return reply["result"];
}

rpc::RpcError RpcHarness::Error(const std::string& method, rpc::Json params) {
  rpc::Json reply = client_->Call(method, std::move(params));
  EXPECT_TRUE(reply["result"].is_null()) << method << ": " << reply.dump();
  // An unexpected success gives a default RpcError, since reading a code from null would throw.
  if (!reply["error"].is_object()) return {};
  return {reply["error"]["code"].get<int>(), reply["error"]["message"].get<std::string>()};
}

}  // namespace dvnt::testing
