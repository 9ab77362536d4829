// The real binary: exit statuses, the banner, the data directory and the ordered shutdown.
#include "integration/node_process.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace dvnt::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Three statuses are told apart: 1 for a flag that parses but holds an unusable setting, 2 for a
// command line that does not parse, 0 for help. RunNode overwrites out and err on each call, so
// the checks after a run see that run alone.
TEST(NodeProcessTest, CommandLineExitStatuses) {
  std::string out, err;
  EXPECT_EQ(RunNode({"--network", "Mainnet"}, &out, &err), 1);
  // ElementsAre also requires that this is the sole logged line.
  EXPECT_THAT(LogMessages(err),
              ::testing::ElementsAre("Failed to load config: unknown network \"Mainnet\" (use "
                                     "mainnet or testnet)"));

  EXPECT_EQ(RunNode({"--no-such-flag"}, &out, &err), 2);
  EXPECT_THAT(err, HasSubstr("flag provided but not defined: -no-such-flag"));
  // The usage text follows the error on standard error, which is why out has to be empty here.
  EXPECT_THAT(err, HasSubstr("  -sync-wait-timeout duration\n"));
  EXPECT_EQ(out, "");

  EXPECT_EQ(RunNode({"--max-peers", "lots"}, &out, &err), 2);
  EXPECT_THAT(err, HasSubstr("invalid value \"lots\" for flag -max-peers"));

  // A duration whose parts add up past the 64-bit range is a bad value, not a wait of 0.
  EXPECT_EQ(
      RunNode({"--sync-wait-timeout", "9223372036854775808ns9223372036854775808ns"}, &out, &err),
      2);
  // Each part is 2^63 ns, so the sum is 2^64, which wraps to exactly 0 in 64 bits.
  EXPECT_THAT(err, HasSubstr("for flag -sync-wait-timeout"));

  // Help that was asked for goes to standard output, unlike the usage text after a bad flag.
  EXPECT_EQ(RunNode({"-h"}, &out, &err), 0);
  EXPECT_THAT(out, HasSubstr("Network to use: mainnet or testnet"));
}

// The parameter is the signal number to stop the node with.
class NodeShutdownTest : public ::testing::TestWithParam<int> {};

TEST_P(NodeShutdownTest, StartsThenStopsInOrderOnSignal) {
  const int signo = GetParam();
  std::string data = MakeTempDir();
  NodeProcess node({"--network", "testnet", "--data-dir", data});
  // Without this wait the signal could arrive before the handlers exist and kill the node, and
  // Wait would then give nullopt instead of 0.
  ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
  node.Signal(signo);
  EXPECT_EQ(node.Wait(60s), 0) << node.Stderr();

  // Equality, not a substring: the banner must be all of standard output. The addresses come from
  // LocalOnlyFlags and keep their port 0, so the banner shows the configured value and not the
  // port the system picked.
  EXPECT_EQ(node.Stdout(),
            "\n  Dorvanted v0.2.0\n"
            "  Network:      testnet\n"
            "  Data dir:     " +
                data +
                "/testnet\n"
                "  P2P:          127.0.0.1:0\n"
                "  RPC:          127.0.0.1:0\n\n");
  EXPECT_TRUE(std::filesystem::is_directory(data + "/testnet/chaindata"));
  auto perms = std::filesystem::status(data + "/testnet").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::none);

  std::vector<std::string> logs = LogMessages(node.Stderr());
  std::string received = std::string("Received signal ") +
                         (signo == SIGINT ? "interrupt" : "terminated") + ", shutting down...";
  auto at = std::find(logs.begin(), logs.end(), received);
  ASSERT_NE(at, logs.end()) << node.Stderr();
  // Everything after the signal line is compared, so an extra, missing or reordered message fails
  // the test.
  std::vector<std::string> after(at + 1, logs.end());
  EXPECT_THAT(after, ::testing::ElementsAre("Stopping RPC server...", "Stopping P2P server...",
                                            "Shutdown complete.",
                                            "Closing database..."));
  EXPECT_NE(
      std::find(logs.begin(), logs.end(), "Database opened at " + data + "/testnet/chaindata"),
      logs.end());
  std::filesystem::remove_all(data);
}

TEST(NodeProcessTest, SecondStartReopensTheSameChain) {
  std::string data = MakeTempDir();
  std::vector<std::string> first_logs, second_logs;
  // Each pass destroys its node before the next begins, so the second start finds the directory
  // released and filled by the first.
  for (auto* logs : {&first_logs, &second_logs}) {
    NodeProcess node({"--network=testnet", "--data-dir=" + data});
    ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
    node.Signal(SIGTERM);
    ASSERT_EQ(node.Wait(60s), 0) << node.Stderr();
    *logs = LogMessages(node.Stderr());
  }
  // Gives an empty string when no line matches; the prefix check on the first run's line keeps two
  // empty results from passing as equal.
  auto initialized = [](const std::vector<std::string>& logs) {
    for (const auto& line : logs) {
      if (line.rfind("Blockchain initialized: ", 0) == 0) return line;
    }
    return std::string();
  };
  std::string line = initialized(first_logs);
  EXPECT_TRUE(line.rfind("Blockchain initialized: height=0 tip=", 0) == 0) << line;
  // The tip is 64 characters long and ends the line.
  EXPECT_EQ(line.size(), std::string("Blockchain initialized: height=0 tip=").size() + 64);
  EXPECT_EQ(initialized(second_logs), line);
  std::filesystem::remove_all(data);
}

TEST(NodeProcessTest, MiningBannerShowsThreadsAsConfigured) {
  std::string data = MakeTempDir();
  NodeProcess node({"--network", "testnet", "--data-dir", data, "--mine", "--mine-threads", "0",
                    "--gpu", "--sync-wait-timeout", "0"});
  ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(60s), 0) << node.Stderr();
  // One substring across the lines fixes their order as well, and shows that 0 threads is printed
  // as given.
  EXPECT_THAT(node.Stdout(), HasSubstr("  RPC:          127.0.0.1:0\n"
                                       "  Mine threads: 0\n"
                                       "  GPU mining:   enabled\n\n"));
  std::filesystem::remove_all(data);
}

// A testnet node mines on two threads, stops in order, and starts again at the height it mined.
TEST(NodeProcessTest, MinesOnTestnetAndRestartsAtTheMinedHeight) {
  std::string data = MakeTempDir();
  // Declared outside the block because the restarted node is checked against it after the first
  // one is gone.
  uint64_t mined = 0;
  {
    NodeProcess node({"--network", "testnet", "--data-dir", data, "--mine", "--mine-threads", "2",
                      "--sync-wait-timeout", "0"});
    // The newline keeps height 5 from matching 50 or 51.
    ASSERT_TRUE(node.WaitForStderr(" accepted at height 5\n", 120s)) << node.Stderr();
    node.Signal(SIGINT);
    ASSERT_EQ(node.Wait(60s), 0) << node.Stderr();

    std::vector<std::string> logs = LogMessages(node.Stderr());
    auto find = [&](const std::string& line) { return std::find(logs.begin(), logs.end(), line); };
    EXPECT_NE(find("CPU miner started with 2 thread(s)"), logs.end());
    auto received = find("Received signal interrupt, shutting down...");
    auto stopping = find("Stopping miner...");
    auto complete = find("Shutdown complete.");
    auto closing = find("Closing database...");
    // find returns end() for a missing line. With closing known to be present, the strict chain
    // below also fails if any other line is missing, since end() is not less than anything in
    // logs.
    ASSERT_NE(closing, logs.end()) << node.Stderr();
    auto stopping_p2p = find("Stopping P2P server...");
    EXPECT_TRUE(received < stopping && stopping < stopping_p2p && stopping_p2p < complete &&
                complete < closing);
    EXPECT_EQ(closing + 1, logs.end());  // no miner line once the store closes
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(find(fmt::format("[miner] thread {} stopped", i)), logs.end());
    }
    static const std::regex kAccepted(R"(\[miner\] block \w+ accepted at height (\d+))");
    // Mining goes on until the signal takes effect, so the height can be past 5; the largest one
    // logged is what the restart must report.
    for (const auto& line : logs) {
      std::smatch m;
      if (std::regex_match(line, m, kAccepted))
        mined = std::max<uint64_t>(mined, std::stoull(m[1]));
    }
    EXPECT_GE(mined, 5u);

    // The generated key: its public half printed, the private half in an owner-only file.
    static const std::regex kKeyFile(R"(Miner private key saved to:  (\S+)\n)");
    std::smatch m;
    std::string out = node.Stdout();
    ASSERT_TRUE(std::regex_search(out, m, kKeyFile)) << out;
    EXPECT_THAT(out, HasSubstr("Miner public key:            "));
    const std::string key_file = m[1];
    EXPECT_EQ(std::filesystem::path(key_file).parent_path(), data + "/testnet");
    // Compared as a whole, so any further permission bit fails.
    EXPECT_EQ(std::filesystem::status(key_file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream in(key_file);
    std::string key_hex;
    in >> key_hex;
    EXPECT_EQ(key_hex.size(), 64u);
    // The private key itself must not show up in either output, just the path of its file.
    EXPECT_EQ(out.find(key_hex), std::string::npos);
    EXPECT_EQ(node.Stderr().find(key_hex), std::string::npos);
  }
  NodeProcess again({"--network", "testnet", "--data-dir", data});
  ASSERT_TRUE(again.WaitUntilSignalsHandled(60s)) << again.Stderr();
  again.Signal(SIGTERM);
  ASSERT_EQ(again.Wait(60s), 0) << again.Stderr();
  // This node does not mine, so the height stays put. The space after it keeps 5 from matching 57.
  EXPECT_THAT(again.Stderr(), HasSubstr(fmt::format("Blockchain initialized: height={} ", mined)));
  std::filesystem::remove_all(data);
}

TEST(NodeProcessTest, MinerKeyOfTheWrongLengthIsFatal) {
  std::string data = MakeTempDir();
  std::string out, err;
  // Two hex digits make a byte, so 62 of them give the 31 bytes in the message.
  EXPECT_EQ(RunNode({"--network", "testnet", "--data-dir", data, "--mine", "--miner-key",
                     std::string(62, 'a')},
                    &out, &err),
            1);
  EXPECT_THAT(LogMessages(err), ::testing::Contains("Resolve miner key: miner key must be 32 "
                                                    "bytes, got 31"));
  std::filesystem::remove_all(data);
}

// Runs the shutdown test once per signal.
INSTANTIATE_TEST_SUITE_P(Signals, NodeShutdownTest, ::testing::Values(SIGINT, SIGTERM));

TEST(NodeProcessTest, UnwritableDataDirIsFatal) {
  std::string data = MakeTempDir();
  // A regular file stands where a directory is needed, so creating anything below it fails
  // whatever the user's permissions. With no --network flag the path also shows that mainnet is
  // the default.
  std::string blocker = data + "/file";
  std::ofstream(blocker) << "x";
  std::string out, err;
  EXPECT_EQ(RunNode({"--data-dir", blocker}, &out, &err), 1);
  EXPECT_THAT(err, HasSubstr("Create data dir " + blocker + "/mainnet/chaindata: mkdir "));
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace dvnt::testing
