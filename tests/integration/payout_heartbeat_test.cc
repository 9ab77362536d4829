// A real mining node with a payout address and a heartbeat endpoint on 127.0.0.1: reports arrive
// from the start, the first payout check after 30 seconds sweeps the matured coinbases into the
// pool, mining goes on, and shutdown stops the services in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "chain/params.h"
#include "common/http_endpoint.h"
#include "common/log_capture.h"
#include "crypto/base58.h"
#include "crypto/keys.h"
#include "integration/node_process.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kPatience = 120s;

crypto::KeyPair KeyOf(uint8_t last) {
  crypto::PrivateKey priv{};
  priv[31] = last;
  return {priv, crypto::PubKeyFromPrivKey(priv).value()};
}

// The position of the first message containing text, or messages.size().
size_t IndexOf(const std::vector<std::string>& messages, const std::string& text) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].find(text) != std::string::npos) return i;
  }
  return messages.size();
}

TEST(PayoutHeartbeatTest, MiningNodeReportsAndSweepsMaturedCoinbases) {
  const chain::ChainParams& params = chain::TestnetParams();
  const crypto::KeyPair miner = KeyOf(0x31);
  const std::string minerAddr =
      crypto::PubKeyToAddress(miner.PubKey, params.AddressVersion).value();
  const std::string dest =
      crypto::PubKeyToAddress(KeyOf(0x32).PubKey, params.AddressVersion).value();
  HttpEndpoint endpoint;
  const std::string data = MakeTempDir();
  // One mature coinbase reaches the threshold; testnet blocks come fast enough that the first
  // check, 30 seconds after start, finds many.
  NodeProcess node({"--network",
                    "testnet",
                    "--data-dir",
                    data,
                    "--mine",
                    "--mine-threads",
                    "1",
                    "--sync-wait-timeout",
                    "0",
                    "--miner-key",
                    util::ToHex(miner.PrivKey),
                    "--payout-addr",
                    dest,
                    "--payout-threshold",
                    "5000000000",
                    "--heartbeat-url",
                    "http://operator:hunter2@127.0.0.1:" + std::to_string(endpoint.port()) + "/hb",
                    "--heartbeat-worker",
                    "rig-7",
                    "--heartbeat-token",
                    "sekrit-token"});
  ASSERT_TRUE(node.WaitForStderr("[payout] swept ", kPatience)) << node.Stderr();

  // The sweep is in the pool; the miner goes on accepting blocks (which would stop if a pooled
  // transaction were invalid).
  const size_t swept = IndexOf(LogMessages(node.Stderr()), "[payout] swept ");
  ASSERT_TRUE(Eventually([&] {
    auto messages = LogMessages(node.Stderr());
    for (size_t i = swept + 1; i < messages.size(); ++i) {
      if (messages[i].find("] block ") != std::string::npos &&
          messages[i].find(" accepted at height ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  node.Signal(SIGINT);
  ASSERT_EQ(node.Wait(60s), 0) << node.Stderr();
  std::filesystem::remove_all(data);

  const std::vector<std::string> messages = LogMessages(node.Stderr());
  static const std::regex kSwept(
      R"(\[payout\] swept (\d+)\.(\d{8}) DVNT \(fee 0\.(\d{8})\) → (\w+)  tx=([0-9a-f]{64}))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(messages[swept], m, kSwept)) << messages[swept];
  EXPECT_EQ(m[4], dest);
  EXPECT_GE(std::stoll(m[1].str()), 49);  // at least one coinbase of 50 coins less the fee
  EXPECT_GT(std::stoll(m[3].str()), 0);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& s) { return s.starts_with("[payout] error"); }),
            0);
  EXPECT_THAT(node.Stderr(), Not(HasSubstr("ProcessBlock failed")));

  // Start-up and shutdown order.
  const std::string started =
      "Heartbeat sender started: http://127.0.0.1:" + std::to_string(endpoint.port()) +
      "/hb (worker=\"rig-7\", interval=15s)";
  const size_t hb = IndexOf(messages, started);
  const size_t minerStarted = IndexOf(messages, "CPU miner started with 1 thread(s)");
  const size_t sweeper =
      IndexOf(messages, "[payout] sweeper started: dest=" + dest +
                            " threshold=5000000000 atoms (50.00 DVNT) interval=30s");
  ASSERT_LT(hb, messages.size()) << node.Stderr();
  EXPECT_LT(IndexOf(messages, "Mining reward address: " + minerAddr), hb);
  EXPECT_LT(hb, IndexOf(messages, "[miner] starting 1 mining thread(s)"));
  EXPECT_LT(minerStarted, sweeper);
  EXPECT_LT(sweeper, messages.size());
  const size_t complete = IndexOf(messages, "Shutdown complete.");
  const size_t stopped = IndexOf(messages, "[payout] sweeper stopped");
  EXPECT_LT(complete, stopped);
  EXPECT_LT(stopped, IndexOf(messages, "Closing database..."));
  EXPECT_LT(stopped, messages.size());

  // Neither the URL's password nor the deprecated token is ever logged or printed.
  for (const std::string& text : {node.Stderr(), node.Stdout()}) {
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, Not(HasSubstr("sekrit-token")));
  }

  // Reports: the first at start, then every 15 seconds; the node has no peers.
  const auto reports = endpoint.Requests();
  ASSERT_GE(reports.size(), 2u);
  bool sawMining = false;
  for (const auto& r : reports) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hb");
    EXPECT_THAT(r.body, Not(HasSubstr("sekrit-token")));
    for (const auto& [name, value] : r.headers) EXPECT_THAT(value, Not(HasSubstr("sekrit")));
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.at("address"), minerAddr);
    EXPECT_EQ(body.at("pubkey"), util::ToHex(miner.PubKey));
    EXPECT_EQ(body.at("worker_id"), "rig-7");
    EXPECT_TRUE(body.at("height").is_number_unsigned());
    EXPECT_TRUE(body.at("hashrate").is_number_integer());
    EXPECT_FALSE(body.contains("best_peer_height"));
    const std::string status = body.at("status");
    EXPECT_THAT(status, ::testing::AnyOf("syncing", "mining"));
    sawMining = sawMining || status == "mining";
  }
  EXPECT_TRUE(sawMining);
  EXPECT_GT(nlohmann::json::parse(reports.back().body).at("height").get<uint64_t>(), 100u);
}

TEST(PayoutHeartbeatTest, InvalidPayoutAddressOnlyDisablesTheSweeper) {
  const std::string data = MakeTempDir();
  NodeProcess node({"--network", "testnet", "--data-dir", data, "--mine", "--mine-threads", "1",
                    "--sync-wait-timeout", "0", "--payout-addr", "not-an-address"});
  ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
  node.Signal(SIGTERM);
  ASSERT_EQ(node.Wait(60s), 0) << node.Stderr();
  std::filesystem::remove_all(data);
  const auto messages = LogMessages(node.Stderr());
  EXPECT_LT(IndexOf(messages,
                    "Payout sweeper disabled: payout: invalid destAddr: base58 decode: "
                    "base58check: too short"),
            IndexOf(messages, "Received signal terminated, shutting down..."));
  EXPECT_EQ(IndexOf(messages, "[payout] sweeper"), messages.size());
  EXPECT_EQ(IndexOf(messages, "Heartbeat sender started"), messages.size());
}

}  // namespace
}  // namespace dvnt::testing
