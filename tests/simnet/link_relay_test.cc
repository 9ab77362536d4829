// The dvnt-linkrelay program as the orchestrator drives it: configuration file, ready line,
// commands on standard input, answers on standard output, and its ways to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/test_util.h"
#include "simnet/loopback.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Owns one relay child process and the pipes to its standard input and output. Answers are matched
// to commands by order alone, so the ready line has to be read before the first Command.
class RelayProcess {
 public:
  explicit RelayProcess(const std::string& configPath) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child closes its copy of in[1] as well; holding it would keep its own standard input
    // open and it would never see the end. execl returns only on failure, and _exit then leaves
    // without running the test program's exit handlers.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(DVNT_LINKRELAY_BINARY, DVNT_LINKRELAY_BINARY, configPath.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps just these two ends. With its copy of out[1] closed, reading reports the
    // end once the relay is gone.
    stdin_ = Fd(in[1]);
    stdout_ = Fd(out[0]);
  }
  ~RelayProcess() {
    // Wait sets pid_ to -1 after collecting the child, since that number may by then belong to
    // another process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of standard output, without its newline; empty after timeout or the end.
  std::string ReadLine(std::chrono::milliseconds timeout = 10s) {
    // Fixed once, so output arriving in small pieces cannot stretch the timeout.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Looks in the buffer before polling, because one read may bring several lines: after
      // "a\nb\n" this call returns "a" and the next finds "b" without waiting.
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{stdout_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  json Command(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(stdin_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With exceptions off, an empty or malformed answer becomes a discarded value, for which
    // contains() is false.
    return json::parse(ReadLine(), nullptr, false);
  }
  void CloseStdin() { stdin_ = Fd(); }
  // Not to be called after a successful Wait: pid_ is then -1, which kill takes as every process
  // the caller may signal.
  void Signal(int signo) { ::kill(pid_, signo); }

  // The exit status; nullopt when it did not exit in time or died of a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      // waitpid has no timeout of its own, so it is asked without blocking every 10 ms.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  Fd stdin_, stdout_;
  std::string buffered_;
};

std::string WriteConfig(const TempDir& dir, const json& config) {
  const std::string path = dir.str() + "/relay.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // relay starts.
  std::ofstream(path) << config.dump();
  return path;
}

TEST(LinkRelayTest, ReportsReadyForwardsAndEndsCleanly) {
  enum class End { kQuit, kEndOfInput, kTerm, kInterrupt };
  // Each way to end gets a fresh target and relay, as every pass finishes with the process gone.
  for (End end : {End::kQuit, End::kEndOfInput, End::kTerm, End::kInterrupt}) {
    SCOPED_TRACE(static_cast<int>(end));
    TempDir dir("linkrelay");
    Listener target;
    // The extra braces make "links" an array holding one object. Listening on port 0 lets the
    // system choose a free port, so the address to connect to has to come from the ready line.
    RelayProcess relay(WriteConfig(dir, {{"seed", 3},
                                         {"links",
                                          {{{"id", "1-2"},
                                            {"listen", "127.0.0.1:0"},
                                            {"target", fmt::format("127.0.0.1:{}", target.port())},
                                            {"delay_ms", 10}}}}}));
    const json ready = json::parse(relay.ReadLine(), nullptr, false);
    ASSERT_TRUE(ready.contains("ready")) << ready;
    ASSERT_EQ(ready["ready"].size(), 1u);
    Fd a = Connect(ready["ready"]["1-2"].get<std::string>());
    Fd b = target.Accept(5s);
    ASSERT_TRUE(a.valid() && b.valid());
    ASSERT_TRUE(SendText(a.get(), "ping"));
    EXPECT_EQ(ReceiveText(b.get(), 4, 5s), "ping");
    EXPECT_EQ(relay.Command("stats")["stats"]["1-2"]["connections"], 1);
    // An unknown link gets an error answer and the relay keeps running, as the endings below
    // require.
    EXPECT_TRUE(relay.Command("cut 9-9").contains("error"));
    switch (end) {
      case End::kQuit:
        EXPECT_EQ(relay.Command("quit"), json({{"ok", true}}));
        break;
      case End::kEndOfInput:
        relay.CloseStdin();
        break;
      case End::kTerm:
        relay.Signal(SIGTERM);
        break;
      case End::kInterrupt:
        relay.Signal(SIGINT);
        break;
    }
    // Wait gives no status for a process killed by a signal, so 0 after SIGTERM or SIGINT shows
    // that the relay handled it and exited by itself.
    EXPECT_EQ(relay.Wait(), 0);
    EXPECT_TRUE(Closed(a.get(), 5s));
  }
}

TEST(LinkRelayTest, BadConfigurationIsAnErrorLine) {
  TempDir dir("linkrelay");
  // Holds its port for the whole test, so the relay in the second case cannot bind it.
  Listener taken;
  for (const json& config :
       {json{{"links", {{{"id", "x"}, {"listen", "0.0.0.0:0"}, {"target", "127.0.0.1:1"}}}}},
        // A listen port that is already taken.
        json{{"links",
              {{{"id", "x"},
                {"listen", fmt::format("127.0.0.1:{}", taken.port())},
                {"target", "127.0.0.1:1"}}}}}}) {
    RelayProcess relay(WriteConfig(dir, config));
    const json answer = json::parse(relay.ReadLine(), nullptr, false);
    EXPECT_TRUE(answer.contains("error")) << answer;
    // Status 1 also tells a refused configuration from a binary that could not be started, which
    // would end with 127.
    EXPECT_EQ(relay.Wait(), 1);
  }
}

}  // namespace
}  // namespace dvnt::testing
