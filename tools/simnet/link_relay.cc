// dvnt-linkrelay: the relay every peer link of a simulated network runs through. It reads its
// configuration (a JSON file, the only argument), binds every link, prints one "ready" line with
// the bound addresses, then takes control commands on standard input, one per line, and answers
// each with one JSON line on standard output. "quit", the end of standard input, SIGINT or SIGTERM
// end it with status 0.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simnet/link_params.h"
#include "simnet/relay.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;
using dvnt::simnet::Relay;
using Json = nlohmann::ordered_json;

// The longest configuration file and control line read.
constexpr std::streamsize kMaxConfigBytes = 64 << 20;
constexpr size_t kMaxLineBytes = 64 * 1024;

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& message) {
  dvnt::util::Log(message);
  PrintLine(Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

dvnt::Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return dvnt::Failf("config {}: cannot open", path);
  std::string text(static_cast<size_t>(kMaxConfigBytes) + 1, '\0');
  in.read(text.data(), kMaxConfigBytes + 1);
  if (in.bad()) return dvnt::Failf("config {}: read error", path);
  if (in.gcount() > kMaxConfigBytes) return dvnt::Failf("config {}: larger than 64 MiB", path);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Cuts standard input into command lines; an over-long line is answered with an error once its
// end arrives, and its bytes are dropped rather than kept.
class LineReader {
 public:
  explicit LineReader(std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {}

  void Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\n') {
        if (line_.size() < kMaxLineBytes) {
          line_.push_back(c);
        } else {
          tooLong_ = true;
        }
        continue;
      }
      EndLine();
    }
  }

  // The input ended: a last line without its newline still counts.
  void Finish() {
    if (!line_.empty() || tooLong_) EndLine();
  }

 private:
  void EndLine() {
    if (tooLong_) {
      PrintLine(Json{{"error", "command longer than 65536 bytes"}}.dump());
    } else {
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      onLine_(line_);
    }
    line_.clear();
    tooLong_ = false;
  }

  std::function<void(std::string_view)> onLine_;
  std::string line_;
  bool tooLong_ = false;
};

// Feeds standard input to lines until its end, then shuts down.
asio::awaitable<void> ReadInput(asio::posix::stream_descriptor& input, LineReader& lines,
                                const bool& shuttingDown, std::function<void()> shutdown) {
  std::vector<char> buf(4096);
  for (;;) {
    auto [err, n] =
        co_await input.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (shuttingDown) co_return;
    if (err) break;
    lines.Feed(std::string_view(buf.data(), n));
  }
  lines.Finish();
  shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of our standard output that went away must not kill the process mid-shutdown.
  std::signal(SIGPIPE, SIG_IGN);
  // Started with standard input closed: make it an empty input, so that the descriptor number is
  // not reused by a socket which would then be read as commands.
  if (::fcntl(STDIN_FILENO, F_GETFD) == -1) ::open("/dev/null", O_RDONLY);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.json\n", argc > 0 ? argv[0] : "dvnt-linkrelay");
    return 2;
  }
  auto text = ReadFile(argv[1]);
  if (!text) {
    PrintError(text.error().message());
    return 1;
  }
  auto config = dvnt::simnet::ParseRelayConfig(*text);
  if (!config) {
    PrintError(config.error().message());
    return 1;
  }

  asio::io_context ioc(1);
  Relay relay(ioc, std::move(*config));
  auto bound = relay.Start();
  if (!bound) {
    PrintError(bound.error().message());
    return 1;
  }
  Json ready = Json::object();
  for (const auto& [id, addr] : *bound) ready[id] = addr;
  PrintLine(Json{{"ready", std::move(ready)}}.dump(-1, ' ', false, Json::error_handler_t::replace));

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  asio::posix::stream_descriptor input(ioc);
  std::jthread fileReader;
  bool shuttingDown = false;
  std::function<void()> shutdown = [&] {
    if (shuttingDown) return;
    shuttingDown = true;
    relay.Stop();
    // Later signals stay caught (and ignored) so they cannot cut the shutdown short.
    signals.cancel();
    boost::system::error_code ignored;
    input.close(ignored);
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) shutdown();
  });

  LineReader lines([&](std::string_view line) {
    if (shuttingDown) return;
    std::string answer = relay.Command(line);
    if (!answer.empty()) PrintLine(answer);
    if (relay.QuitRequested()) shutdown();
  });

  boost::system::error_code ec;
  const int fd = ::dup(STDIN_FILENO);
  if (fd >= 0) input.assign(fd, ec);
  if (fd >= 0 && !ec) {
    asio::co_spawn(ioc, ReadInput(input, lines, shuttingDown, shutdown), asio::detached);
  } else if (fd >= 0) {
    // Standard input is a regular file, which cannot be waited on: read it on a thread of its own
    // (such reads never block for long) and hand its bytes to the relay's thread.
    ::close(fd);
    auto guard = asio::make_work_guard(ioc);
    fileReader = std::jthread([&ioc, &lines, &shutdown, guard = std::move(guard)]() mutable {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) {
        asio::post(
            ioc, [&lines, chunk = std::string(buf, static_cast<size_t>(n))] { lines.Feed(chunk); });
      }
      asio::post(ioc, [&lines, &shutdown] {
        lines.Finish();
        shutdown();
      });
      guard.reset();
    });
  } else {
    // No standard input at all: as at its end.
    asio::post(ioc, shutdown);
  }

  ioc.run();
  return 0;
}
