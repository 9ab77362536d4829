// Reading one frame straight from an Asio stream, as a coroutine. The pure frame code
// is network/message.h. Heavy (Asio): include only where a coroutine reads frames.
#pragma once

#include <array>

#include "network/transport/message.h"
#include "network/transport/stream_io.h"

namespace dvnt::network {

// Reads exactly one frame from reader. Errors, in the order checked: "read message header: %w"
// (the stream's error; ErrEOF when it ended before the first byte), "magic mismatch: expected %x,
// got %x", "payload length %d exceeds maximum %d" (before any payload byte is read or any buffer
// for it is allocated), "read payload: %w", "message checksum mismatch".
template <AsyncByteStream S>
boost::asio::awaitable<Result<NetMessage>> DecodeMessage(S& reader, Magic magic) {
  std::array<uint8_t, kMessageHeaderSize> raw;
  Status read = co_await ReadFull(reader, raw);
  if (!read) co_return Fail(Error::Wrap("read message header", read.error()));
  auto header = ParseMessageHeader(raw, magic);
  if (!header) co_return Fail(header.error());
  NetMessage msg;
  read = co_await ReadGrowing(reader, msg.Payload, header->Length);
  if (!read) co_return Fail(Error::Wrap("read payload", read.error()));
  if (auto ok = CheckPayload(*header, msg.Payload); !ok) co_return Fail(ok.error());
  msg.Magic = magic;
  msg.Command = std::move(header->Command);
  co_return msg;
}

}  // namespace dvnt::network
