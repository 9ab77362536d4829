#include "integration/node_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace dvnt::testing {
namespace {

// A missing file reads as empty, so polling may start before the child creates it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The SigCgt mask of /proc/<pid>/status: the signals for which the process has a handler.
unsigned long long CaughtSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// Whether the flags ask the node to search on OpenCL devices: --gpu or -gpu, with or without a
// value.
bool SearchesOnDevices(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    const std::string_view flag = std::string_view(a).substr(0, a.find('='));
    return flag == "--gpu" || flag == "-gpu";
  });
}

// A node that searches on devices loads the OpenCL driver and, with the processor driver (pocl),
// its kernel compiler, LLVM. In the sanitizer build that pair trips two faults of the sanitizer's
// runtime, neither in the node's code; each option below keeps off only the feature that trips:
// - use_sigaltstack=0. The miner's GPU task is the first thread to build a kernel; LLVM registers
//   its signal handlers there, finds AddressSanitizer's alternate signal stack too small and
//   installs one it took from the heap. When the task ends, AddressSanitizer unmaps whatever
//   alternate stack the thread has as if it were its own mapping, fails on the heap block ("failed
//   to deallocate", "unable to unmap") and the node exits with status 1 after a clean stop. With
//   the option it sets up no stack of its own and unmaps none.
// - intercept_tls_get_addr=0. LLVM and clang, loaded at run time, keep their thread-local
//   variables in blocks glibc takes from malloc, for every thread that uses them (pocl's workers
//   too). For the leak check AddressSanitizer works out each block's extent from where it starts:
//   one that starts 16 bytes into a page is taken to follow a header of older glibc versions, any
//   other gets no extent and is not scanned. Debian 12's glibc writes no such header, so for the
//   odd block that lands there the allocator's own chunk header is read as a start and a size of
//   many gigabytes; the leak check at exit scans that made-up range, its tracer crashes ("Tracer
//   caught signal 11") and the process exits with status 1. Without the guessing every block is
//   left unscanned, as all but the odd one already were: the leak check loses nothing.
void AddDriverSanitizerOptions(std::vector<std::string>& env) {
  constexpr std::string_view kName = "ASAN_OPTIONS=";
  constexpr std::string_view kOptions = ":use_sigaltstack=0:intercept_tls_get_addr=0";
  auto given = std::find_if(env.begin(), env.end(),
                            [&](const std::string& e) { return e.starts_with(kName); });
  if (given != env.end()) {
    *given += kOptions;
    return;
  }
  const char* inherited = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string(kName) + (inherited != nullptr ? inherited : "") +
                std::string(kOptions));
}

}  // namespace

std::vector<std::string> LogMessages(const std::string& stderr_text) {
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> out;
  std::istringstream in(stderr_text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) out.push_back(m[1]);
  }
  return out;
}

std::vector<std::string> LocalOnlyFlags() {
  return {"--p2p-addr=127.0.0.1:0", "--rpc-addr=127.0.0.1:0", "--metrics-addr=127.0.0.1:0"};
}

std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/dvnt-test-XXXXXX";
  // mkdtemp fills in the XXXXXX inside pattern itself, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::vector<char*> ChildEnvironment(std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string_view entry = *v;
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.substr(0, e.find('=')) == name;
    });
    if (!replaced) envp.push_back(*v);
  }
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

NodeProcess::NodeProcess(std::vector<std::string> args) : NodeProcess(std::move(args), {}) {}

NodeProcess::NodeProcess(std::vector<std::string> args, std::vector<std::string> env)
    : NodeProcess(std::move(args), std::move(env), true) {}

NodeProcess::NodeProcess(std::vector<std::string> args, std::vector<std::string> env,
                         bool localOnlyFlags)
    : dir_(MakeTempDir()) {
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  std::vector<char*> argv;
  // DVNT_TEST_NODE_BINARY runs another build of the node (a release build, to measure it).
  const char* other = std::getenv("DVNT_TEST_NODE_BINARY");
  std::string binary = other != nullptr && *other != '\0' ? other : DVNT_NODE_BINARY;
  argv.push_back(binary.data());
  // Listening stays on this machine unless a test says otherwise: these come first, so a test's
  // own flags override them.
  std::vector<std::string> local =
      localOnlyFlags ? LocalOnlyFlags() : std::vector<std::string>{};
  for (auto& a : local) argv.push_back(a.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (SearchesOnDevices(args)) AddDriverSanitizerOptions(env);
  // The environment is built before the fork: the child only execs.
  std::vector<char*> envp = ChildEnvironment(env);
  pid_ = ::fork();
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

NodeProcess::~NodeProcess() {
  // kill with -1 would signal every process it may reach, hence the check. Reaping before the
  // removal means the node no longer writes there.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

bool NodeProcess::WaitUntilSignalsHandled(std::chrono::milliseconds timeout) {
  // Signal n is bit n - 1 of the mask: SIGINT is 2 and SIGTERM 15, so want is 0x2 | 0x4000 =
  // 0x4002.
  const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ <= 0) return false;
    if ((CaughtSignals(pid_) & want) == want) return true;
    int status;
    // An early exit is reaped here and its status dropped, so a later Wait returns nullopt.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void NodeProcess::Signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

std::optional<int> NodeProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status;
    // Checked before the deadline, so a zero timeout still collects a node that has ended. A
    // time-out leaves pid_ set, so the caller can wait again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string NodeProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string NodeProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool NodeProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each poll reads the whole file, so text written before the call counts too. A node that has
  // exited does not end the loop early.
  while (Stderr().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<int> RunNode(const std::vector<std::string>& args, std::string* out, std::string* err,
                           std::chrono::milliseconds timeout) {
  NodeProcess node(args);
  auto status = node.Wait(timeout);
  // Read while node still exists; after a time-out this is the output so far, and the destructor
  // then kills the node.
  if (out) *out = node.Stdout();
  if (err) *err = node.Stderr();
  return status;
}

}  // namespace dvnt::testing
