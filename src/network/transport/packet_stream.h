// The encrypted transport over a stream with buffers that live as long as the connection: a
// PacketReader reads ahead into a buffer of its own, so that several small packets cost one
// system call, and opens each packet in place; a PacketWriter seals queued frames one after
// another into one buffer and writes them with one call. Neither allocates per packet once its
// buffers have grown to the connection's traffic. The bytes on the wire are exactly those of
// Session::WritePacket and ReadPacket (network/session_io.h).
//
// Each object is one direction of one connection, used by one task at a time. Heavy (Asio).
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "network/transport/message.h"
#include "network/transport/session.h"
#include "network/transport/stream_io.h"

namespace dvnt::network {

class PacketReader {
 public:
  // Bytes read ahead at most; larger packets go to a buffer of their own.
  static constexpr size_t kReadAhead = size_t{64} << 10;
  // A large-packet buffer above this is given back after use rather than kept.
  static constexpr size_t kRetained = size_t{2} << 20;

  // The plaintext of the next packet of session on stream, valid until the next call. Errors as
  // Session::ReadPacket's: "v2transport: read length: %w", the length errors (before any byte of
  // the body is waited for), "v2transport: read ciphertext: %w", "v2transport: authentication
  // failed: %w". protocolError (when given) is set when the packet itself was bad. A declared
  // length reserves nothing that has not arrived, beyond buffers this reader already holds.
  template <AsyncByteStream S>
  boost::asio::awaitable<Result<ByteView>> Next(Session& session, S& stream,
                                                bool* protocolError = nullptr) {
    if (big_.capacity() > kRetained) Bytes().swap(big_);
    if (buf_.empty()) buf_.resize(kReadAhead);
    Status ok = co_await fill(stream, kLengthFieldSize);
    if (!ok) co_return Fail(Error::Wrap("v2transport: read length", ok.error()));
    std::array<uint8_t, kLengthFieldSize> masked;
    std::memcpy(masked.data(), buf_.data() + start_, kLengthFieldSize);
    start_ += kLengthFieldSize;
    auto length = session.OpenLength(masked);
    if (!length) {
      if (protocolError) *protocolError = true;
      co_return Fail(length.error());
    }
    std::span<uint8_t> ciphertext;
    if (*length <= buf_.size()) {
      ok = co_await fill(stream, *length);
      if (!ok) co_return Fail(Error::Wrap("v2transport: read ciphertext", ok.error()));
      ciphertext = std::span<uint8_t>(buf_.data() + start_, *length);
      start_ += *length;
    } else {
      ok = co_await readBig(stream, *length);
      if (!ok) co_return Fail(Error::Wrap("v2transport: read ciphertext", ok.error()));
      ciphertext = std::span<uint8_t>(big_.data(), *length);
    }
    if (auto opened = session.OpenPacketInPlace(ciphertext); !opened) {
      if (protocolError) *protocolError = true;
      co_return Fail(opened.error());
    }
    co_return ByteView(ciphertext.first(ciphertext.size() - kTagSize));
  }

  // Memory held beyond the fixed read-ahead: the large-packet buffer.
  size_t ExtraBytes() const { return big_.capacity(); }

 private:
  size_t available() const { return end_ - start_; }

  // Until at least need (at most kReadAhead) bytes are buffered. The error counts only the bytes
  // of the item being read, so a stream that ends between packets gives ErrEOF.
  template <AsyncByteStream S>
  boost::asio::awaitable<Status> fill(S& stream, size_t need) {
    if (available() >= need) co_return Status{};
    if (buf_.size() - start_ < need) {
      std::memmove(buf_.data(), buf_.data() + start_, available());
      end_ -= start_;
      start_ = 0;
    }
    while (available() < need) {
      auto [ec, n] = co_await stream.async_read_some(
          boost::asio::buffer(buf_.data() + end_, buf_.size() - end_),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      end_ += n;
      if (ec) co_return Fail(StreamError(ec, available()));
    }
    co_return Status{};
  }

  // A packet larger than the read-ahead buffer: what is buffered of it, then the rest straight
  // into big_, which grows only as the bytes arrive unless it is already large enough.
  template <AsyncByteStream S>
  boost::asio::awaitable<Status> readBig(S& stream, size_t length) {
    const size_t head = std::min(available(), length);
    big_.resize(big_.capacity() >= length ? length : std::max(head, kReadAhead));
    std::memcpy(big_.data(), buf_.data() + start_, head);
    start_ += head;
    size_t filled = head;
    while (filled < length) {
      if (filled == big_.size()) big_.resize(std::min(length, 2 * filled));
      auto [ec, n] = co_await stream.async_read_some(
          boost::asio::buffer(big_.data() + filled, big_.size() - filled),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      filled += n;
      if (ec) co_return Fail(StreamError(ec, filled));
    }
    co_return Status{};
  }

  Bytes buf_;  // read-ahead; [start_, end_) not consumed yet
  size_t start_ = 0;
  size_t end_ = 0;
  Bytes big_;
};

class PacketWriter {
 public:
  // The buffer is given back after a flush when it grew past this.
  static constexpr size_t kRetained = size_t{2} << 20;

  // Seals one packet holding the frame of command and payload (network/message.h) after the
  // packets already waiting. "v2transport: payload %d exceeds max %d" for a frame larger than a
  // packet; nothing is added then.
  Status AppendFrame(Session& session, std::string_view command, ByteView payload,
                     const Magic& magic) {
    const size_t at = buf_.size();
    const size_t plaintext = kMessageHeaderSize + payload.size();
    if (plaintext > kMaxPacketPlaintext) {
      return Failf("v2transport: payload {} exceeds max {}", plaintext, kMaxPacketPlaintext);
    }
    buf_.resize(at + kLengthFieldSize + plaintext + kTagSize);
    uint8_t* frame = buf_.data() + at + kLengthFieldSize;
    EncodeMessageHeader(command, payload, magic,
                        std::span<uint8_t, kMessageHeaderSize>(frame, kMessageHeaderSize));
    if (!payload.empty()) std::memcpy(frame + kMessageHeaderSize, payload.data(), payload.size());
    return session.SealPacketInPlace(std::span<uint8_t>(buf_).subspan(at));
  }

  // Seals one packet of plaintext after the packets already waiting; SealPacket's error.
  Status Append(Session& session, ByteView plaintext) {
    const size_t at = buf_.size();
    if (plaintext.size() > kMaxPacketPlaintext) {
      return Failf("v2transport: payload {} exceeds max {}", plaintext.size(), kMaxPacketPlaintext);
    }
    buf_.resize(at + kLengthFieldSize + plaintext.size() + kTagSize);
    if (!plaintext.empty()) {
      std::memcpy(buf_.data() + at + kLengthFieldSize, plaintext.data(), plaintext.size());
    }
    return session.SealPacketInPlace(std::span<uint8_t>(buf_).subspan(at));
  }

  size_t size() const { return buf_.size(); }

  // Writes every waiting packet with one call: "v2transport: write length: %w" when the stream
  // failed inside the first packet's length, "v2transport: write ciphertext: %w" after it.
  template <AsyncByteStream S>
  boost::asio::awaitable<Status> Flush(S& stream) {
    size_t written = 0;
    Status ok = co_await WriteAll(stream, buf_, &written);
    buf_.clear();
    if (buf_.capacity() > kRetained) Bytes().swap(buf_);
    if (!ok) {
      co_return Fail(Error::Wrap(written < kLengthFieldSize ? "v2transport: write length"
                                                            : "v2transport: write ciphertext",
                                 ok.error()));
    }
    co_return Status{};
  }

 private:
  Bytes buf_;
};

}  // namespace dvnt::network
