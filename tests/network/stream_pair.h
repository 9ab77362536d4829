// In-memory ends for the network tests: two connected local stream sockets, real Asio streams
// like the TCP sockets the peers use, and helpers that run coroutines on them to completion.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "util/bytes.h"

namespace dvnt::network::testing {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Longest a test lets its coroutines run before it reports them stuck (a guard, not a wait).
inline constexpr auto kStuckAfter = std::chrono::seconds(60);

struct StreamPair {
  asio::io_context io;
  Socket a{io};
  Socket b{io};

  StreamPair() { asio::local::connect_pair(a, b); }

  // Bytes that have arrived at b (or a) and not been read.
  size_t PendingAtB() { return b.available(); }
  size_t PendingAtA() { return a.available(); }
};

template <typename T>
asio::awaitable<void> StoreResult(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

// Starts op on io; the result lands in out when it completes. An escaping exception fails the
// test.
template <typename T>
void Spawn(asio::io_context& io, asio::awaitable<T> op, std::optional<T>& out) {
  asio::co_spawn(io, StoreResult(std::move(op), &out), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "coroutine threw";
  });
}

// Runs everything started on io until it is done (or the guard expires).
inline void RunAll(asio::io_context& io) {
  io.restart();
  io.run_for(kStuckAfter);
}

// Runs one coroutine to completion and returns its result; a coroutine that does not finish fails
// the test (and gives nullopt).
template <typename T>
std::optional<T> RunToEnd(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  Spawn(io, std::move(op), out);
  RunAll(io);
  EXPECT_TRUE(out.has_value()) << "coroutine did not finish";
  return out;
}

// Runs two coroutines side by side (a writer and its reader, two ends of a handshake).
template <typename A, typename B>
std::pair<std::optional<A>, std::optional<B>> RunBoth(asio::io_context& io, asio::awaitable<A> a,
                                                      asio::awaitable<B> b) {
  std::optional<A> out_a;
  std::optional<B> out_b;
  Spawn(io, std::move(a), out_a);
  Spawn(io, std::move(b), out_b);
  RunAll(io);
  EXPECT_TRUE(out_a.has_value()) << "first coroutine did not finish";
  EXPECT_TRUE(out_b.has_value()) << "second coroutine did not finish";
  return {std::move(out_a), std::move(out_b)};
}

// Writes raw bytes to a socket (blocking; fine for the small amounts tests put into a socket
// buffer).
inline void WriteRaw(Socket& socket, ByteView data) {
  asio::write(socket, asio::buffer(data.data(), data.size()));
}

}  // namespace dvnt::network::testing
