/*
 * Runs a child process with its standard streams tied to files in a private temporary directory,
 * so a full pipe can't block either side. The constructor writes the input, forks and execs; Wait
 * polls Running, which reaps the child, then reads the files back. The destructor deletes them.
 */
#include "integration/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/node_process.h"

namespace dvnt::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const std::string& input,
                       const std::string& cwd, std::vector<std::string> env)
    : dir_(MakeTempDir()) {
  const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
  std::ofstream(in) << input;
  std::string binary = DVNT_CLI_BINARY;
  // argv holds bare pointers into these copies, so they must stay unchanged until execve.
  std::vector<std::string> owned = args;
  std::vector<char*> argv{binary.data()};
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = ChildEnvironment(env);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A failed chdir exits with 126 and a failed execve with 127; the test sees either as an
    // ordinary status.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(::open(in.c_str(), O_RDONLY), 0);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

CliProcess::~CliProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool CliProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // Once reaped, the pid may be reused: -1 keeps the destructor from killing an unrelated process.
  pid_ = -1;
  if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
  return false;
}

CliRun CliProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After a timeout the child is still running, and the files hold only what it has written so
  // far.
  return {status_, Slurp(dir_ + "/stdout"), Slurp(dir_ + "/stderr")};
}

CliRun RunCliBinary(const std::vector<std::string>& args, const std::string& input,
                    const std::string& cwd, std::vector<std::string> env) {
  CliProcess p(args, input, cwd, std::move(env));
  return p.Wait();
}

}  // namespace dvnt::testing
