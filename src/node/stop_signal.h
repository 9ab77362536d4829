// The main thread's wait for a reason to shut down: SIGINT, SIGTERM or a stop request from RPC.
//
// Subscribe() installs the signal handlers (before it, the signals keep their default effect).
// Wait() blocks the main thread until the first signal or RequestStop() and names the cause; later
// signals are swallowed so that a second interrupt cannot cut the ordered shutdown short.
// RequestStop() is safe from any thread. One instance per process.
#pragma once

#include <string>

namespace dvnt::node {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Subscribe();
  void RequestStop();

  struct Cause {
    bool by_signal = false;
    std::string signal_name;  // "interrupt" or "terminated"
  };
  Cause Wait();
};

}  // namespace dvnt::node
