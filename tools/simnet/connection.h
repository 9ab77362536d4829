// One TCP connection carried by a link of the relay: the accepted socket (side a, the node that
// dialled) and the socket the relay dials to the link's target (side b), with one queue per
// direction timed by a WireModel. Internal to the relay engine; everything runs on the engine's
// io_context thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "simnet/link_params.h"
#include "simnet/relay.h"
#include "simnet/wire_model.h"
#include "util/log_limiter.h"

namespace dvnt::simnet {

class Connection;

// What the engine's links and connections share.
struct RelayShared {
  uint64_t seed = 1;
  uint64_t queueBytes = 0;
  RelayOptions options;
  util::LogLimiter log{10, std::chrono::minutes(1)};
};

// One link: its listener, parameters, state and counters. Owned by the engine; outlives the
// connections' use of it (the engine closes them all before it goes).
struct LinkState {
  LinkConfig config;
  boost::asio::ip::tcp::endpoint target;
  std::optional<boost::asio::ip::tcp::endpoint> source;  // the address dialled from
  LinkParams params;
  bool cut = false;
  uint64_t delivered[2] = {0, 0};  // bytes written to b (from a) and to a (from b)
  uint64_t accepted = 0;
  std::map<uint64_t, std::weak_ptr<Connection>> connections;  // the open ones, by number
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> backoff;  // pause after a failed accept
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(LinkState& link, RelayShared& shared, boost::asio::ip::tcp::socket accepted,
             uint64_t number);

  // Starts reading from side a at once; dials the target as soon as the link is not cut.
  void Start();
  // Closes both sockets and drops what is queued. Idempotent.
  void Close();
  // The link was restored: what waited is timed again from now on, and the writers woken.
  void Restored();

 private:
  // Bytes of one read, shared by the chunks cut from it.
  using Buffer = std::shared_ptr<const std::vector<uint8_t>>;
  struct Chunk {
    Buffer buf;
    size_t off;
    size_t len;
    bool lost;
    Clock::time_point at;  // delivery time
  };
  // One direction: 0 is a to b, 1 is b to a.
  struct Pipe {
    Pipe(boost::asio::any_io_executor ex, uint64_t seed)
        : wire(seed), writerWake(ex), readerWake(ex) {}
    WireModel wire;
    std::deque<Chunk> queue;
    uint64_t held = 0;   // bytes queued or being written, with a per-chunk overhead
    bool ended = false;  // the source closed or failed
    boost::asio::steady_timer writerWake;
    boost::asio::steady_timer readerWake;
  };
  // Each coroutine takes the connection's own pointer: its frame keeps the connection alive.
  using Self = std::shared_ptr<Connection>;

  boost::asio::awaitable<void> Run(Self self);
  boost::asio::awaitable<void> Read(int d, Self self);
  boost::asio::awaitable<void> Write(int d, Self self);
  boost::asio::awaitable<void> FlushDeadline(Self self);
  // Waits until timer's expiry or a Wake of it.
  boost::asio::awaitable<void> Sleep(boost::asio::steady_timer& timer, Clock::time_point until);
  static void Wake(boost::asio::steady_timer& timer) { timer.cancel(); }
  void SourceEnded(int d);

  LinkState& link_;
  RelayShared& shared_;
  const uint64_t number_;
  boost::asio::ip::tcp::socket a_;
  boost::asio::ip::tcp::socket b_;
  Pipe pipes_[2];
  boost::asio::steady_timer hold_;  // wait for a restore before dialling
  boost::asio::steady_timer dialTimer_;
  boost::asio::steady_timer deadline_;  // for the flush after one side has closed
  bool closed_ = false;
  bool flushing_ = false;
};

}  // namespace dvnt::simnet
