// Blocking loopback sockets for the relay's tests, with deadlines so that a relay that holds or
// loses bytes fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace dvnt::testing {

// An owned socket descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// A listener on 127.0.0.1 at a port of the system's choosing.
class Listener {
 public:
  Listener();
  uint16_t port() const { return port_; }
  // The next connection, or an invalid Fd when none arrives within timeout.
  Fd Accept(std::chrono::milliseconds timeout);

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

Fd Connect(const std::string& hostPort);
Fd ConnectPort(uint16_t port);

// Writes all of data; false on an error.
bool SendAll(int fd, const std::vector<uint8_t>& data);
bool SendText(int fd, const std::string& text);

// Reads until n bytes have come, the peer closes or timeout passes; returns what came.
std::vector<uint8_t> Receive(int fd, size_t n, std::chrono::milliseconds timeout);
std::string ReceiveText(int fd, size_t n, std::chrono::milliseconds timeout);

// True when nothing at all arrives on fd within wait (the peer neither sends nor closes).
bool Silent(int fd, std::chrono::milliseconds wait);

// True when the peer closes (or resets) fd within timeout; bytes before the close are skipped.
bool Closed(int fd, std::chrono::milliseconds timeout);

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);

}  // namespace dvnt::testing
