/*
 * Runs a node as a child process and polls its metrics over HTTP, with failures recorded as
 * non-fatal gtest expectations, so a test goes on after a bad scrape.
 */
#include "integration/metrics_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "rpc/http_client.h"

namespace dvnt::testing {

using namespace std::chrono_literals;

// Members initialize in declaration order, so each port can exclude the ones picked before it.
MetricsNode::MetricsNode(std::vector<std::string> extra)
    : p2p(FreePort()), rpc(OtherPort({p2p})), metrics(OtherPort({p2p, rpc})), data(MakeTempDir()) {
  std::vector<std::string> args = {"--network",      "testnet",     "--data-dir", data,
                                   "--p2p-addr",     Addr(),        "--rpc-addr", Local(rpc),
                                   "--metrics-addr", Local(metrics)};
  args.insert(args.end(), extra.begin(), extra.end());
  process = std::make_unique<NodeProcess>(args);
}

MetricsNode::~MetricsNode() {
  // Killing and reaping the node comes first, so it cannot write into the directory while that is
  // being removed.
  process.reset();
  std::filesystem::remove_all(data);
}

int MetricsNode::OtherPort(std::initializer_list<int> taken) {
  for (;;) {
    const int port = FreePort();
    if (std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
  }
}

void MetricsNode::Stop() {
  process->Signal(SIGINT);
  // Wait yields nullopt on a timeout or death by a signal, which also compares unequal to 0.
  EXPECT_EQ(process->Wait(60s), 0) << process->Stderr();
}

Exposition MetricsNode::Scrape() const {
  HttpClient client(static_cast<uint16_t>(metrics));
  HttpReply reply = client.Get("/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
  auto parsed = ParseExposition(reply.body);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed.value_or(Exposition{});
}

Exposition MetricsNode::ScrapeUntil(const std::function<bool(const Exposition&)>& done,
                                    std::chrono::milliseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  Exposition s = Scrape();
  while (!done(s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    s = Scrape();
  }
  // After a timeout this sample may still fail done, so callers check the values themselves.
  return s;
}

}  // namespace dvnt::testing
