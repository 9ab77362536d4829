// The JSON-RPC server: HTTP/1.1 with keep-alive on one listening address, optional Basic
// authentication, and the method table that every method family registers into. Local tools,
// wallets, explorers and external miners reach the node through it.
//
// The process entry creates it, sets the credentials, starts it, hands it the miner once one runs,
// waits on StopCh() and closes it before the store closes. Connections are served by a small pool
// of I/O threads; the methods themselves run on a separate pool of worker threads, so a long block
// acceptance or store read never stalls the reads and writes of other connections. SetMiner and
// the methods are safe from any thread; SetAuth must precede Start; Start and Close are idempotent
// and must not be called from the server's own threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/peer_hooks.h"
#include "rpc/stop_queue.h"
#include "util/error.h"

namespace dvnt::chain {
class Blockchain;
struct ChainParams;
}  // namespace dvnt::chain
namespace dvnt::mempool {
class TxPool;
}
namespace dvnt::mining {
class CpuMiner;
}

namespace dvnt::rpc {

struct ServerOptions {
  // Threads that read and write connections.
  int ioThreads = 2;
  // Threads that run the methods (chain reads, block acceptance, transaction validation).
  int workerThreads = 2;
  // A connection that has not delivered a complete request this long after it was accepted or
  // after its last answer is closed, so clients that connect and send nothing cannot hold it.
  std::chrono::milliseconds idleTimeout{30'000};
  // A connection whose answer has not been taken in full this long after its write began is
  // closed. A connection reads its next request only once the answer before it is sent, so a
  // client that sends requests and never reads holds at most one answer, and only this long.
  std::chrono::milliseconds writeTimeout{30'000};
  // Connections served at once. A connection is idle while it waits for or reads a request, and
  // busy from then until its answer is sent. When every slot is taken, a new client takes the slot
  // of the connection that has been idle longest, or else of the one whose answer has gone out
  // least recently (its client is not reading), which is closed; only when every connection is
  // waiting for its method does it wait in the listen backlog until one is free.
  size_t maxConnections = 128;
  // Bytes of answers held at once across all connections, built or being sent. Methods start only
  // while the total is below it (and no more of them at once than there are workers); when it is
  // reached, the connection whose answer has gone out least recently is closed to make room. An
  // answer larger than this is refused with an error instead of being sent.
  size_t answerBudget = 64 << 20;
  // Web pages of these origins (scheme://host[:port], exactly as the browser sends them) may call
  // the server; a request from any other page is refused with 403.
  std::vector<std::string> allowedOrigins{};
  // Host names the server answers to when it runs without credentials, besides IP literals and
  // localhost; a request naming another host (DNS rebinding) is refused with 403.
  std::vector<std::string> allowedHosts{};
};

// The names of the server's methods, in the order that a RequestObserver's index refers to.
std::vector<std::string> MethodNames();

class Server {
 public:
  // A server with no miner, no credentials and an empty stop queue. chain, pool and params must
  // outlive it; peers empty means the node has no peer server.
  Server(chain::Blockchain& chain, mempool::TxPool& pool, PeerHooks peers,
         const chain::ChainParams& params, ServerOptions options = {});
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Basic-authentication credentials; authentication applies only when both are non-empty.
  void SetAuth(std::string user, std::string pass);
  // Attaches the miner (may be null); it must outlive the server or be detached first.
  void SetMiner(mining::CpuMiner* miner);

  // Told of every request that reached the method table once its answer is ready: the method's
  // index in MethodNames() (MethodNames().size() for an unknown method or a body that did not
  // decode), the time from the end of the request's headers to the answer, and whether the answer
  // carries an error. Runs on the server's threads, so it must be cheap and thread-safe. Set
  // before Start.
  using RequestObserver =
      std::function<void(size_t method, std::chrono::steady_clock::duration took, bool failed)>;
  void SetRequestObserver(RequestObserver observer);

  // Listens on addr (host:port) and serves in the background. Only an address that does not split
  // into host and port fails ("invalid RPC address %q: %w"); failing to listen, as on an address
  // in use, is logged as "[rpc] server error: %v" and the server stays idle while the node runs
  // on. A second call does nothing.
  Status Start(std::string_view addr);
  // Closes the listener and every connection, lets the methods in progress finish and joins every
  // thread before it returns, so nothing the server started touches the chain afterwards.
  // Harmless when not started or already closed.
  void Close();

  // The port listened on, or 0 when not listening (before Start, after a failed listen, after
  // Close). Useful with port 0, which picks a free port.
  uint16_t Port() const;

  // Posted to by the `stop` method once its reply is written.
  StopQueue& StopCh();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvnt::rpc
