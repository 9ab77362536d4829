#include "simnet/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

namespace dvnt::simnet {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Largest single read from a socket.
constexpr size_t kReadBytes = 64 * 1024;
// Reads smaller than this are copied into a buffer of their own size, so that a trickle of small
// writes does not pin a full read buffer per chunk.
constexpr size_t kCopyBelow = 16 * 1024;
// What a queued chunk costs beyond its bytes; counted against the queue's bound so that many tiny
// chunks cannot grow the queue's memory past it.
constexpr uint64_t kChunkOverhead = 64;
// Most chunks gathered into one write.
constexpr size_t kMaxGather = 64;

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Each direction of each connection of each link draws its own losses, so that one link's traffic
// does not change another's and a rerun with the same seed repeats them.
uint64_t DirectionSeed(uint64_t seed, std::string_view id, uint64_t number, int d) {
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a of the id
  for (unsigned char c : id) h = (h ^ c) * 0x100000001b3ULL;
  return SplitMix(SplitMix(SplitMix(seed) ^ h) ^ number) ^ static_cast<uint64_t>(d);
}

}  // namespace

Connection::Connection(LinkState& link, RelayShared& shared, tcp::socket accepted, uint64_t number)
    : link_(link),
      shared_(shared),
      number_(number),
      a_(std::move(accepted)),
      b_(a_.get_executor()),
      pipes_{Pipe(a_.get_executor(), DirectionSeed(shared.seed, link.config.id, number, 0)),
             Pipe(a_.get_executor(), DirectionSeed(shared.seed, link.config.id, number, 1))},
      hold_(a_.get_executor()),
      dialTimer_(a_.get_executor()),
      deadline_(a_.get_executor()) {}

void Connection::Start() {
  boost::system::error_code ignored;
  a_.set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(a_.get_executor(), Read(0, shared_from_this()), asio::detached);
  asio::co_spawn(a_.get_executor(), Run(shared_from_this()), asio::detached);
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  a_.close(ignored);
  b_.close(ignored);
  for (Pipe& p : pipes_) {
    p.queue.clear();
    p.held = 0;
    Wake(p.writerWake);
    Wake(p.readerWake);
  }
  Wake(hold_);
  Wake(dialTimer_);
  Wake(deadline_);
  link_.connections.erase(number_);
}

void Connection::Restored() {
  const auto now = Clock::now();
  for (Pipe& p : pipes_) {
    p.wire.Restart();
    for (Chunk& c : p.queue) c.at = p.wire.Time(now, c.len, c.lost, link_.params);
    Wake(p.writerWake);
  }
  Wake(hold_);
}

asio::awaitable<void> Connection::Sleep(asio::steady_timer& timer, Clock::time_point until) {
  timer.expires_at(until);
  co_await timer.async_wait(kAwait);
}

asio::awaitable<void> Connection::Run(Self self) {
  // A partition drops the dial too: the node behind the link hears of the connection only once
  // the link carries again.
  while (!closed_ && link_.cut) co_await Sleep(hold_, Clock::time_point::max());
  if (closed_) co_return;

  if (link_.source) {
    boost::system::error_code bind_ec;
    b_.open(link_.target.protocol(), bind_ec);
    if (!bind_ec) b_.bind(*link_.source, bind_ec);
    if (bind_ec) {
      shared_.log.Logf("dial", "[relay] link {}: bind {}: {}", link_.config.id, link_.config.bind,
                       bind_ec.message());
      Close();
      co_return;
    }
  }
  dialTimer_.expires_after(shared_.options.connectTimeout);
  auto dialed = co_await (b_.async_connect(link_.target, kAwait) || dialTimer_.async_wait(kAwait));
  if (closed_) co_return;
  boost::system::error_code ec =
      dialed.index() == 0 ? std::get<0>(std::get<0>(dialed)) : asio::error::timed_out;
  if (ec) {
    shared_.log.Logf("dial", "[relay] link {}: dial {}: {}", link_.config.id, link_.config.target,
                     ec.message());
    Close();
    co_return;
  }
  b_.set_option(tcp::no_delay(true), ec);
  asio::co_spawn(a_.get_executor(), Write(0, self), asio::detached);
  asio::co_spawn(a_.get_executor(), Read(1, self), asio::detached);
  asio::co_spawn(a_.get_executor(), Write(1, self), asio::detached);
}

void Connection::SourceEnded(int d) {
  pipes_[d].ended = true;
  Wake(pipes_[d].writerWake);
  if (flushing_) return;
  flushing_ = true;
  asio::co_spawn(a_.get_executor(), FlushDeadline(shared_from_this()), asio::detached);
}

asio::awaitable<void> Connection::FlushDeadline(Self /*keepAlive*/) {
  co_await Sleep(deadline_, Clock::now() + shared_.options.flushTimeout);
  Close();
}

asio::awaitable<void> Connection::Read(int d, Self /*keepAlive*/) {
  tcp::socket& src = d == 0 ? a_ : b_;
  Pipe& p = pipes_[d];
  std::vector<WireModel::Piece> pieces;
  for (;;) {
    // Backpressure: leave the bytes in the source's socket while this direction holds its fill.
    while (!closed_ && p.held >= shared_.queueBytes) {
      co_await Sleep(p.readerWake, Clock::time_point::max());
    }
    if (closed_) co_return;
    auto buf = std::make_shared<std::vector<uint8_t>>(kReadBytes);
    auto [ec, n] = co_await src.async_read_some(asio::buffer(*buf), kAwait);
    if (closed_) co_return;
    if (ec) {
      SourceEnded(d);
      co_return;
    }
    if (n < kCopyBelow) {
      buf = std::make_shared<std::vector<uint8_t>>(buf->begin(), buf->begin() + n);
    } else {
      buf->resize(n);
    }
    const auto now = Clock::now();
    pieces.clear();
    p.wire.Split(n, link_.params.loss, pieces);
    size_t off = 0;
    for (const auto& piece : pieces) {
      p.queue.push_back(
          {buf, off, piece.len, piece.lost, p.wire.Time(now, piece.len, piece.lost, link_.params)});
      p.held += piece.len + kChunkOverhead;
      off += piece.len;
    }
    Wake(p.writerWake);
  }
}

asio::awaitable<void> Connection::Write(int d, Self /*keepAlive*/) {
  tcp::socket& dst = d == 0 ? b_ : a_;
  Pipe& p = pipes_[d];
  std::vector<Chunk> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    if (closed_) co_return;
    if (p.queue.empty()) {
      if (p.ended) {
        // Everything the closed side sent has been delivered.
        Close();
        co_return;
      }
      co_await Sleep(p.writerWake, Clock::time_point::max());
      continue;
    }
    if (link_.cut) {
      co_await Sleep(p.writerWake, Clock::time_point::max());
      continue;
    }
    const auto now = Clock::now();
    if (p.queue.front().at > now) {
      co_await Sleep(p.writerWake, p.queue.front().at);
      continue;
    }
    batch.clear();
    buffers.clear();
    uint64_t cost = 0;
    while (!p.queue.empty() && p.queue.front().at <= now && batch.size() < kMaxGather) {
      Chunk& c = p.queue.front();
      buffers.push_back(asio::buffer(c.buf->data() + c.off, c.len));
      cost += c.len + kChunkOverhead;
      batch.push_back(std::move(c));
      p.queue.pop_front();
    }
    auto [ec, n] = co_await asio::async_write(dst, buffers, kAwait);
    if (closed_) co_return;
    if (ec) {
      Close();
      co_return;
    }
    link_.delivered[d] += n;
    p.held -= cost;
    Wake(p.readerWake);
  }
}

}  // namespace dvnt::simnet
