// A remote node played by the test: a TCP connection to a peer server on 127.0.0.1 that runs the
// encrypted handshake as the dialling side and then sends and receives frames. Every call runs the
// client's own I/O to completion on the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "chain/params.h"
#include "network/peer_server_impl.h"
#include "network/peers/peer.h"
#include "network/transport/message.h"
#include "network/transport/session_io.h"
#include "stream_pair.h"
#include "util/host_port.h"

namespace dvnt::network::testing {

using tcp = boost::asio::ip::tcp;

class TestClient {
 public:
  // Connects to address ("127.0.0.1:port") from a source host of the loopback range
  // (127.0.0.1 unless given); with handshake, also runs the encrypted handshake.
  TestClient(const std::string& address, const chain::ChainParams& params, bool handshake = true,
             const std::string& from = "127.0.0.1")
      : magic_(MagicOf(params)) {
    auto split = util::SplitHostPort(address).value();
    sock_.open(tcp::v4());
    sock_.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
    sock_.connect(tcp::endpoint(boost::asio::ip::make_address(split.host),
                                static_cast<uint16_t>(std::stoi(split.port))));
    boost::system::error_code ec;
    local_ = EndpointText(sock_.local_endpoint(ec));
    if (handshake) {
      EXPECT_TRUE(Handshake());
    }
  }

  // Runs the encrypted handshake as the dialling side; false when the server refused it.
  bool Handshake() {
    auto session = RunToEnd(io_, performHandshake(sock_, true));
    if (!session || !*session) return false;
    session_.emplace(std::move(**session));
    return true;
  }

  // The client's own address as the server sees it.
  const std::string& Addr() const { return local_; }
  tcp::socket& Socket() { return sock_; }

  void Send(std::string_view command, const Bytes& payload) {
    const Bytes frame = EncodeMessage(command, payload, magic_);
    auto st = RunToEnd(io_, session_->WritePacket(sock_, ByteView(frame)));
    EXPECT_TRUE(st && *st);
  }
  void SendRaw(const Bytes& bytes) {
    auto st = RunToEnd(io_, WriteAll(sock_, bytes));
    EXPECT_TRUE(st && *st);
  }

  // The next message, or an error (the connection ended); nothing when none came within d.
  std::optional<Result<NetMessage>> Receive(
      std::chrono::milliseconds d = std::chrono::seconds(30)) {
    std::optional<Result<Bytes>> packet;
    Spawn(io_, session_->ReadPacket(sock_), packet);
    io_.restart();
    io_.run_for(d);
    if (!packet) {
      sock_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (!*packet) return Result<NetMessage>(Fail(packet->error()));
    return DecodeMessage(**packet, magic_);
  }

  // Skips messages until one of this command arrives; nothing on a time-out or a closed
  // connection.
  std::optional<NetMessage> ReceiveCommand(std::string_view command,
                                           std::chrono::milliseconds d = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto got = Receive(left);
      if (!got || !*got) return std::nullopt;
      if ((**got).Command == command) return **got;
    }
    return std::nullopt;
  }

 private:
  boost::asio::io_context io_;
  tcp::socket sock_{io_};
  std::string local_;
  Magic magic_;
  std::optional<Session> session_;
};

// The commands client receives up to and including the first of command (empty when it does not
// come within 10 s).
inline std::vector<std::string> CommandsUntil(TestClient& client, std::string_view command) {
  using namespace std::chrono_literals;
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = client.Receive(10s);
    if (!got || !*got) return {};
    seen.push_back((**got).Command);
    if ((**got).Command == command) return seen;
  }
  return {};
}

// Whether the node still serves client: a ping is answered.
inline bool Served(TestClient& client) {
  using namespace std::chrono_literals;
  client.Send(kCmdPing, Bytes(8, 3));
  return client.ReceiveCommand(kCmdPong, 10s).has_value();
}

}  // namespace dvnt::network::testing
