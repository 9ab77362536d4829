/*
 * Runs one connection as two coroutines on the socket's executor: a reader that passes decoded
 * messages to a channel, and a writer that drains a queue filled by Send from other threads. The
 * queue is guarded by a mutex, while the socket and the timers are worked only on the executor, so
 * Send posts a ring to a timer that serves as the writer's doorbell. EnableV2, when wanted, has to
 * finish before Start, because both loops look at v2_ to choose their framing. A failure in either
 * loop calls Disconnect, which stops the other loop and releases blocked senders.
 */
#include "network/peer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "network/message_io.h"
#include "network/payloads.h"
#include "network/session_io.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/log.h"

namespace dvnt::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using util::Logf;

namespace {

const Error ErrTimeout("i/o timeout");

// A wait on a timer set to kNever sleeps until the expiry is changed. Setting kAlready cancels the
// pending wait, which wakes the waiter, and makes a later wait complete at once.
constexpr auto kNever = std::chrono::steady_clock::time_point::max();
constexpr auto kAlready = std::chrono::steady_clock::time_point::min();

// The commands whose loss would stall a handshake or a sync: they wait for room in the queue.
bool WaitsForRoom(std::string_view command) {
  return command == kCmdVersion || command == kCmdVerAck || command == kCmdGetData ||
         command == kCmdHeaders || command == kCmdGetBlocks;
}

// Runs op, or fails with ErrTimeout once d has passed (the operation is then cancelled).
template <typename T>
asio::awaitable<Result<T>> WithDeadline(asio::awaitable<Result<T>> op,
                                        std::chrono::milliseconds d) {
  // The || operator cancels the loser and waits for it to end, so op no longer touches the socket
  // when this returns. Index 0 means that op ended first, with a value or with its own error.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto done = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 0) co_return std::move(std::get<0>(done));
  co_return Fail(ErrTimeout);
}

}  // namespace

// Most significant byte first: a Net of 0x01020304 gives the bytes 01 02 03 04.
Magic MagicOf(const chain::ChainParams& params) {
  return {static_cast<uint8_t>(params.Net >> 24), static_cast<uint8_t>(params.Net >> 16),
          static_cast<uint8_t>(params.Net >> 8), static_cast<uint8_t>(params.Net)};
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the port apart from the colons of an IPv6 address, as in [::1]:9000.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

std::string RemoteText(const tcp::socket& conn) {
  // The error_code overload does not throw when the other side has already gone, so a Peer can
  // still be built on such a socket.
  boost::system::error_code ec;
  auto endpoint = conn.remote_endpoint(ec);
  return ec ? std::string("unknown") : EndpointText(endpoint);
}

}  // namespace

// addr_ is read from the member conn_, the parameter being moved from by then, so conn_ has to be
// declared before addr_ in the class.
Peer::Peer(tcp::socket conn, const chain::ChainParams& params, bool inbound, PeerTimeouts timeouts)
    : conn_(std::move(conn)),
      addr_(RemoteText(conn_)),
      inbound_(inbound),
      magic_(MagicOf(params)),
      timeouts_(timeouts),
      doorbell_(conn_.get_executor(), kNever) {}

Peer::~Peer() = default;

std::shared_ptr<Peer> Peer::NewPeer(tcp::socket conn, const chain::ChainParams& params,
                                    bool inbound, PeerTimeouts timeouts) {
  return std::shared_ptr<Peer>(new Peer(std::move(conn), params, inbound, timeouts));
}

// On failure v2_ stays empty and the loops would use plain framing, so a caller that wants
// encryption must not go on to Start.
asio::awaitable<Status> Peer::EnableV2(bool initiator) {
  if (v2_) co_return Fail(Error("v2 already enabled"));
  auto session = co_await WithDeadline(performHandshake(conn_, initiator), timeouts_.handshake);
  if (!session) co_return Fail(Error::Wrap("v2 handshake", session.error()));
  v2_.emplace(std::move(*session));
  co_return Status{};
}

// channel is held by reference and has to outlive the reader. The completion handlers hold the
// peer until both loops have ended.
void Peer::Start(MessageChannel& channel, std::function<void()> onDone) {
  auto self = shared_from_this();
  asio::co_spawn(conn_.get_executor(), readLoop(channel, std::move(onDone)),
                 [self](std::exception_ptr) {});
  asio::co_spawn(conn_.get_executor(), writeLoop(), [self](std::exception_ptr) {});
}

asio::awaitable<Result<NetMessage>> Peer::readMessage() {
  if (!v2_) co_return co_await DecodeMessage(conn_, magic_);
  auto plaintext = co_await v2_->ReadPacket(conn_);
  if (!plaintext) co_return Fail(plaintext.error());
  co_return DecodeMessage(*plaintext, magic_);
}

asio::awaitable<void> Peer::readLoop(MessageChannel& channel, std::function<void()> onDone) {
  auto self = shared_from_this();  // the peer outlives its reader
  while (!quit_.load()) {
    // The deadline covers a whole message, so a silent peer is cut off just like one that stalls
    // midway.
    auto message = co_await WithDeadline(readMessage(), timeouts_.read);
    if (!message) {
      if (!quit_.load()) Logf("[peer {}] read error: {}", addr_, message.error().message());
      break;
    }
    // Waits while the server's queue is full, unless the peer is disconnected meanwhile (the
    // disconnect cancels the send). The message is a named local, not a temporary of the co_await
    // expression: GCC 12 gets the lifetime of such temporaries wrong in coroutines.
    PeerMessage received{self, std::move(*message)};
    std::tuple<boost::system::error_code> queued = co_await channel.async_send(
        boost::system::error_code{}, std::move(received),
        asio::bind_cancellation_slot(sendCancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (std::get<0>(queued) || quit_.load()) break;
  }
  Disconnect();
  if (onDone) onDone();
}

std::shared_ptr<const NetMessage> Peer::popOutbound() {
  std::lock_guard lock(mu_);
  if (outbound_.empty()) return nullptr;
  auto message = std::move(outbound_.front());
  outbound_.pop_front();
  roomCv_.notify_one();
  return message;
}

asio::awaitable<void> Peer::writeLoop() {
  auto self = shared_from_this();
  while (!quit_.load()) {
    // Rearmed before the queue is looked at: an earlier ring belongs to a message already queued,
    // which popOutbound then finds, and a later ring cancels the wait below.
    doorbell_.expires_at(kNever);
    auto message = popOutbound();
    if (!message) {
      co_await doorbell_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const Bytes frame = EncodeMessage(message->Command, message->Payload, magic_);
    // No co_await inside a conditional expression: GCC 12 destroys its result twice.
    auto write = [&]() -> asio::awaitable<Result<bool>> {
      Status written;
      if (v2_) {
        written = co_await v2_->WritePacket(conn_, frame);
      } else {
        written = co_await WriteAll(conn_, frame);
      }
      if (!written) co_return Fail(written.error());
      co_return true;
    };
    auto written = co_await WithDeadline(write(), timeouts_.write);
    if (!written) {
      if (!quit_.load()) Logf("[peer {}] write error: {}", addr_, written.error().message());
      Disconnect();
      break;
    }
  }
}

void Peer::ringDoorbell() {
  asio::post(conn_.get_executor(),
             [self = shared_from_this()] { self->doorbell_.expires_at(kAlready); });
}

// Reports nothing to the caller: a message that finds no room is logged and dropped. A command
// that waits for room blocks the calling thread for up to sendWait, and the writer that makes room
// runs on the I/O thread.
void Peer::Send(NetMessage message) {
  if (quit_.load()) return;
  auto shared = std::make_shared<const NetMessage>(std::move(message));
  {
    std::unique_lock lock(mu_);
    if (outbound_.size() >= timeouts_.queueCapacity) {
      if (!WaitsForRoom(shared->Command)) {
        lock.unlock();
        if (!quit_.load()) {
          Logf("[peer {}] send queue full, dropping {} message", addr_, shared->Command);
        }
        return;
      }
      const bool room = roomCv_.wait_for(lock, timeouts_.sendWait, [&] {
        return outbound_.size() < timeouts_.queueCapacity || quit_.load();
      });
      if (quit_.load()) return;
      if (!room) {
        lock.unlock();
        Logf("[peer {}] send queue blocked for {}, dropping {} message", addr_,
             util::FormatDuration(timeouts_.sendWait), shared->Command);
        return;
      }
    }
    outbound_.push_back(std::move(shared));
  }
  ringDoorbell();
}

void Peer::SendVersion(uint32_t version, uint64_t services, const std::string& userAgent,
                       int32_t startHeight) {
  VersionMsg msg;
  msg.Version = version;
  msg.Services = services;
  msg.Timestamp = util::UnixNow();
  msg.AddrRecv = addr_;
  msg.UserAgent = userAgent;
  msg.StartHeight = startHeight;
  Send(NetMessage{{}, std::string(kCmdVersion), msg.Encode()});
}

void Peer::SendPing(uint64_t nonce) {
  Bytes payload;
  AppendLE<uint64_t>(payload, nonce);
  Send(NetMessage{{}, std::string(kCmdPing), std::move(payload)});
}

void Peer::SendVerAck() { Send(NetMessage{{}, std::string(kCmdVerAck), {}}); }

void Peer::Disconnect() {
  std::call_once(quitOnce_, [this] {
    {
      // Set under mu_ so that a Send between testing its condition and falling asleep cannot miss
      // the notification below.
      std::lock_guard lock(mu_);
      quit_.store(true);
    }
    roomCv_.notify_all();
    // The socket and the timers belong to the I/O thread.
    asio::post(conn_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->conn_.shutdown(tcp::socket::shutdown_both, ignored);
      self->conn_.close(ignored);
      self->doorbell_.expires_at(kAlready);
      // Releases a reader waiting for room in a full channel, which closing the socket would not
      // do.
      self->sendCancel_.emit(asio::cancellation_type::all);
    });
  });
}

PeerVersion Peer::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

void Peer::SetVersion(PeerVersion version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

size_t Peer::QueuedMessages() const {
  std::lock_guard lock(mu_);
  return outbound_.size();
}

}  // namespace dvnt::network
