// Speed of the encrypted peer transport on one core: the peer's packet writer and reader (buffers
// kept per connection, queued packets gathered into one write, reads buffered) through an
// in-memory socket pair, system calls included; the same sealing and opening in reused buffers
// without a socket; the plain per-packet WritePacket + ReadPacket and SealPacket + OpenPacket,
// which allocate per packet; and bare OpenSSL ChaCha20-Poly1305 as the ceiling. Then full
// handshakes per second between two in-memory ends, beside their two costly parts.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <cstdlib>

#include "crypto/ellswift.h"
#include "network/transport/packet_stream.h"
#include "network/transport/session.h"
#include "network/transport/session_io.h"

namespace {

namespace asio = boost::asio;
using dvnt::Bytes;
using dvnt::network::Session;
using Socket = asio::local::stream_protocol::socket;

constexpr int64_t kSmall = 100;
constexpr int64_t kLarge = 1 << 20;

// Packets per timed iteration: enough small ones that starting the coroutines does not dominate.
int64_t BatchFor(int64_t size) { return size <= 1024 ? 256 : 1; }

std::pair<Session, Session> SessionPair() {
  dvnt::Hash secret;
  secret.fill(0x5A);
  auto a = dvnt::network::deriveSession(secret, true);
  auto b = dvnt::network::deriveSession(secret, false);
  if (!a || !b) std::abort();
  return {std::move(*a), std::move(*b)};
}

void SetThroughput(benchmark::State& state, int64_t packets_per_iteration) {
  const int64_t packets = state.iterations() * packets_per_iteration;
  state.SetBytesProcessed(packets * state.range(0));
  state.counters["packets"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

asio::awaitable<void> WriteMany(Session& s, Socket& socket, const Bytes& text, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (!co_await s.WritePacket(socket, text)) std::abort();
  }
}

asio::awaitable<void> ReadMany(Session& s, Socket& socket, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    auto packet = co_await s.ReadPacket(socket);
    if (!packet) std::abort();
    benchmark::DoNotOptimize(packet->data());
  }
}

// A writer and a reader coroutine on one io_context and one thread, as a peer's two tasks.
void BM_WriteReadPacket(benchmark::State& state) {
  const Bytes text(static_cast<size_t>(state.range(0)), 0x42);
  const int64_t batch = BatchFor(state.range(0));
  auto [sender, receiver] = SessionPair();
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  for (auto _ : state) {
    asio::co_spawn(io, WriteMany(sender, a, text, batch), asio::detached);
    asio::co_spawn(io, ReadMany(receiver, b, batch), asio::detached);
    io.restart();
    io.run();
  }
  SetThroughput(state, batch);
}
BENCHMARK(BM_WriteReadPacket)->ArgName("bytes")->Arg(kSmall)->Arg(kLarge);

// What a peer's writer does with its queue: seal the waiting packets into its buffer, up to 64 KiB,
// and write them at once.
asio::awaitable<void> WriteGathered(Session& s, Socket& socket, const Bytes& text, int64_t n) {
  dvnt::network::PacketWriter writer;
  for (int64_t i = 0; i < n;) {
    while (i < n && writer.size() < (64 << 10)) {
      if (!writer.Append(s, text)) std::abort();
      ++i;
    }
    if (!co_await writer.Flush(socket)) std::abort();
  }
}

asio::awaitable<void> ReadBuffered(Session& s, Socket& socket, dvnt::network::PacketReader& reader,
                                   int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    auto packet = co_await reader.Next(s, socket);
    if (!packet) std::abort();
    benchmark::DoNotOptimize(packet->data());
  }
}

// The peer's path: PacketWriter and PacketReader, a writer and a reader coroutine on one thread.
void BM_PacketStream(benchmark::State& state) {
  const Bytes text(static_cast<size_t>(state.range(0)), 0x42);
  const int64_t batch = BatchFor(state.range(0));
  auto [sender, receiver] = SessionPair();
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  dvnt::network::PacketReader reader;
  for (auto _ : state) {
    asio::co_spawn(io, WriteGathered(sender, a, text, batch), asio::detached);
    asio::co_spawn(io, ReadBuffered(receiver, b, reader, batch), asio::detached);
    io.restart();
    io.run();
  }
  SetThroughput(state, batch);
}
BENCHMARK(BM_PacketStream)->ArgName("bytes")->Arg(kSmall)->Arg(kLarge);

// Sealing and opening in place in a buffer kept across packets, as the writer and reader do:
// the plaintext copied in, SealPacketInPlace, OpenLength, OpenPacketInPlace.
void BM_SealOpenInPlace(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes text(size, 0x42);
  Bytes packet(3 + size + 16);
  auto [sender, receiver] = SessionPair();
  for (auto _ : state) {
    std::copy(text.begin(), text.end(), packet.begin() + 3);
    if (!sender.SealPacketInPlace(packet)) std::abort();
    std::array<uint8_t, 3> length;
    std::copy_n(packet.begin(), 3, length.begin());
    if (!receiver.OpenLength(length)) std::abort();
    if (!receiver.OpenPacketInPlace(std::span<uint8_t>(packet).subspan(3))) std::abort();
    benchmark::DoNotOptimize(packet.data());
  }
  SetThroughput(state, 1);
}
BENCHMARK(BM_SealOpenInPlace)->ArgName("bytes")->Arg(kSmall)->Arg(kLarge);

// The same packets without a socket: SealPacket, OpenLength, OpenPacket.
void BM_SealOpenPacket(benchmark::State& state) {
  const Bytes text(static_cast<size_t>(state.range(0)), 0x42);
  auto [sender, receiver] = SessionPair();
  for (auto _ : state) {
    auto packet = sender.SealPacket(text);
    if (!packet) std::abort();
    std::array<uint8_t, 3> length;
    std::copy_n(packet->begin(), 3, length.begin());
    if (!receiver.OpenLength(length)) std::abort();
    auto plain = receiver.OpenPacket(Bytes(packet->begin() + 3, packet->end()));
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain->data());
  }
  SetThroughput(state, 1);
}
BENCHMARK(BM_SealOpenPacket)->ArgName("bytes")->Arg(kSmall)->Arg(kLarge);

// Bare OpenSSL: one keyed context per direction, a new nonce per packet, buffers reused; no length
// mask, no allocation.
void BM_BareChaCha20Poly1305(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes text(size, 0x42);
  Bytes sealed(size + 16), opened(size);
  std::array<uint8_t, 32> key;
  key.fill(7);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    std::abort();
  }
  uint64_t counter = 0;
  for (auto _ : state) {
    std::array<uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    ++counter;
    int len = 0;
    if (EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(enc, sealed.data(), &len, text.data(), static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(enc, sealed.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + size) != 1 ||
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size) != 1 ||
        EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(size)) != 1 ||
        EVP_DecryptFinal_ex(dec, opened.data() + len, &len) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  SetThroughput(state, 1);
}
BENCHMARK(BM_BareChaCha20Poly1305)->ArgName("bytes")->Arg(kSmall)->Arg(kLarge);

// Both ends of a handshake over a fresh in-memory socket pair: two key creations, two ECDHs, two
// key schedules.
void BM_Handshake(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    bool ok_a = false, ok_b = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          ok_a = (co_await dvnt::network::performHandshake(a, true)).has_value();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          ok_b = (co_await dvnt::network::performHandshake(b, false)).has_value();
        },
        asio::detached);
    io.run();
    if (!ok_a || !ok_b) std::abort();
  }
  state.counters["handshakes"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

// A fresh key and its encoding: the GMP inverse map, tried until a random u and case succeed.
void BM_EllSwiftCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto key = dvnt::crypto::EllSwiftCreate();
    if (!key) std::abort();
    benchmark::DoNotOptimize(key->PubKey.data());
  }
}
BENCHMARK(BM_EllSwiftCreate)->Unit(benchmark::kMicrosecond);

// Decoding the peer's encoding, the constant-time multiplication and the tagged hash.
void BM_EllSwiftXOnlyECDH(benchmark::State& state) {
  auto ours = dvnt::crypto::EllSwiftCreate();
  auto theirs = dvnt::crypto::EllSwiftCreate();
  if (!ours || !theirs) std::abort();
  for (auto _ : state) {
    auto secret =
        dvnt::crypto::EllSwiftXOnlyECDH(ours->PrivKey, ours->PubKey, theirs->PubKey, true);
    if (!secret) std::abort();
    benchmark::DoNotOptimize(secret->data());
  }
}
BENCHMARK(BM_EllSwiftXOnlyECDH)->Unit(benchmark::kMicrosecond);

}  // namespace
