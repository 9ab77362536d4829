#include "node/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace dvnt::node {
namespace {

// A self-pipe: the handler may only write(), so each cause is one byte (the signal number, or 0
// for a stop request). The write end is non-blocking so a burst of signals can never stall it.
int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignal::StopSignal() {
  if (::pipe2(g_pipe, O_CLOEXEC) == 0) {
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  }
}

StopSignal::~StopSignal() {
  // The handlers stay installed until exit, so the pipe is left open for them.
}

void StopSignal::Subscribe() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void StopSignal::RequestStop() {
  unsigned char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}

StopSignal::Cause StopSignal::Wait() {
  unsigned char byte = 0;
  while (::read(g_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  if (byte == SIGINT) return {true, "interrupt"};
  if (byte == SIGTERM) return {true, "terminated"};
  return {};
}

}  // namespace dvnt::node
