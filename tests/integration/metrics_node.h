// A testnet dorvante-node with its P2P, RPC and metrics listeners on free ports of 127.0.0.1, for
// tests that scrape its /metrics. The node is started by the constructor and killed (if a test has
// not stopped it) by the destructor, which also removes its data directory. One thread only.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "integration/node_process.h"
#include "metrics/exposition.h"

namespace dvnt::testing {

struct MetricsNode {
  // extra: flags after the listeners' and the data directory's.
  explicit MetricsNode(std::vector<std::string> extra = {});
  ~MetricsNode();
  MetricsNode(const MetricsNode&) = delete;
  MetricsNode& operator=(const MetricsNode&) = delete;

  // A free port unlike the ones taken: the system may offer a port it just offered again.
  static int OtherPort(std::initializer_list<int> taken);
  static std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }
  std::string Addr() const { return Local(p2p); }
  // SIGINT, and a clean exit within a minute (a failed expectation otherwise).
  void Stop();
  // One scrape, which must answer 200 in the text format and parse strictly (failed expectations
  // otherwise, and an empty exposition).
  Exposition Scrape() const;
  // Scrapes until done(scrape) holds or patience runs out; the last scrape.
  Exposition ScrapeUntil(const std::function<bool(const Exposition&)>& done,
                         std::chrono::milliseconds patience = std::chrono::seconds(120)) const;

  int p2p, rpc, metrics;
  std::string data;
  std::unique_ptr<NodeProcess> process;
};

}  // namespace dvnt::testing
