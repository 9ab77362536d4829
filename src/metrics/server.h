// The metrics listener: GET /metrics (the Prometheus text format), GET / (the status page) and
// GET /status.json (the document the page reads), over HTTP/1.1 with keep-alive. Nothing else is
// served: other paths get 404, other methods on these paths 405, and a request that carries a
// body 400. It shows nothing secret and asks for no credentials, so it binds where the operator
// says (loopback by default); it refuses requests of web pages of other origins and requests that
// name a host it does not answer to.
//
// Hostile clients are held to bounded connections (when all are taken, the one idle longest gives
// way), a bound on the request head, and deadlines on reading a request and writing an answer.
// One I/O thread serves everything: each answer is built from atomics, read locks and a few store
// reads, and never waits on block acceptance's work beyond the read lock. Start and Close are
// idempotent and must not be called from the server's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dvnt::metrics {

class NodeMetrics;
class StatusDocument;

struct ServerOptions {
  size_t maxConnections = 16;
  // A connection must deliver a complete request head this long after it was accepted or after
  // its last answer, or it is closed.
  std::chrono::milliseconds idleTimeout{30'000};
  // An answer must be taken by the client within this long.
  std::chrono::milliseconds writeTimeout{10'000};
  // The request line and headers together; a longer head is answered 431 and the connection closed.
  size_t maxHeaderBytes = 8 << 10;
  // How often the pool's size is sampled for the status page's chart.
  std::chrono::milliseconds poolSampleInterval{5'000};
  // Host names answered besides IP literals and localhost. A request naming another host (DNS
  // rebinding) or made by a page of another origin is refused with 403, so no web page the
  // operator opens can read the node's status.
  std::vector<std::string> allowedHosts{};
};

class Server {
 public:
  // metrics and status must outlive the server.
  Server(NodeMetrics& metrics, StatusDocument& status, ServerOptions options = {});
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on addr (host:port) and serves in the background. An address that does not split
  // fails ("invalid metrics address %q: %w"); failing to listen is logged as "[metrics] server
  // error: ..." and the node runs on without the endpoint. A second call does nothing.
  Status Start(std::string_view addr);
  // Closes the listener and every connection and joins the thread. Harmless when not started.
  void Close();

  // The port listened on, or 0 when not listening.
  uint16_t Port() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvnt::metrics
