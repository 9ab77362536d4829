// The encrypted transport's stream side: the handshake and the packet reads and writes
// of Session over any Asio stream, as coroutines. The pure part and the contracts are in
// network/session.h. Heavy (Asio): include only where a coroutine uses a session.
#pragma once

#include <array>

#include "crypto/ellswift.h"
#include "network/transport/session.h"
#include "network/transport/stream_io.h"

namespace dvnt::network {
namespace detail {

template <AsyncByteStream S>
boost::asio::awaitable<Status> WritePacket(Session& session, S& writer, ByteView plaintext) {
  auto packet = session.SealPacket(plaintext);
  if (!packet) co_return Fail(packet.error());
  // One write for the whole packet; the bytes written tell which part a failure hit.
  size_t written = 0;
  Status ok = co_await WriteAll(writer, *packet, &written);
  if (!ok) {
    co_return Fail(Error::Wrap(
        written < kLengthFieldSize ? "v2transport: write length" : "v2transport: write ciphertext",
        ok.error()));
  }
  co_return Status{};
}

// protocolError (when given) is set when the packet itself was bad (its length or its
// authentication), as opposed to the stream failing.
template <AsyncByteStream S>
boost::asio::awaitable<Result<Bytes>> ReadPacket(Session& session, S& reader,
                                                 bool* protocolError = nullptr) {
  std::array<uint8_t, kLengthFieldSize> masked;
  Status ok = co_await ReadFull(reader, masked);
  if (!ok) co_return Fail(Error::Wrap("v2transport: read length", ok.error()));
  auto length = session.OpenLength(masked);
  if (!length) {
    if (protocolError) *protocolError = true;
    co_return Fail(length.error());
  }
  Bytes ciphertext;  // at most kMaxPacketCiphertext, checked above
  ok = co_await ReadGrowing(reader, ciphertext, *length);
  if (!ok) co_return Fail(Error::Wrap("v2transport: read ciphertext", ok.error()));
  auto plaintext = session.OpenPacket(std::move(ciphertext));
  if (!plaintext && protocolError) *protocolError = true;
  co_return plaintext;
}

}  // namespace detail

template <typename AsyncWriteStream>
auto Session::WritePacket(AsyncWriteStream& writer, ByteView plaintext) {
  return detail::WritePacket(*this, writer, plaintext);
}

template <typename AsyncReadStream>
auto Session::ReadPacket(AsyncReadStream& reader) {
  return detail::ReadPacket(*this, reader);
}

// Runs the encrypted handshake over stream (contract in network/session.h).
template <AsyncByteStream S>
boost::asio::awaitable<Result<Session>> performHandshake(S& stream, bool initiator) {
  auto key = HandshakeKey::Create();
  if (!key) co_return Fail(key.error());
  crypto::EllSwiftPubKey theirs;
  if (initiator) {
    Status sent = co_await WriteAll(stream, key->Encoding());
    if (!sent) co_return Fail(Error::Wrap("v2transport: send pubkey", sent.error()));
  }
  Status received = co_await ReadFull(stream, theirs);
  if (!received) co_return Fail(Error::Wrap("v2transport: recv pubkey", received.error()));
  if (!initiator) {
    Status sent = co_await WriteAll(stream, key->Encoding());
    if (!sent) co_return Fail(Error::Wrap("v2transport: send pubkey", sent.error()));
  }
  co_return key->Complete(theirs, initiator);
}

}  // namespace dvnt::network
