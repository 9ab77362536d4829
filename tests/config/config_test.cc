/*
 * Pins how LoadConfig turns command line arguments into a Config, from defaults and
 * network-dependent addresses to lists, paths, numbers and the kinds of error it reports. The
 * fixture sets HOME before each test, because the default data directory and "~" derive from it.
 * Tests of accepted input go through the fixture's Load, which unwraps the result, while tests of
 * refusals call LoadConfig themselves to inspect the error.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/flags.h"

namespace dvnt::config {
namespace {

// Runs each test with a known home directory and restores the environment afterwards.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // empty optional means HOME was unset, which TearDown must tell apart from HOME set to "".
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", "/home/miner", 1);
  }
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // test carries on with a default Config, so later mismatches may just follow from the first.
  static Config Load(std::vector<std::string> args) {
    auto c = LoadConfig(args);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c.value_or(Config{});
  }
  std::optional<std::string> saved_home_;
};

TEST_F(LoadConfigTest, Defaults) {
  Config c = Load({});
  EXPECT_EQ(c.Network, "mainnet");
  EXPECT_EQ(c.RPCAddr, "127.0.0.1:9332");
  EXPECT_EQ(c.P2PAddr, "0.0.0.0:9333");
  EXPECT_EQ(c.MetricsAddr, "127.0.0.1:9334");
  // The network's name is appended to the base directory, which keeps the chains of the two
  // networks apart.
  EXPECT_EQ(c.DataDir, "/home/miner/.dorvante/mainnet");
  EXPECT_FALSE(c.Mine);
  EXPECT_TRUE(c.SyncBeforeMine);
  EXPECT_EQ(c.SyncWaitTimeout, std::chrono::minutes(5));
  EXPECT_EQ(c.MaxPeers, 125);
  EXPECT_EQ(c.MaxMempool, 300);
  EXPECT_EQ(c.PayoutThresholdAtoms, 100'000'000'000);
  EXPECT_EQ(c.LogLevel, "info");
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
  EXPECT_EQ(c.MineThreads, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_TRUE(c.SeedPeers.empty());
}

TEST_F(LoadConfigTest, TestnetRewritesOnlyTheDefaultAddresses) {
  struct Case {
    std::vector<std::string> args;
    // Rows that leave out metrics expect the testnet default, so the mainnet row has to spell out
    // its own.
    std::string rpc, p2p, metrics = "127.0.0.1:19334";
  } cases[] = {
      {{"--network", "testnet"}, "127.0.0.1:19332", "0.0.0.0:19333"},
      // The rewrite cannot tell an explicit value from the default.
      {{"--network", "testnet", "--rpc-addr", "127.0.0.1:9332"},
       "127.0.0.1:19332",
       "0.0.0.0:19333"},
      {{"--network", "testnet", "--p2p-addr", "0.0.0.0:9444"}, "127.0.0.1:19332", "0.0.0.0:9444"},
      {{"--network=mainnet", "--rpc-addr=127.0.0.1:19332"},
       "127.0.0.1:19332",
       "0.0.0.0:9333",
       "127.0.0.1:9334"},
      {{"--network", "testnet", "--metrics-addr", "127.0.0.1:7000"},
       "127.0.0.1:19332",
       "0.0.0.0:19333",
       "127.0.0.1:7000"},
      // Empty turns the endpoint off on either network.
      {{"--network", "testnet", "--metrics-addr="}, "127.0.0.1:19332", "0.0.0.0:19333", ""},
  };
  for (const auto& c : cases) {
    Config cfg = Load(c.args);
    EXPECT_EQ(cfg.RPCAddr, c.rpc);
    EXPECT_EQ(cfg.P2PAddr, c.p2p);
    EXPECT_EQ(cfg.MetricsAddr, c.metrics);
  }
  // A single dash works like two, and the data directory follows the network as well.
  EXPECT_EQ(Load({"-network=testnet"}).DataDir, "/home/miner/.dorvante/testnet");
}

TEST_F(LoadConfigTest, UnknownNetworkIsQuoted) {
  // Names are case-sensitive, and the message escapes quotes and line breaks in the name it
  // repeats.
  for (auto [name, want] :
       {std::pair{"Mainnet", "unknown network \"Mainnet\" (use mainnet or testnet)"},
        std::pair{"", "unknown network \"\" (use mainnet or testnet)"},
        std::pair{"a\"b\n", "unknown network \"a\\\"b\\n\" (use mainnet or testnet)"}}) {
    auto c = LoadConfig(std::vector<std::string>{"--network", name});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), want);
    // The flag itself parsed well and its value was refused afterwards, so this error does not
    // carry the command line mark.
    EXPECT_FALSE(Is(c.error(), ErrBadCommandLine));
  }
}

// A trailing comma yields an empty last entry, yet a wholly empty value yields no entries at all.
TEST_F(LoadConfigTest, SeedsAreSplitAndTrimmedKeepingEmptyEntries) {
  EXPECT_EQ(Load({"--seeds", " a:1 , b:2 "}).SeedPeers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(Load({"--seeds=a:1,"}).SeedPeers, (std::vector<std::string>{"a:1", ""}));
  EXPECT_TRUE(Load({"--seeds="}).SeedPeers.empty());
}

TEST_F(LoadConfigTest, DataDirExpansion) {
  setenv("DVNT_TEST_DIR", "/srv/chain", 1);
  // "~" expands alone or before a slash, so "~user/x" stays as it is. An unset variable becomes
  // empty text, which turns "$DVNT_TEST_UNSET_VAR/z" into "/z", while a "$" with no name after it
  // is kept. Doubled slashes, "." and ".." are then resolved before the network's name is added.
  struct Case {
    std::string flag, want;
  } cases[] = {
      {"~/x", "/home/miner/x/mainnet"},
      {"~", "/home/miner/mainnet"},
      {"$HOME/y", "/home/miner/y/mainnet"},
      {"${DVNT_TEST_DIR}//data/.", "/srv/chain/data/mainnet"},
      {"$DVNT_TEST_UNSET_VAR/z", "/z/mainnet"},
      {"/abs/../abs2", "/abs2/mainnet"},
      {"rel", "rel/mainnet"},
      {"~user/x", "~user/x/mainnet"},
      {"cost$", "cost$/mainnet"},
  };
  for (const auto& c : cases) EXPECT_EQ(Load({"--data-dir", c.flag}).DataDir, c.want) << c.flag;
  // TearDown restores HOME alone, so this variable must be removed here.
  unsetenv("DVNT_TEST_DIR");
}

TEST_F(LoadConfigTest, WithoutHomeTheDefaultIsRelative) {
  unsetenv("HOME");
  EXPECT_EQ(defaultDataDir(), ".dorvante");
  EXPECT_EQ(Load({}).DataDir, ".dorvante/mainnet");
  EXPECT_EQ(expandPath("~/x"), "~/x");
}

TEST_F(LoadConfigTest, BooleansIntegersAndDurations) {
  // Integers may be written in hexadecimal, 0x10 being 16, or with underscores between digits. An
  // explicit 0 for the mining threads is kept, not replaced by the default.
  Config c = Load({"--mine", "--gpu", "--mine-threads", "0", "--max-peers=0x10",
                   "--sync-wait-timeout=90s", "--payout-threshold", "100_000", "--heartbeat-token",
                   "anything", "--sync-before-mine=false"});
  EXPECT_TRUE(c.Mine);
  EXPECT_TRUE(c.GPU);
  EXPECT_EQ(c.MineThreads, 0);
  EXPECT_EQ(c.MaxPeers, 16);
  EXPECT_EQ(c.SyncWaitTimeout, std::chrono::seconds(90));
  EXPECT_EQ(c.PayoutThresholdAtoms, 100000);
  EXPECT_FALSE(c.SyncBeforeMine);

  // A bare boolean never takes the next argument: "false" ends parsing and the wait stays on.
  Config d = Load({"--sync-before-mine", "false", "--mine"});
  EXPECT_TRUE(d.SyncBeforeMine);
  EXPECT_FALSE(d.Mine);
}

// Unlike the seeds, these lists drop empty entries: the trailing comma adds nothing.
TEST_F(LoadConfigTest, TrustedOriginsAndHostsAreCommaSeparated) {
  Config c = Load({"--rpc-allow-origin", " http://127.0.0.1:8080, https://tool.lan ,",
                   "--rpc-allow-host=node.lan"});
  EXPECT_EQ(c.RPCAllowOrigins,
            (std::vector<std::string>{"http://127.0.0.1:8080", "https://tool.lan"}));
  EXPECT_EQ(c.RPCAllowHosts, std::vector<std::string>{"node.lan"});
  EXPECT_TRUE(Load({}).RPCAllowOrigins.empty());
}

TEST_F(LoadConfigTest, CommandLineProblemsAreMarked) {
  // In turn: an unknown flag, text for an integer, a missing value, a duration without a unit, and
  // an overflow. Each half of the last is 2^63 ns, one past the int64_t maximum, and their sum of
  // 2^64 would wrap to 0 in 64 bits, so a check of the total alone would miss it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--nope"},
        {"--max-peers", "many"},
        {"--network"},
        {"--sync-wait-timeout=5"},
        {"--sync-wait-timeout", "9223372036854775808ns9223372036854775808ns"}}) {
    auto c = LoadConfig(args);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(Is(c.error(), ErrBadCommandLine)) << c.error().message();
  }
  // A request for help also arrives as an error, with its own mark so that a caller can tell it
  // from a mistake.
  auto help = LoadConfig(std::vector<std::string>{"-h"});
  ASSERT_FALSE(help.has_value());
  EXPECT_TRUE(Is(help.error(), ErrHelp));
}

TEST_F(LoadConfigTest, UsageCarriesEveryHelpTextAndDefault) {
  std::string usage = Usage("dorvante-node");
  // Each text is searched for on its own, so the order of the flags is not checked. The data
  // directory is shown under the fixture's HOME and without a network name, which is added on
  // loading.
  for (const char* want : {
           "  -data-dir string\n    \tDirectory for blockchain data and database (default "
           "\"/home/miner/.dorvante\")\n",
           "  -network string\n    \tNetwork to use: mainnet or testnet (default \"mainnet\")\n",
           "  -mine\n    \tEnable CPU miner\n",
           "  -max-peers int\n    \tMaximum number of simultaneous peer connections (default "
           "125)\n",
           "  -sync-before-mine\n    \tWhen true (default), wait for the local chain to catch up "
           "to the best peer before starting the miner. Prevents a fresh install from mining an "
           "orphan fork on top of genesis (default true)\n",
           "(default 5m0s)\n",
           "  -heartbeat-token string\n    \tDeprecated: ignored. The node now authenticates with "
           "its pubkey derived from --miner-key\n",
           "  -gpu\n    \tEnable GPU mining (OpenCL; falls back to CPU-only if no device "
           "available)\n",
           "\nNotes:\n  -gpu needs the OpenCL ICD loader",
       }) {
    EXPECT_NE(usage.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace dvnt::config
