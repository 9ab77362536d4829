// The real node's RPC server under clients that pipeline large calls and never read the answers:
// an honest caller arriving meanwhile is answered at once, and the answers held stay within the
// server's budget. Prints the honest caller's worst time and the node's peak resident memory (run
// with DVNT_TEST_NODE_BINARY set to a release build to measure them).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "chain/params.h"
#include "integration/node_process.h"
#include "integration/template_solver.h"
#include "rpc/http_client.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using rpc::Json;

// Connects to 127.0.0.1:port with a small receive buffer, so that an answer stops moving soon.
int ConnectNonReader(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval tv{0, 200'000};  // a blocked send looks at the stop flag this often
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The node's peak resident memory in KiB (VmHWM), or -1.
int64_t PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST(RpcFloodTest, HonestCallsAreAnsweredWhileClientsThatDoNotReadPress) {
  constexpr int kNonReaders = 130;  // more than the server's 128 slots
  const std::string data = MakeTempDir();
  const auto rpc_port = static_cast<uint16_t>(FreePort());
  NodeProcess node({"--network", "testnet", "--data-dir", data, "--rpc-addr",
                    "127.0.0.1:" + std::to_string(rpc_port)});
  ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
  // A block near the weight limit, its coinbase carrying outputs of 40 kB scripts: each decoded
  // getblock answer is near 2 MB, so 130 of them would hold a quarter of a gigabyte.
  HttpClient miner(rpc_port);
  const std::vector<primitives::TxOutput> bulky(23, {0, Bytes(40'000, 0x6a)});
  const primitives::Block big =
      SolveTemplate(miner.Call("getblocktemplate")["result"], chain::TestnetParams(), bulky);
  ASSERT_EQ(miner.Call("submitblock", {util::ToHex(big.Serialize())})["error"], nullptr);
  const std::string body =
      R"({"id":1,"method":"getblock","params":[")" + util::ToHex(big.Header.Hash()) + R"(",2]})";
  const size_t answer_size = miner.Post(body).body.size();
  ASSERT_GT(answer_size, 1u << 20);
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < kNonReaders; ++i) {
    flood.emplace_back([&] {
      // Sends pipelined requests and never reads; connects again whenever the server closes it.
      while (!stop) {
        const int fd = ConnectNonReader(rpc_port);
        if (fd < 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        for (size_t off = 0; !stop;) {
          const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
          if (n > 0) {
            off = (off + static_cast<size_t>(n)) % request.size();
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            break;
          }
        }
        ::close(fd);
      }
    });
  }
  // The press is on once the server has had to close a client that does not read.
  EXPECT_TRUE(node.WaitForStderr("whose client does not read its answer", 120s)) << node.Stderr();

  std::chrono::steady_clock::duration worst{};
  std::string times;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    HttpClient honest(rpc_port);
    const Json reply = honest.Call("getblockchaininfo");
    const auto took = std::chrono::steady_clock::now() - start;
    worst = std::max(worst, took);
    times +=
        fmt::format(" {}", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    EXPECT_TRUE(reply.is_object() && reply["result"].is_object() &&
                reply["result"]["chain"] == "testnet")
        << "call " << i << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  const int64_t peak_kib = PeakResidentKiB(node.Pid());
  stop = true;
  for (auto& t : flood) t.join();
  if (HasFailure()) std::fputs(node.Stderr().c_str(), stdout);

  const auto worst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  std::printf(
      "answers of %zu bytes; honest calls took (ms):%s; node's peak resident memory: %lld MiB\n",
      answer_size, times.c_str(), static_cast<long long>(peak_kib / 1024));
  // Generous beside the 1 s such a call takes on a release build: this also runs under the
  // sanitizers on a loaded machine. Without the bounds it waited for the 30 s write deadline.
  EXPECT_LT(worst_ms, 10'000);
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(60s), 0);
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace dvnt::testing
