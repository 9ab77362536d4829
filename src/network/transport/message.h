// Frames of the peer-to-peer protocol: a 24-byte header carrying the network magic,
// a 12-byte command, the payload length and a checksum, then the payload. This header holds the
// record, the pure encoder and decoder over byte buffers, and the command names; reading a frame
// from a socket is network/message_io.h. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::network {

// The four magic bytes of a frame: ChainParams.Net, most significant byte first.
using Magic = std::array<uint8_t, 4>;

inline constexpr size_t kMessageHeaderSize = 24;
inline constexpr size_t kCommandSize = 12;
// The largest payload a frame may declare (32 MiB); exactly this many bytes is allowed.
inline constexpr uint32_t kMaxPayloadSize = 33554432;

// Every command of the protocol.
inline constexpr std::string_view kCmdVersion = "version";
inline constexpr std::string_view kCmdVerAck = "verack";
inline constexpr std::string_view kCmdPing = "ping";
inline constexpr std::string_view kCmdPong = "pong";
inline constexpr std::string_view kCmdInv = "inv";
inline constexpr std::string_view kCmdGetData = "getdata";
inline constexpr std::string_view kCmdBlock = "block";
inline constexpr std::string_view kCmdTx = "tx";
inline constexpr std::string_view kCmdGetBlocks = "getblocks";
inline constexpr std::string_view kCmdGetHeaders = "getheaders";
inline constexpr std::string_view kCmdHeaders = "headers";
// Compact block relay, used only between peers that both offered it (network/relay).
inline constexpr std::string_view kCmdSendCmpct = "sendcmpct";
inline constexpr std::string_view kCmdCmpctBlock = "cmpctblock";
inline constexpr std::string_view kCmdGetBlockTxn = "getblocktxn";
inline constexpr std::string_view kCmdBlockTxn = "blocktxn";
// Transactions announced by short id, between peers that both offered it (network/relay).
inline constexpr std::string_view kCmdSendInvShort = "sendinvshort";
inline constexpr std::string_view kCmdInvShort = "invshort";
inline constexpr std::string_view kCmdGetDataShort = "getdatashort";

// One framed message.
struct NetMessage {
  // The magic read from the frame; left zero on messages built for sending (the writer takes the
  // magic from the connection's network).
  std::array<uint8_t, 4> Magic{};
  std::string Command;  // at most 12 bytes on the wire
  Bytes Payload;

  bool operator==(const NetMessage&) const = default;
};

// A message to send: command and payload (the magic is the connection's).
inline NetMessage Message(std::string_view command, Bytes payload) {
  return NetMessage{{}, std::string(command), std::move(payload)};
}

// A frame header whose magic and length have been checked.
struct MessageHeader {
  std::string Command;
  uint32_t Length = 0;
  std::array<uint8_t, 4> Checksum{};
};

// Read failures of frames and packets, shared by the buffer and stream forms: ErrEOF ("EOF") when
// the input ended before the first byte of a read, ErrUnexpectedEOF ("unexpected EOF") when it
// ended part-way. Test with Is().
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;

// The first 4 bytes of SHA3-256 of payload.
std::array<uint8_t, 4> MessageChecksum(ByteView payload);

// The frame of one message: magic, command (cut to 12 bytes, padded with zero bytes), payload
// length, checksum, payload. Cannot fail; a payload over 4 GiB would have its length cut to 32
// bits, and the senders' limits keep payloads far below that.
Bytes EncodeMessage(std::string_view command, ByteView payload, const Magic& magic);

// The 24-byte frame header of EncodeMessage alone, written to out: for a writer that puts the
// payload after it in a buffer of its own.
void EncodeMessageHeader(std::string_view command, ByteView payload, const Magic& magic,
                         std::span<uint8_t, kMessageHeaderSize> out);

// Steps 2 to 4 of DecodeMessage on the 24 header bytes: "magic mismatch: expected %x, got %x";
// the command up to its first zero byte; "payload length %d exceeds maximum %d" above
// kMaxPayloadSize. Nothing is allocated for the payload.
Result<MessageHeader> ParseMessageHeader(std::span<const uint8_t, kMessageHeaderSize> header,
                                         const Magic& magic);

// Step 6: "message checksum mismatch" unless payload matches the header's checksum.
Status CheckPayload(const MessageHeader& header, ByteView payload);

// Decodes the frame at the front of frame (a packet's plaintext); bytes after it are ignored.
// Errors in the order checked: "read message header: %w" (fewer than 24 bytes; ErrEOF or
// ErrUnexpectedEOF), those of ParseMessageHeader, "read payload: %w" (fewer payload bytes than
// declared), "message checksum mismatch".
Result<NetMessage> DecodeMessage(ByteView frame, const Magic& magic);

}  // namespace dvnt::network
