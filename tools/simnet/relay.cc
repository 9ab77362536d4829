/*
 * Runs all links on one io_context thread, which is why nothing here is locked. Start binds every
 * listener and then spawns one Accept coroutine per link; each accepted socket becomes a
 * Connection that works on its link's LinkState and the common RelayShared. Command edits the same
 * LinkState, so a cut or a new parameter needs no message to the coroutines. Stop sets a flag and
 * cancels the pending waits, and the coroutines end when they next resume.
 */
#include "simnet/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "simnet/connection.h"
#include "util/host_port.h"

namespace dvnt::simnet {

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

// Errors come back as values in the tuple. With use_awaitable alone a failed accept would throw
// and end the detached coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Pause after a failed accept (out of descriptors, say) before the next one.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// A checked address of the configuration as an endpoint.
tcp::endpoint Endpoint(const std::string& addr) {
  // The split is used untested: the address must already have passed the checks of
  // ParseRelayConfig.
  auto split = util::SplitHostPort(addr);
  return tcp::endpoint(asio::ip::make_address(split->host),
                       static_cast<uint16_t>(std::stoul(split->port)));
}

// IPv6 addresses get brackets so the port stays separable, as in "[::1]:9000".
std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// One JSON line; text a caller chose that is not UTF-8 is replaced rather than refused.
std::string Line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Answer(const Status& status) {
  if (!status) return Line(Json{{"error", status.error().message()}});
  return Line(Json{{"ok", true}});
}

// Splits at runs of white space, so a blank line gives no words. The results are views into line
// and must not outlive it.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

struct Relay::Impl {
  Impl(asio::io_context& ioc_, RelayConfig config, RelayOptions options) : ioc(ioc_) {
    shared.seed = config.seed;
    shared.queueBytes = config.queueBytes;
    shared.options = options;
    for (auto& link : config.links) {
      auto state = std::make_unique<LinkState>();
      // This is the live copy that Set changes; config.params keeps the configured values.
      state->params = link.params;
      state->config = std::move(link);
      // The raw pointer stays valid because the LinkState is on the heap: moving its unique_ptr
      // into links does not move the object.
      byId.emplace(state->config.id, state.get());
      links.push_back(std::move(state));
    }
  }

  Result<std::vector<std::pair<std::string, std::string>>> Start();
  asio::awaitable<void> Accept(LinkState& link);
  Result<LinkState*> Find(std::string_view id);
  std::string Command(std::string_view line);
  std::string Stats() const;
  Status Set(LinkState& link, const std::vector<std::string_view>& words);
  void Stop();

  asio::io_context& ioc;
  RelayShared shared;
  std::vector<std::unique_ptr<LinkState>> links;
  std::unordered_map<std::string, LinkState*> byId;
  // Only records the request; the owner of the Relay polls QuitRequested() and does the stopping.
  bool quit = false;
  bool stopped = false;
};

// Binding and accepting are separate passes, so a failure on a later link can drop every acceptor
// while no coroutine is using one yet.
Result<std::vector<std::pair<std::string, std::string>>> Relay::Impl::Start() {
  std::vector<std::pair<std::string, std::string>> bound;
  for (auto& link : links) {
    try {
      link->target = Endpoint(link->config.target);
      if (!link->config.bind.empty()) {
        // Port 0 fixes only the source address and leaves the port to the system.
        link->source.emplace(asio::ip::make_address(link->config.bind), 0);
      }
      const tcp::endpoint listen = Endpoint(link->config.listen);
      link->acceptor.emplace(ioc);
      link->acceptor->open(listen.protocol());
      link->acceptor->set_option(tcp::acceptor::reuse_address(true));
      link->acceptor->bind(listen);
      link->acceptor->listen();
      link->backoff.emplace(ioc);
      bound.emplace_back(link->config.id, EndpointText(link->acceptor->local_endpoint()));
    } catch (const boost::system::system_error& e) {
      for (auto& l : links) l->acceptor.reset();
      return Failf("link {}: listen on {}: {}", link->config.id, link->config.listen,
                   e.code().message());
    }
  }
  for (auto& link : links) asio::co_spawn(ioc, Accept(*link), asio::detached);
  return bound;
}

asio::awaitable<void> Relay::Impl::Accept(LinkState& link) {
  // Counts up per link and is never reused, so a number identifies one connection in the map for
  // the life of the link.
  uint64_t number = 0;
  for (;;) {
    auto [ec, socket] = co_await link.acceptor->async_accept(kAwait);
    // Closing the acceptor in Stop resumes this wait with an error, so the flag is tested before
    // ec. The coroutine reads it through the Impl, which must therefore still exist when the
    // io_context runs these last handlers.
    if (stopped) co_return;
    if (ec) {
      shared.log.Logf("accept", "[relay] link {}: accept: {}", link.config.id, ec.message());
      // Without the pause an error that persists would make this loop spin and starve the other
      // links on the thread. Stop cancels the timer too, hence the second look at the flag.
      link.backoff->expires_after(kAcceptBackoff);
      co_await link.backoff->async_wait(kAwait);
      if (stopped) co_return;
      continue;
    }
    auto conn = std::make_shared<Connection>(link, shared, std::move(socket), number);
    // The map holds a weak reference, which Command and Stop lock() before use. Once this
    // iteration ends, the connection lives only as long as its own work holds it.
    link.connections.emplace(number++, conn);
    ++link.accepted;
    conn->Start();
  }
}

Result<LinkState*> Relay::Impl::Find(std::string_view id) {
  auto it = byId.find(std::string(id));
  if (it == byId.end()) return Failf("unknown link {}", id);
  return it->second;
}

std::string Relay::Impl::Stats() const {
  Json all = Json::object();
  for (const auto& link : links) {
    all[link->config.id] = Json{{"a_to_b", link->delivered[0]},
                                {"b_to_a", link->delivered[1]},
                                {"connections", link->connections.size()},
                                {"cut", link->cut},
                                {"delay_ms", link->params.delayMs},
                                {"bandwidth_kbps", link->params.bandwidthKbps},
                                {"loss", link->params.loss}};
  }
  return Line(Json{{"stats", std::move(all)}});
}

// Expects the whole command, as in "set 3-7 delay_ms=50 loss=0.1", with parameters from the third
// word on. If loss were 2 there, the copy would already hold the new delay, but the error returns
// before it is written back. A name given twice takes its last value.
Status Relay::Impl::Set(LinkState& link, const std::vector<std::string_view>& words) {
  if (words.size() < 3) return Failf("set: no parameter given");
  // All or nothing: a command with one bad parameter changes none.
  LinkParams params = link.params;
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) return Failf("set: {}: not name=value", word);
    const std::string_view name = word.substr(0, eq), text = word.substr(eq + 1);
    double value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up all the text, so "50ms" and an empty value are refused. "inf" and
    // "nan" do parse and are left for SetLinkParam to reject.
    if (err != std::errc() || end != text.data() + text.size()) {
      return Failf("set: {}: not a number", word);
    }
    if (auto ok = SetLinkParam(params, name, value); !ok)
      return Fail(Error::Wrap("set", ok.error()));
  }
  link.params = params;
  return {};
}

std::string Relay::Impl::Command(std::string_view line) {
  const auto words = Words(line);
  if (words.empty()) return "";
  const std::string_view verb = words[0];
  if (verb == "stats" && words.size() == 1) return Stats();
  if (verb == "quit" && words.size() == 1) {
    quit = true;
    return Answer({});
  }
  if (verb == "cut" || verb == "restore" || verb == "set") {
    if (words.size() < 2) return Answer(Failf("{}: no link given", verb));
    auto link = Find(words[1]);
    if (!link) return Answer(Fail(link.error()));
    LinkState& l = **link;
    if (verb == "set") return Answer(Set(l, words));
    if (words.size() != 2) return Answer(Failf("{}: unexpected argument {}", verb, words[2]));
    const bool restore = verb == "restore";
    // Already in the wanted state: a repeated cut or restore answers ok and does nothing, so
    // connections are not told twice.
    if (l.cut == !restore) return Answer({});
    l.cut = !restore;
    if (restore) {
      // A cut only sets the flag, while a restore must also notify each live connection. The map
      // is walked in place here, so Restored() must not remove the entry being visited.
      for (auto& [number, weak] : l.connections) {
        if (auto conn = weak.lock()) conn->Restored();
      }
    }
    return Answer({});
  }
  // The bare forms returned above, so either verb gets here only with extra words.
  if (verb == "stats" || verb == "quit") return Answer(Failf("{}: takes no arguments", verb));
  // At most a short prefix of an unknown command is echoed back.
  return Answer(Failf("unknown command {}", verb.substr(0, 64)));
}

void Relay::Impl::Stop() {
  if (stopped) return;
  // Set before anything is cancelled, so every coroutine woken by the steps below sees it.
  stopped = true;
  for (auto& link : links) {
    boost::system::error_code ignored;
    if (link->acceptor) link->acceptor->close(ignored);
    if (link->backoff) link->backoff->cancel();
    // Close() removes the connection from the map: walk a copy.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [number, weak] : link->connections) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
    for (auto& conn : open) conn->Close();
    link->connections.clear();
  }
}

Relay::Relay(asio::io_context& ioc, RelayConfig config, RelayOptions options)
    : impl_(std::make_unique<Impl>(ioc, std::move(config), options)) {}

Relay::~Relay() { impl_->Stop(); }

Result<std::vector<std::pair<std::string, std::string>>> Relay::Start() { return impl_->Start(); }

std::string Relay::Command(std::string_view line) { return impl_->Command(line); }

bool Relay::QuitRequested() const { return impl_->quit; }

void Relay::Stop() { impl_->Stop(); }

}  // namespace dvnt::simnet
