// Runs the real dorvante-cli binary for tests: in a working directory of the test's choosing, with
// standard input from a string and its output and errors captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dvnt::testing {

struct CliRun {
  std::optional<int> status;  // nullopt: no exit in time, or ended by a signal
  std::string out;
  std::string err;
};

class CliProcess {
 public:
  // Starts the client with args in the directory cwd (the test's own when empty), with env
  // ("NAME=VALUE" each) added to the test's environment.
  CliProcess(const std::vector<std::string>& args, const std::string& input = "",
             const std::string& cwd = "", std::vector<std::string> env = {});
  ~CliProcess();  // kills the client if it is still running
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // True while the client has not exited.
  bool Running();
  CliRun Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// Runs the client to completion.
CliRun RunCliBinary(const std::vector<std::string>& args, const std::string& input = "",
                    const std::string& cwd = "", std::vector<std::string> env = {});

}  // namespace dvnt::testing
