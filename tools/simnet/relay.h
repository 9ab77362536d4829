// The link relay engine: serves every link of a simulated network on one io_context. Each link
// listens on its own port; each connection accepted there is forwarded to the link's target, both
// directions passing through a WireModel (delay, bandwidth, retransmission stalls). Links can be
// cut (bytes wait, connections stay open) and restored, and their parameters changed live.
//
// Every method must be called on the io_context's thread (or before it runs); the engine itself
// never blocks and starts no threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simnet/link_params.h"
#include "util/error.h"

namespace dvnt::simnet {

struct RelayOptions {
  // How long a dial of the target may take before the accepted connection is given up.
  std::chrono::milliseconds connectTimeout{5000};
  // How long a connection whose one side has closed may take to deliver what is queued for the
  // other side before both are closed.
  std::chrono::milliseconds flushTimeout{10000};
};

class Relay {
 public:
  Relay(boost::asio::io_context& ioc, RelayConfig config, RelayOptions options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds every link's listener and starts accepting. Returns each link's id with its bound
  // address ("127.0.0.1:41234"), in the configuration's order. On an error nothing listens.
  Result<std::vector<std::pair<std::string, std::string>>> Start();

  // Runs one control command line ("cut 3-7", "stats", ...) and returns its one-line JSON answer,
  // without a newline. An empty answer means the line was blank and needs none.
  std::string Command(std::string_view line);

  // True once a "quit" command was run.
  bool QuitRequested() const;

  // Closes every listener and connection; the io_context's run() then returns once the engine's
  // last handlers have finished. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvnt::simnet
