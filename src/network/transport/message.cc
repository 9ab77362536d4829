/*
 * Builds frames from a command and payload, and takes them apart again, keeping no state between
 * calls. Decoding goes from cheap checks to dear ones: magic, declared length, presence of the
 * payload bytes, and the checksum last, since it hashes the whole payload. The header and checksum
 * steps are functions of their own so that the stream form can run them around its own reads.
 */
#include "network/transport/message.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "util/hex.h"

namespace dvnt::network {

const Error ErrEOF("EOF");
const Error ErrUnexpectedEOF("unexpected EOF");

std::array<uint8_t, 4> MessageChecksum(ByteView payload) {
  const Hash digest = crypto::SHA3256(payload);
  return ToArray<4>(digest.data());
}

void EncodeMessageHeader(std::string_view command, ByteView payload, const Magic& magic,
                         std::span<uint8_t, kMessageHeaderSize> out) {
  // Clears what out held before; without this a command shorter than 12 bytes would leave old
  // bytes in its padding.
  std::fill(out.begin(), out.end(), 0);
  std::memcpy(&out[0], magic.data(), magic.size());
  std::memcpy(&out[4], command.data(), std::min(command.size(), kCommandSize));  // rest stays 0
  const auto length = static_cast<uint32_t>(payload.size());
  // Little-endian: a length of 258 (0x0102) is written as 02 01 00 00.
  for (size_t i = 0; i < 4; ++i) out[16 + i] = static_cast<uint8_t>(length >> (8 * i));
  const auto checksum = MessageChecksum(payload);
  std::memcpy(&out[20], checksum.data(), checksum.size());
}

Bytes EncodeMessage(std::string_view command, ByteView payload, const Magic& magic) {
  Bytes out(kMessageHeaderSize);
  out.reserve(kMessageHeaderSize + payload.size());
  EncodeMessageHeader(command, payload, magic, std::span<uint8_t, kMessageHeaderSize>(out));
  Append(out, payload);
  return out;
}

Result<MessageHeader> ParseMessageHeader(std::span<const uint8_t, kMessageHeaderSize> header,
                                         const Magic& magic) {
  if (!std::equal(magic.begin(), magic.end(), header.begin())) {
    return Failf("magic mismatch: expected {}, got {}", util::ToHex(magic),
                 util::ToHex(header.first(4)));
  }
  MessageHeader out;
  const uint8_t* command = &header[4];
  // A command filling all 12 bytes has no zero, so find returns the end and the length is 12;
  // bytes after a first zero are ignored.
  const size_t command_len = std::find(command, command + kCommandSize, 0) - command;
  out.Command.assign(reinterpret_cast<const char*>(command), command_len);
  out.Length = ReadLE<uint32_t>(&header[16]);
  if (out.Length > kMaxPayloadSize) {
    return Failf("payload length {} exceeds maximum {}", out.Length, kMaxPayloadSize);
  }
  out.Checksum = ToArray<4>(&header[20]);
  return out;
}

// Compares the hash only, so the caller must pass exactly header.Length bytes.
Status CheckPayload(const MessageHeader& header, ByteView payload) {
  if (MessageChecksum(payload) != header.Checksum) return Failf("message checksum mismatch");
  return {};
}

Result<NetMessage> DecodeMessage(ByteView frame, const Magic& magic) {
  if (frame.size() < kMessageHeaderSize) {
    return Fail(Error::Wrap("read message header", frame.empty() ? ErrEOF : ErrUnexpectedEOF));
  }
  auto header = ParseMessageHeader(frame.first<kMessageHeaderSize>(), magic);
  if (!header) return Fail(header.error());
  const ByteView rest = frame.subspan(kMessageHeaderSize);
  if (rest.size() < header->Length) {
    // With 10 bytes declared, none present gives ErrEOF and 9 give ErrUnexpectedEOF; a declared
    // length of 0 passes with none.
    return Fail(Error::Wrap("read payload", rest.empty() ? ErrEOF : ErrUnexpectedEOF));
  }
  const ByteView payload = rest.first(header->Length);
  if (auto ok = CheckPayload(*header, payload); !ok) return Fail(ok.error());
  NetMessage msg;
  msg.Magic = magic;
  msg.Command = std::move(header->Command);
  // Copied, so the message does not depend on frame's bytes afterwards.
  msg.Payload.assign(payload.begin(), payload.end());
  return msg;
}

}  // namespace dvnt::network
