// The real node over JSON-RPC: an external miner's round trip (template, solved block, submitted
// block, chain summary), the stop method, and an RPC address that is already taken.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <csignal>
#include <filesystem>
#include <regex>

#include "chain/params.h"
#include "consensus/pow.h"
#include "integration/node_process.h"
#include "integration/template_solver.h"
#include "primitives/block.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "primitives/script.h"
#include "rpc/http_client.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using rpc::Json;

namespace asio = boost::asio;

// Runs the node as a separate process on testnet, with a fresh data directory for each test, and
// judges it from outside by its RPC replies, exit code and stderr messages. Each test waits until
// the node handles signals, ends it with the stop method or a signal, and waits for the exit
// before checking the log. Two of the tests check the shutdown messages down to the last one, so
// the log has to be complete by then.
TEST(RpcNodeTest, MinesFromATemplateThenStopsOverRpc) {
  const std::string data = MakeTempDir();
  const auto rpc_port = static_cast<uint16_t>(FreePort());
  const std::string rpc_addr = "127.0.0.1:" + std::to_string(rpc_port);
  NodeProcess node({"--network", "testnet", "--data-dir", data, "--rpc-addr", rpc_addr,
                    "--p2p-addr", "127.0.0.1:" + std::to_string(FreePort()), "--rpc-user", "miner",
                    "--rpc-pass", "hunter2"});
  ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();

  HttpClient client(rpc_port);
  // This client carries no credentials, so the request must be refused with 401; the second client
  // below differs only in its Authorization header.
  EXPECT_EQ(client.Post(R"({"id":1,"method":"getblocktemplate"})").status, 401);
  HttpClient rpc(rpc_port);
  rpc.SetAuthorization(BasicAuth("miner", "hunter2"));
  Json tmpl = rpc.Call("getblocktemplate")["result"];
  ASSERT_TRUE(tmpl.is_object()) << node.Stderr();
  // The new data directory holds no mined block, so the chain ends at genesis, height 0, and the
  // template is for height 1.
  EXPECT_EQ(tmpl["height"], 1);

  primitives::Block block = SolveTemplate(tmpl, chain::TestnetParams());
  Json submitted = rpc.Call("submitblock", {util::ToHex(block.Serialize())});
  // The whole reply is compared: an accepted block gives a null result, and the error field must
  // be there as null too.
  EXPECT_EQ(submitted, Json({{"id", 1}, {"result", nullptr}, {"error", nullptr}}));

  Json info = rpc.Call("getblockchaininfo")["result"];
  EXPECT_EQ(info["blocks"], 1);
  EXPECT_EQ(info["bestblockhash"], util::ToHex(block.Header.Hash()));
  // With argument 2 the reply holds whole transactions rather than ids alone; tx[0] is the
  // coinbase that SolveTemplate built.
  EXPECT_EQ(rpc.Call("getblock", {info["bestblockhash"], 2})["result"]["tx"][0]["vout"][0]["value"],
            50.0);

  // The id is a string here, not a number, and must come back as the same string. The body is
  // compared as raw text, so field order and the final newline count as well.
  HttpReply stop = rpc.Post(R"({"id":"a","method":"stop"})");
  EXPECT_EQ(stop.body, "{\"id\":\"a\",\"result\":\"Dorvant node stopping.\",\"error\":null}\n");
  // The reply to stop arrives before the node has finished shutting down, so the exit is awaited
  // before the log is read.
  ASSERT_EQ(node.Wait(60s), 0) << node.Stderr();

  std::vector<std::string> logs = LogMessages(node.Stderr());
  EXPECT_THAT(logs, ::testing::Contains("[rpc] HTTP Basic Auth enabled"));
  EXPECT_THAT(logs, ::testing::Contains("[rpc] JSON-RPC server listening on " + rpc_addr));
  auto requested = std::find(logs.begin(), logs.end(), "Shutdown requested via RPC");
  ASSERT_NE(requested, logs.end()) << node.Stderr();
  // ElementsAre allows no other message after the request and no other order: both servers stop
  // before the database closes. The check above guarantees that requested + 1 is a valid iterator.
  EXPECT_THAT(std::vector<std::string>(requested + 1, logs.end()),
              ::testing::ElementsAre("Stopping RPC server...", "Stopping P2P server...",
                                     "Shutdown complete.", "Closing database..."));
  std::filesystem::remove_all(data);
}

TEST(RpcNodeTest, TakenAddressIsLoggedAndTheNodeRunsOn) {
  const std::string data = MakeTempDir();
  asio::io_context ioc;
  // Port 0 lets the system choose a free port. The constructor binds and listens at once, and the
  // acceptor holds the port until the test ends, though ioc never runs.
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string rpc_addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  NodeProcess node({"--network", "testnet", "--data-dir", data, "--rpc-addr", rpc_addr,
                    "--p2p-addr", "127.0.0.1:" + std::to_string(FreePort())});
  // The node must get this far although its RPC address is taken: a failed listen is logged and
  // does not end the process.
  ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
  node.Signal(SIGTERM);
  ASSERT_EQ(node.Wait(60s), 0) << node.Stderr();
  std::vector<std::string> logs = LogMessages(node.Stderr());
  EXPECT_THAT(logs, ::testing::Contains("[rpc] server error: listen tcp " + rpc_addr +
                                        ": bind: Address already in use"));
  // Local address without credentials: no warning.
  EXPECT_THAT(logs, ::testing::Not(::testing::Contains(::testing::HasSubstr("WARNING"))));
  auto received =
      std::find(logs.begin(), logs.end(), "Received signal terminated, shutting down...");
  ASSERT_NE(received, logs.end());
  // The sequence is the same as after the stop method, including the RPC message, although that
  // server never got its port.
  EXPECT_THAT(std::vector<std::string>(received + 1, logs.end()),
              ::testing::ElementsAre("Stopping RPC server...", "Stopping P2P server...",
                                     "Shutdown complete.", "Closing database..."));
  std::filesystem::remove_all(data);
}

// A loopback address other than 127.0.0.1, without credentials, whose port is taken: both
// warnings, a listening failure, and the node still runs.
TEST(RpcNodeTest, NonLocalAddressWithoutCredentialsWarns) {
  const std::string data = MakeTempDir();
  // Hold the port on 127.0.0.2 so that the node cannot listen there.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the struct leaves sin_port at 0, so bind picks a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7F000002);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // Writes the port that bind chose back into addr, which the next line reads; before this call
  // sin_port is still 0.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string rpc_addr = "127.0.0.2:" + std::to_string(ntohs(addr.sin_port));
  NodeProcess node({"--network", "testnet", "--data-dir", data, "--rpc-addr", rpc_addr,
                    "--p2p-addr", "127.0.0.1:" + std::to_string(FreePort())});
  ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
  // SIGINT must lead to the same exit code 0 as SIGTERM in the test above. The holder stays open
  // until the node has exited, so the port cannot come free during the run.
  node.Signal(SIGINT);
  ASSERT_EQ(node.Wait(60s), 0) << node.Stderr();
  ::close(holder);
  // IsSupersetOf asks for these three messages in any order and lets other log lines stand between
  // them.
  EXPECT_THAT(
      LogMessages(node.Stderr()),
      ::testing::IsSupersetOf(std::vector<std::string>{
          "[rpc] WARNING: non-localhost RPC with no auth — set --rpc-user and --rpc-pass",
          "[rpc] WARNING: binding RPC to non-localhost address 127.0.0.2",
          "[rpc] server error: listen tcp " + rpc_addr + ": bind: Address already in use"}));
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace dvnt::testing
