// Runs the real dorvante-node binary for integration tests: captures its standard output and
// error in files, waits for it to be ready for signals, signals it and collects its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace dvnt::testing {

class NodeProcess {
 public:
  // Starts the node with the given flags; the environment is the test's own. A node started with
  // --gpu also gets the sanitizer options that the OpenCL driver it loads needs (node_process.cc
  // says why), added to the ASAN_OPTIONS it would otherwise have.
  explicit NodeProcess(std::vector<std::string> args);
  // The same with env ("NAME=VALUE" each) added to the test's environment, replacing a variable of
  // the same name.
  NodeProcess(std::vector<std::string> args, std::vector<std::string> env);
  // The same without the LocalOnlyFlags ahead of args: for a node whose listen addresses (on
  // 127.0.0.1) come from its configuration file.
  NodeProcess(std::vector<std::string> args, std::vector<std::string> env, bool localOnlyFlags);
  ~NodeProcess();  // kills the node if it is still running
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // True once the node has installed its SIGINT and SIGTERM handlers (start-up is over).
  bool WaitUntilSignalsHandled(std::chrono::milliseconds timeout);
  void Signal(int signo);
  // The exit status, or nullopt when the node did not exit in time or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls standard error until it contains text; false when timeout passes first.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

// The messages of the logged lines of a node's standard error, without their date-time prefixes,
// in order.
std::vector<std::string> LogMessages(const std::string& stderr_text);

// Runs the node to completion and returns its exit status (nullopt on a time-out or a signal).
std::optional<int> RunNode(const std::vector<std::string>& args, std::string* out, std::string* err,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The flags every node of a test starts with, ahead of its own: listen on 127.0.0.1 only, on a port
// of the system's choosing.
std::vector<std::string> LocalOnlyFlags();

// The test's environment with env ("NAME=VALUE" each) added, replacing variables of the same name,
// as execve takes it (null-terminated; the pointers are into environ and env).
std::vector<char*> ChildEnvironment(std::vector<std::string>& env);

// A fresh, empty directory under the system's temporary directory.
std::string MakeTempDir();

}  // namespace dvnt::testing
