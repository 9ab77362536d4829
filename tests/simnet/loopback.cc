#include "simnet/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace dvnt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is readable; false when the deadline passes first.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // The cast truncates towards zero, so a zero timeout, or one missed by under a millisecond,
    // still gets one poll that does not wait and can report bytes already there.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also makes poll return a positive count, so true can mean that the
    // next recv gives 0 or fails.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0) return false;
  }
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Listener::Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port asks the kernel for a free port, and getsockname reads back the one it
  // chose. If a step fails, port_ stays 0.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_.get(), 16) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

Fd Listener::Accept(std::chrono::milliseconds timeout) {
  if (!WaitReadable(fd_.get(), Clock::now() + timeout)) return Fd();
  return Fd(::accept(fd_.get(), nullptr, nullptr));
}

Fd ConnectPort(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  // With Nagle's algorithm off, small writes go out at once and do not distort measured delays.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Fd Connect(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || hostPort.substr(0, colon) != "127.0.0.1") return Fd();
  return ConnectPort(static_cast<uint16_t>(std::stoul(hostPort.substr(colon + 1))));
}

bool SendAll(int fd, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the test
    // process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SendText(int fd, const std::string& text) {
  return SendAll(fd, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> Receive(int fd, size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n && WaitReadable(fd, deadline)) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // A close, error or timeout leaves fewer than n bytes, and the unused zeroed tail must not look
  // received.
  out.resize(got);
  return out;
}

std::string ReceiveText(int fd, size_t n, std::chrono::milliseconds timeout) {
  auto bytes = Receive(fd, n, timeout);
  return std::string(bytes.begin(), bytes.end());
}

bool Silent(int fd, std::chrono::milliseconds wait) {
  return !WaitReadable(fd, Clock::now() + wait);
}

bool Closed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (WaitReadable(fd, deadline)) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return true;
  }
  return false;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace dvnt::testing
