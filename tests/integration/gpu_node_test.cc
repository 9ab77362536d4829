// The real node with --gpu: on the OpenCL device of this machine (the processor driver the test
// script installs) it mines blocks that end up in its chain, some of them found by the device; with
// the driver hidden from the OpenCL loader it says why and mines on the CPU alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "integration/node_process.h"
#include "rpc/http_client.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;

struct Found {
  std::string who;
  std::string hash;
  uint64_t height;
};

// The blocks the miner logged as found and then accepted, in order.
std::vector<Found> AcceptedBlocks(const std::string& stderr_text) {
  static const std::regex kFound(
      R"(\[miner\] (thread \d+|gpu \d+ \(.*\)) found block height=(\d+) hash=(\w+) nonce=\d+)");
  static const std::regex kAccepted(R"(\[miner\] block (\w+) accepted at height \d+)");
  std::map<std::string, Found> found;
  std::vector<Found> accepted;
  for (const std::string& line : LogMessages(stderr_text)) {
    std::smatch m;
    if (std::regex_match(line, m, kFound)) {
      found[m[3]] = {m[1], m[3], std::stoull(m[2])};
    } else if (std::regex_match(line, m, kAccepted) && found.contains(m[1])) {
      accepted.push_back(found[m[1]]);
    }
  }
  return accepted;
}

bool HasLineMatching(const std::string& stderr_text, const std::regex& pattern) {
  for (const std::string& line : LogMessages(stderr_text)) {
    if (std::regex_match(line, pattern)) return true;
  }
  return false;
}

bool DeviceRequired() { return std::getenv("DVNT_REQUIRE_OPENCL") != nullptr; }

TEST(GpuNodeTest, MinesOnTheDeviceBesideTheCpu) {
  const std::string data = MakeTempDir();
  const auto rpc_port = static_cast<uint16_t>(FreePort());
  // With --gpu, NodeProcess gives the sanitizer build's node the options the OpenCL driver needs
  // for a clean exit (see node_process.cc): the exit status is asserted below.
  NodeProcess node({"--network", "testnet", "--data-dir", data, "--rpc-addr",
                    "127.0.0.1:" + std::to_string(rpc_port), "--mine", "--mine-threads", "1",
                    "--gpu", "--sync-wait-timeout", "0"});
  ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
  static const std::regex kStarted(R"(\[miner\] gpu 0 \(.+\) started, \d+ nonces per batch)");
  if (!DeviceRequired() && node.WaitForStderr("GPU search unavailable", 20s)) {
    GTEST_SKIP() << "no OpenCL device on this machine";
  }

  // Wait for a block the device found to be accepted and to stay in the chain.
  HttpClient rpc(rpc_port);
  std::optional<Found> by_device;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!by_device && std::chrono::steady_clock::now() < deadline) {
    for (const Found& f : AcceptedBlocks(node.Stderr())) {
      if (f.who.starts_with("gpu ") &&
          rpc.Call("getblockhash", {f.height})["result"] == rpc::Json(f.hash)) {
        by_device = f;
        break;
      }
    }
    if (!by_device) std::this_thread::sleep_for(100ms);
  }
  node.Signal(SIGINT);
  ASSERT_EQ(node.Wait(60s), 0) << node.Stderr();
  const std::string log = node.Stderr();
  ASSERT_TRUE(by_device.has_value()) << log;
  EXPECT_TRUE(HasLineMatching(log, kStarted)) << log;
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("no CUDA support")));
  EXPECT_TRUE(HasLineMatching(log, std::regex(R"(\[miner\] gpu 0 \(.+\) stopped)"))) << log;
  std::filesystem::remove_all(data);
}

// With an empty vendor directory the OpenCL loader finds no driver: the fallback lines, then
// blocks from the CPU thread.
TEST(GpuNodeTest, WithoutAnOpenClDriverMinesOnTheCpu) {
  const std::string data = MakeTempDir();
  const std::string vendors = MakeTempDir();
  NodeProcess node({"--network", "testnet", "--data-dir", data, "--mine", "--mine-threads", "1",
                    "--gpu", "--sync-wait-timeout", "0"},
                   {"OCL_ICD_VENDORS=" + vendors});
  ASSERT_TRUE(node.WaitForStderr(" accepted at height 2\n", 120s)) << node.Stderr();
  // Testnet blocks take the CPU thread a few hashes: on a loaded machine both can be in before the
  // GPU task has asked the loader for a platform, and a stop then ends its search first ("stopped
  // while looking for OpenCL devices"). Its answer is what this test is about: wait for it too.
  ASSERT_TRUE(node.WaitForStderr("[miner] GPU search unavailable: ", 60s)) << node.Stderr();
  node.Signal(SIGINT);
  ASSERT_EQ(node.Wait(60s), 0) << node.Stderr();
  const std::vector<std::string> logs = LogMessages(node.Stderr());
  auto count = [&](const std::string& line) { return std::count(logs.begin(), logs.end(), line); };
  EXPECT_EQ(count("[miner] --gpu set but this build has no CUDA support — staying CPU-only"), 1)
      << node.Stderr();
  EXPECT_EQ(count("[miner] GPU search unavailable: no OpenCL platform found: the OpenCL ICD loader "
                  "lists no installed driver (install the graphics card's OpenCL driver, or "
                  "pocl-opencl-icd to search on the processor)"),
            1)
      << node.Stderr();
  for (const Found& f : AcceptedBlocks(node.Stderr())) EXPECT_EQ(f.who, "thread 0");
  EXPECT_THAT(node.Stderr(), ::testing::Not(::testing::HasSubstr("[miner] gpu ")));
  std::filesystem::remove_all(data);
  std::filesystem::remove_all(vendors);
}

}  // namespace
}  // namespace dvnt::testing
