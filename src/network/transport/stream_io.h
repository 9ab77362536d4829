// Exact reads and whole writes over any Asio byte stream as coroutines, with failures as error
// values instead of exceptions: the building blocks of the frame reader (message_io.h) and the
// encrypted transport (session_io.h). A stream is anything with Asio's AsyncReadStream and
// AsyncWriteStream members, so TCP sockets and in-memory socket pairs both serve.
//
// Heavy (Asio): include only where a coroutine touches a stream.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <vector>

#include "util/error.h"

namespace dvnt::network {

// An Asio stream: an object with an executor and asynchronous read_some/write_some operations.
template <typename S>
concept AsyncByteStream = requires(S& s, boost::asio::mutable_buffer in,
                                   boost::asio::const_buffer out) {
  s.get_executor();
  s.async_read_some(in, boost::asio::use_awaitable);
  s.async_write_some(out, boost::asio::use_awaitable);
};

// The error value of a failed stream operation after transferred bytes: ErrEOF or
// ErrUnexpectedEOF (network/message.h) when the stream ended, otherwise the system's message for
// ec (a cancelled operation gives the cancellation's text).
Error StreamError(const boost::system::error_code& ec, size_t transferred);

// Reads exactly out.size() bytes (none: succeeds at once) or fails with StreamError.
template <AsyncByteStream S>
boost::asio::awaitable<Status> ReadFull(S& stream, std::span<uint8_t> out) {
  auto [ec, n] =
      co_await boost::asio::async_read(stream, boost::asio::buffer(out.data(), out.size()),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Fail(StreamError(ec, n));
  co_return Status{};
}

// Reads exactly n bytes into out (cleared first), growing it only as the bytes arrive: a length
// that the remote side announced reserves nothing it has not sent. Fails with StreamError.
template <AsyncByteStream S>
boost::asio::awaitable<Status> ReadGrowing(S& stream, std::vector<uint8_t>& out, size_t n) {
  constexpr size_t kFirstStep = 64 << 10;
  out.clear();
  size_t filled = 0;
  while (filled < n) {
    // The buffer doubles only once what it holds is full, so capacity stays within twice what
    // has arrived and each byte is zeroed once.
    if (filled == out.size()) out.resize(std::min(n, std::max(kFirstStep, 2 * filled)));
    auto [ec, got] = co_await stream.async_read_some(
        boost::asio::buffer(out.data() + filled, out.size() - filled),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    filled += got;
    if (ec) {
      out.resize(filled);
      co_return Fail(StreamError(ec, filled));
    }
  }
  co_return Status{};
}

// Writes all of data, or fails with StreamError. transferred (when given) receives the number of
// bytes written, also on failure.
template <AsyncByteStream S>
boost::asio::awaitable<Status> WriteAll(S& stream, std::span<const uint8_t> data,
                                        size_t* transferred = nullptr) {
  auto [ec, n] =
      co_await boost::asio::async_write(stream, boost::asio::buffer(data.data(), data.size()),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
  if (transferred != nullptr) *transferred = n;
  if (ec) co_return Fail(StreamError(ec, n));
  co_return Status{};
}

}  // namespace dvnt::network
