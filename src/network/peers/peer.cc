/*
 * Runs one connection as two coroutines on the socket's executor: a reader that hands decoded
 * messages to the inbox, and a writer that empties the outbound queue. Other threads reach that
 * queue under mu_, and the socket and timers by posting to the executor. Two timers act as wake-up
 * signals, parked at kNever and fired by moving them to kAlready. EnableV2 has to finish before
 * Start, since both loops pick their framing by v2_. Disconnect makes both loops end. The
 * remaining methods keep per-peer records: heights, ping times and items the peer already knows.
 */
#include "network/peers/peer.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "network/transport/message_io.h"
#include "network/transport/payloads.h"
#include "network/transport/session_io.h"
#include "primitives/keyed_hash.h"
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

// Set per thread by NeverWaitOnThisThread; Send then drops a message instead of blocking that
// thread on a full queue.
thread_local bool tNeverWait = false;

// The most bytes of packets the writer gathers for one write.
constexpr size_t kCoalesceBytes = size_t{64} << 10;

// The commands whose loss would stall a handshake or a sync: they wait for room in the queue.
bool WaitsForRoom(std::string_view command) {
  return command == kCmdVersion || command == kCmdVerAck || command == kCmdGetData ||
         command == kCmdHeaders || command == kCmdGetBlocks;
}

// Runs op, or fails with ErrTimeout once d has passed (the operation is then cancelled).
template <typename T>
asio::awaitable<Result<T>> WithDeadline(asio::awaitable<Result<T>> op,
                                        std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The || operator cancels the loser and waits for it to end, so op cannot outlive this frame.
  // as_tuple turns the timer's cancellation into a value instead of an exception.
  auto done = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 0) co_return std::move(std::get<0>(done));
  co_return Fail(ErrTimeout);
}

}  // namespace

Magic MagicOf(const chain::ChainParams& params) {
  // Most significant byte first: a Net of 0x01020304 gives {1, 2, 3, 4}.
  return {static_cast<uint8_t>(params.Net >> 24), static_cast<uint8_t>(params.Net >> 16),
          static_cast<uint8_t>(params.Net >> 8), static_cast<uint8_t>(params.Net)};
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

std::string RemoteText(const tcp::socket& conn) {
  boost::system::error_code ec;
  // The error_code overload keeps a connection that has already dropped from throwing inside the
  // constructor.
  auto endpoint = conn.remote_endpoint(ec);
  return ec ? std::string("unknown") : EndpointText(endpoint);
}

}  // namespace

// addr_ is read from conn_, so conn_ must be declared before it in the class. The text is taken
// once and stays usable after the socket closes.
Peer::Peer(tcp::socket conn, const chain::ChainParams& params, bool inbound, PeerTimeouts timeouts)
    : conn_(std::move(conn)),
      addr_(RemoteText(conn_)),
      inbound_(inbound),
      magic_(MagicOf(params)),
      timeouts_(timeouts),
      doorbell_(conn_.get_executor(), kNever),
      readerWake_(conn_.get_executor(), kNever),
      connectedAt_(std::chrono::steady_clock::now()) {}

Peer::~Peer() = default;

std::shared_ptr<Peer> Peer::NewPeer(tcp::socket conn, const chain::ChainParams& params,
                                    bool inbound, PeerTimeouts timeouts) {
  // The loops and posted handlers call shared_from_this, which needs a shared_ptr to own the peer
  // already.
  return std::shared_ptr<Peer>(new Peer(std::move(conn), params, inbound, timeouts));
}

asio::awaitable<Status> Peer::EnableV2(bool initiator) {
  if (v2_) co_return Fail(Error("v2 already enabled"));
  auto session = co_await WithDeadline(performHandshake(conn_, initiator), timeouts_.handshake);
  if (!session) co_return Fail(Error::Wrap("v2 handshake", session.error()));
  v2_.emplace(std::move(*session));
  co_return Status{};
}

void Peer::Start(Inbox& inbox, std::function<void()> onRoom, std::function<void()> onDone) {
  auto self = shared_from_this();
  // Set before the writer is spawned, as popOutbound reads it without a lock.
  onRoom_ = std::move(onRoom);
  // The coroutine body, with its own self, starts only when the executor runs it; the handler's
  // copy keeps the peer alive until then. The handler also discards an exception that escapes the
  // loop. inbox is held by reference and must outlive the reader.
  asio::co_spawn(conn_.get_executor(), readLoop(inbox, std::move(onDone)),
                 [self](std::exception_ptr) {});
  asio::co_spawn(conn_.get_executor(), writeLoop(), [self](std::exception_ptr) {});
}

asio::awaitable<Result<NetMessage>> Peer::readMessage() {
  Result<NetMessage> message;
  if (!v2_) {
    message = co_await DecodeMessage(conn_, magic_);
  } else {
    bool bad_packet = false;
    auto plaintext = co_await packetReader_.Next(*v2_, conn_, &bad_packet);
    if (!plaintext) {
      // A plain read failure, such as a closed connection, leaves brokeProtocol_ alone; only a bad
      // packet counts against the peer.
      if (bad_packet) brokeProtocol_.store(true);
      co_return Fail(plaintext.error());
    }
    message = DecodeMessage(*plaintext, magic_);
    if (!message) brokeProtocol_.store(true);  // an authentic packet that holds no valid frame
  }
  if (message && timeouts_.traffic != nullptr) {
    // The same header plus payload size is counted with and without v2, so encryption overhead is
    // not included.
    timeouts_.traffic->Count(Direction::kIn, message->Command,
                             kMessageHeaderSize + message->Payload.size());
  }
  co_return message;
}

asio::awaitable<void> Peer::readLoop(Inbox& inbox, std::function<void()> onDone) {
  auto self = shared_from_this();  // the peer outlives its reader
  while (!quit_.load()) {
    // The deadline spans the wait for a message as well as its transfer, so a peer that stays
    // silent for timeouts_.read is disconnected.
    auto message = co_await WithDeadline(readMessage(), timeouts_.read);
    if (!message) {
      // After a local Disconnect the failed read is expected, so it is not logged.
      if (!quit_.load()) {
        logs.Logf("read error", "[peer {}] read error: {}", addr_, message.error().message());
      }
      break;
    }
    // While the inbox is full nothing more is read: the peer's own TCP window then holds it back.
    // The wake-up is armed before each try, so one that comes between the try and the wait is
    // not lost.
    while (!quit_.load()) {
      readerWake_.expires_at(kNever);
      if (inbox.Push(self, *message)) break;
      co_await readerWake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Reached however the loop ends. Disconnect acts once, so it does no harm if the writer or
  // another thread came first.
  Disconnect();
  if (onDone) onDone();
}

void Peer::WakeReader() {
  // Asio timers are not thread-safe, so the change is posted to the executor the reader runs on.
  asio::post(conn_.get_executor(),
             [self = shared_from_this()] { self->readerWake_.expires_at(kAlready); });
}

std::shared_ptr<const NetMessage> Peer::popOutbound() {
  std::shared_ptr<const NetMessage> message;
  bool drained = false;
  {
    std::lock_guard lock(mu_);
    if (outbound_.empty()) return nullptr;
    message = std::move(outbound_.front());
    outbound_.pop_front();
    // Comparing before and after makes onRoom_ fire only on the pop that crosses from backlogged
    // to not backlogged, rather than on each pop below the mark.
    const bool before = backloggedLocked();
    outboundBytes_ -= MessageBytes(*message);
    drained = before && !backloggedLocked();
    roomCv_.notify_one();
  }
  // Called with mu_ released, so the callback may use methods that lock it, such as
  // SendBacklogged.
  if (drained && onRoom_) onRoom_();
  return message;
}

asio::awaitable<void> Peer::writeLoop() {
  auto self = shared_from_this();
  while (!quit_.load()) {
    // Parked before the pop: a ring that follows an empty pop still ends the wait below, while
    // parking after the pop could wipe out that ring and leave a message sitting in the queue.
    doorbell_.expires_at(kNever);
    auto message = popOutbound();
    if (!message) {
      co_await doorbell_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Keeps the batch alive through the write and lists what to count once it succeeds.
    std::vector<std::shared_ptr<const NetMessage>> sent{message};
    // No co_await inside a conditional expression: GCC 12 destroys its result twice.
    auto write = [&]() -> asio::awaitable<Result<bool>> {
      Status written;
      if (v2_) {
        // Whatever else is waiting goes out in the same write, up to a bound, so that a burst of
        // small messages costs one system call.
        written = packetWriter_.AppendFrame(*v2_, message->Command, message->Payload, magic_);
        // The bound is checked before each frame, so a write may pass it by one frame: with 60 KiB
        // gathered, a 30 KiB message is still added.
        while (written && packetWriter_.size() < kCoalesceBytes) {
          auto more = popOutbound();
          if (!more) break;
          written = packetWriter_.AppendFrame(*v2_, more->Command, more->Payload, magic_);
          sent.push_back(std::move(more));
        }
        if (written) written = co_await packetWriter_.Flush(conn_);
      } else {
        written =
            co_await WriteAll(conn_, EncodeMessage(message->Command, message->Payload, magic_));
      }
      if (!written) co_return Fail(written.error());
      co_return true;
    };
    // One deadline covers the whole batch. A failure or timeout may leave a frame half sent, after
    // which the stream cannot be resumed, so the connection ends.
    auto written = co_await WithDeadline(write(), timeouts_.write);
    if (!written) {
      if (!quit_.load()) {
        logs.Logf("write error", "[peer {}] write error: {}", addr_, written.error().message());
      }
      Disconnect();
      break;
    }
    if (timeouts_.traffic != nullptr) {
      for (const auto& m : sent) {
        timeouts_.traffic->Count(Direction::kOut, m->Command,
                                 kMessageHeaderSize + m->Payload.size());
      }
    }
  }
}

void Peer::ringDoorbell() {
  asio::post(conn_.get_executor(),
             [self = shared_from_this()] { self->doorbell_.expires_at(kAlready); });
}

void Peer::Send(NetMessage message) {
  if (quit_.load()) return;
  auto shared = std::make_shared<const NetMessage>(std::move(message));
  // The message is const from here on, so popOutbound later subtracts the same figure that is
  // added below.
  const size_t bytes = MessageBytes(*shared);
  {
    std::unique_lock lock(mu_);
    if (outbound_.size() >= timeouts_.queueCapacity) {
      // Other commands are dropped at once when the queue is full, and so are these on a thread
      // that must not wait.
      if (!WaitsForRoom(shared->Command) || tNeverWait) {
        lock.unlock();
        if (!quit_.load()) {
          logs.Logf("send queue full", "[peer {}] send queue full, dropping {} message", addr_,
                    shared->Command);
        }
        return;
      }
      // The wait releases mu_, which lets the writer pop and signal. quit_ is in the condition so
      // that Disconnect frees a blocked sender before sendWait is over.
      const bool room = roomCv_.wait_for(lock, timeouts_.sendWait, [&] {
        return outbound_.size() < timeouts_.queueCapacity || quit_.load();
      });
      if (quit_.load()) return;
      if (!room) {
        lock.unlock();
        logs.Logf("send queue blocked", "[peer {}] send queue blocked for {}, dropping {} message",
                  addr_, util::FormatDuration(timeouts_.sendWait), shared->Command);
        return;
      }
    }
    if (outboundBytes_ + bytes > timeouts_.queueBytes) {
      // Disconnect locks mu_ itself, so holding it here would deadlock. Passing the byte bound
      // ends the connection for any command, unlike a full message count, which only loses the
      // message.
      lock.unlock();
      if (!quit_.load()) {
        Logf("[peer {}] send queue would pass {} bytes, disconnecting", addr_,
             timeouts_.queueBytes);
      }
      Disconnect();
      return;
    }
    outboundBytes_ += bytes;
    outbound_.push_back(std::move(shared));
  }
  // Rung after the push, so the woken writer finds the message.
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
  // Recorded before sending, so that even a very quick pong finds its nonce.
  NotePingSent(nonce);
  Bytes payload;
  AppendLE<uint64_t>(payload, nonce);
  Send(NetMessage{{}, std::string(kCmdPing), std::move(payload)});
}

void Peer::NeverWaitOnThisThread() { tNeverWait = true; }

void Peer::SendVerAck() { Send(NetMessage{{}, std::string(kCmdVerAck), {}}); }

void Peer::Disconnect() {
  std::call_once(quitOnce_, [this] {
    {
      // quit_ is set under mu_ so that a sender cannot test its wait condition, miss the change
      // and then sleep through the notification.
      std::lock_guard lock(mu_);
      quit_.store(true);
    }
    roomCv_.notify_all();
    // The socket and the timers belong to the I/O thread.
    asio::post(conn_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->conn_.shutdown(tcp::socket::shutdown_both, ignored);
      self->conn_.close(ignored);
      // Both loops may be parked on these timers rather than on the socket, so closing the socket
      // alone would not wake them.
      self->doorbell_.expires_at(kAlready);
      self->readerWake_.expires_at(kAlready);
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

// The caller holds mu_. Either measure is enough: with a queueCapacity of 100, 50 queued messages
// count as a backlog however small they are.
bool Peer::backloggedLocked() const {
  return outboundBytes_ >= timeouts_.sendLowWater ||
         outbound_.size() >= timeouts_.queueCapacity / 2;
}

bool Peer::SendBacklogged() const {
  std::lock_guard lock(mu_);
  return backloggedLocked();
}

size_t Peer::QueuedBytes() const {
  std::lock_guard lock(mu_);
  return outboundBytes_;
}

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::chrono::steady_clock::time_point> FromNanos(int64_t ns) {
  // Zero stands for "has not happened yet" in the stored times.
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> Peer::LastBlockAt() const {
  return FromNanos(lastBlockAt_.load());
}
std::optional<std::chrono::steady_clock::time_point> Peer::LastTxAt() const {
  return FromNanos(lastTxAt_.load());
}
std::optional<std::chrono::microseconds> Peer::MinPingTime() const {
  const int64_t us = minPingUs_.load();
  // A negative value means no ping has been answered; zero is a valid result for one under a
  // microsecond.
  if (us < 0) return std::nullopt;
  return std::chrono::microseconds(us);
}
int32_t Peer::SyncHeight() const {
  const int32_t claimed = StartHeight();
  const uint64_t shown = shownHeight_.load();
  // The claim stands until claimUntil_, and after that only what the peer has shown counts: a peer
  // claiming 1000 that has shown 400 gives 1000 before the deadline and 400 after it. Testing
  // claimed <= 0 first keeps a negative value out of the unsigned cast.
  if (claimed <= 0 || shown >= static_cast<uint64_t>(claimed) ||
      SteadyNanos() < claimUntil_.load()) {
    return claimed;
  }
  return static_cast<int32_t>(shown);  // below claimed, so within range
}

void Peer::TrustClaimUntil(std::chrono::steady_clock::time_point until) {
  claimUntil_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
}

void Peer::NoteShown(uint64_t height) {
  uint64_t seen = shownHeight_.load();
  // A lock-free maximum: a failed exchange reloads seen, and the loop stops once another thread
  // has stored an equal or greater height.
  while (height > seen && !shownHeight_.compare_exchange_weak(seen, height)) {
  }
}

void Peer::NoteBlock() { lastBlockAt_.store(SteadyNanos()); }
void Peer::NoteTx() { lastTxAt_.store(SteadyNanos()); }

void Peer::NotePingSent(uint64_t nonce) {
  pingSentAt_.store(SteadyNanos());
  pingNonce_.store(nonce);
}

void Peer::NotePong(uint64_t nonce) {
  const int64_t sent = pingSentAt_.load();
  // Clearing the send time below means a ping is measured once; a repeated pong, or one with
  // another nonce, is ignored.
  if (sent == 0 || nonce != pingNonce_.load()) return;
  pingSentAt_.store(0);
  // Nanoseconds to whole microseconds: 2,500,000 becomes 2500.
  const int64_t us = (SteadyNanos() - sent) / 1000;
  int64_t best = minPingUs_.load();
  while ((best < 0 || us < best) && !minPingUs_.compare_exchange_weak(best, us)) {
  }
}

namespace {
// At the busiest, a few seconds of payments: enough to cover the time from a peer's announcement
// to ours.
constexpr size_t kKnownTxs = 4096;

void NoteBounded(std::unordered_set<uint64_t>& set, std::deque<uint64_t>& order, uint64_t key) {
  // A key seen again keeps its old place, so eviction follows first sight, not last use. The set
  // and the deque must hold the same keys; the 4097th new key pushes out the oldest from both.
  if (!set.insert(key).second) return;
  order.push_back(key);
  if (order.size() > kKnownTxs) {
    set.erase(order.front());
    order.pop_front();
  }
}
}  // namespace

bool Peer::KnowsTx(const Hash& txid) const {
  // Only a 64-bit hash is kept, so two txids with the same hash count as one. These known-item
  // methods take no lock, so their callers must not overlap.
  return knownTxs_.contains(primitives::TxIDHasher{}(txid));
}

void Peer::NoteKnownTx(const Hash& txid) {
  NoteBounded(knownTxs_, knownTxOrder_, primitives::TxIDHasher{}(txid));
}

bool Peer::KnowsShortTx(uint64_t id) const { return knownShortTxs_.contains(id); }

void Peer::NoteKnownShortTx(uint64_t id) { NoteBounded(knownShortTxs_, knownShortTxOrder_, id); }

bool Peer::KnowsBlock(const Hash& hash) const {
  return std::find(knownBlocks.begin(), knownBlocks.end(), hash) != knownBlocks.end();
}

void Peer::NoteKnownBlock(const Hash& hash) {
  // A handful of blocks can be in flight at once; older ones are long settled.
  constexpr size_t kKnownBlocks = 16;
  // Without repeats in the deque, the 17th distinct hash pushes out exactly the oldest one, and a
  // linear search over 16 stays cheap.
  if (KnowsBlock(hash)) return;
  if (knownBlocks.size() >= kKnownBlocks) knownBlocks.pop_front();
  knownBlocks.push_back(hash);
}

}  // namespace dvnt::network
