// Boost.Beast over Asio coroutines on one io_context run by one thread: the accept loop, the
// connections and the pool sampler all run there, so the connection list needs no lock.
#include "metrics/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "metrics/node_metrics.h"
#include "metrics/status.h"
#include "metrics/status_page.h"
#include "util/browser_guard.h"
#include "util/clock.h"
#include "util/host_port.h"
#include "util/listen.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/text.h"

namespace dvnt::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using util::Logf;

namespace {

// An await with this token yields its error as the first tuple element instead of throwing, so
// each loop decides for itself whether to retry, answer or stop.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// An answer still being written after this long is not being read.
constexpr auto kStalledWrite = std::chrono::milliseconds(500);

// Shared by the connection list and its Serve coroutine. A self equal to conns_.end() means the
// connection has been taken off the list and Serve must stop. Admit is the first to set self, so
// nothing may read it before then.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for or reading a request, not writing an answer
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point writingSince{};  // when the answer being written began
  std::list<std::shared_ptr<Connection>>::iterator self;
};

using Response = http::response<http::string_body>;

Response Answer(http::status status, unsigned version, std::string_view type, std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

Response Plain(http::status status, unsigned version, std::string body) {
  return Answer(status, version, "text/plain; charset=utf-8", std::move(body));
}

}  // namespace

class Server::Impl {
 public:
  // At least one slot is kept: with 0, Admit would find the list full with nobody to evict and
  // refuse every connection.
  Impl(NodeMetrics& metrics, StatusDocument& status, ServerOptions options)
      : metrics_(metrics),
        status_(status),
        options_(options),
        maxConnections_(std::max<size_t>(options.maxConnections, 1)),
        browser_{.allowedHosts = options.allowedHosts, .allowSameOrigin = true} {}
  // Close joins the thread here, before the members that its coroutines use are destroyed.
  ~Impl() { Close(); }

  Status Start(std::string_view addr);
  void Close();
  uint16_t Port() const { return port_.load(); }

 private:
  bool Listen(const std::string& addr, const util::HostPort& hp);
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> SampleLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Connection> conn);
  // The answer to a request head that asked for target with method (no body).
  Response Route(http::verb method, std::string_view target, unsigned version);
  void Admit(const std::shared_ptr<Connection>& conn);
  // 403 for a request of a web page of another origin or for a host this listener does not answer
  // to; nothing when the request may go on.
  std::optional<Response> RefuseBrowser(const http::request<http::empty_body>& req);

  NodeMetrics& metrics_;
  StatusDocument& status_;
  const ServerOptions options_;
  const size_t maxConnections_;
  const util::BrowserPolicy browser_;
  util::LogLimiter refusals_;

  std::mutex lifecycleMu_;
  bool started_ = false;
  bool closed_ = false;
  std::atomic<uint16_t> port_{0};

  // Declared before the acceptor, the timer and the connection list, whose I/O objects must be
  // destroyed before their context.
  asio::io_context ioc_{1};
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> sampleTimer_;
  std::thread thread_;
  // Touched on the server's thread only.
  std::list<std::shared_ptr<Connection>> conns_;
  bool closing_ = false;
};

// An address that does not split leaves started_ false, so Start may be tried again. A failed
// listen leaves it true and returns success, so later calls do nothing, as they do after Close.
Status Server::Impl::Start(std::string_view addr) {
  std::lock_guard lock(lifecycleMu_);
  if (started_ || closed_) return {};
  auto hp = util::SplitHostPort(addr);
  if (!hp) {
    return Fail(Error::Wrapping(
        fmt::format("invalid metrics address {:?}: {}", addr, hp.error().message()), hp.error()));
  }
  started_ = true;
  if (!Listen(std::string(addr), *hp)) return {};
  Logf("[metrics] serving /metrics and the status page on {}", addr);
  sampleTimer_.emplace(ioc_);
  // Both loops are queued before the thread starts, so run() finds work and does not return at
  // once.
  asio::co_spawn(ioc_, AcceptLoop(), asio::detached);
  asio::co_spawn(ioc_, SampleLoop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
  return {};
}

bool Server::Impl::Listen(const std::string& addr, const util::HostPort& hp) {
  acceptor_.emplace(ioc_);
  if (auto failed = util::Listen(*acceptor_, hp)) {
    Logf("[metrics] server error: listen tcp {}: {}", addr, failed->ec.message());
    // Close takes an empty acceptor_ to mean that no thread was started, so a failed listen must
    // not leave one behind.
    acceptor_.reset();
    return false;
  }
  error_code ec;
  // Read back from the socket, so that asking for port 0 reports the port the system chose.
  port_.store(acceptor_->local_endpoint(ec).port());
  return true;
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(kAwait);
    if (ec) {
      // Close ends the loop this way. If it comes during the pause below, the next accept fails on
      // the closed acceptor and the is_open() test stops the loop.
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      // Out of descriptors, or a connection reset before it was taken: try again shortly.
      asio::steady_timer pause(ioc_, kAcceptRetry);
      co_await pause.async_wait(kAwait);
      continue;
    }
    // An accept may have completed just before Close's handler ran; its socket is then dropped
    // unserved.
    if (closing_) co_return;
    auto conn = std::make_shared<Connection>(std::move(socket));
    Admit(conn);
    if (!conn->stream.socket().is_open()) continue;  // every slot busy writing: refused
    asio::co_spawn(ioc_, Serve(conn), asio::detached);
  }
}

// Makes room and lists conn, or closes conn's socket, which is how AcceptLoop learns of a refusal.
// With two slots both writing, one for 200 ms and the other for 700 ms, the second is evicted; if
// either were idle, that one would go instead, however short its idle time.
void Server::Impl::Admit(const std::shared_ptr<Connection>& conn) {
  if (conns_.size() >= maxConnections_) {
    // The connection idle longest gives way: idle connections cannot keep a scraper out. Failing
    // that, the one whose answer has been on its way longest, once that is far longer than any
    // answer takes to a reader: clients that ask and never read cannot keep a scraper out either.
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<Connection> victim;
    for (const auto& other : conns_) {
      if (other->idle && (!victim || other->idleSince < victim->idleSince)) victim = other;
    }
    if (!victim) {
      for (const auto& other : conns_) {
        if (other->idle || now - other->writingSince < kStalledWrite) continue;
        if (!victim || other->writingSince < victim->writingSince) victim = other;
      }
    }
    if (!victim) {
      error_code ignored;
      conn->stream.socket().close(ignored);
      return;
    }
    error_code ignored;
    // Closing makes the victim's pending read or write fail, but its Serve resumes only later.
    // Setting self to end() tells it then to quit and not to erase itself a second time. The
    // victim pointer is a copy, so the object survives the erase.
    victim->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    victim->stream.close();
    conns_.erase(victim->self);
    victim->self = conns_.end();
  }
  conns_.push_front(conn);
  conn->self = conns_.begin();
}

std::optional<Response> Server::Impl::RefuseBrowser(const http::request<http::empty_body>& req) {
  const auto header = [&req](http::field name) -> std::optional<std::string_view> {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  const auto origin = header(http::field::origin);
  const auto host = header(http::field::host);
  switch (util::CheckBrowserRequest(browser_, origin, host)) {
    case util::BrowserVerdict::kAllowed:
      return std::nullopt;
    case util::BrowserVerdict::kForeignOrigin:
      refusals_.Logf("origin", "[metrics] refused a request from a web page of origin {}",
                     util::Quote(*origin));
      return Plain(http::status::forbidden, req.version(),
                   "requests from other web pages are not accepted\n");
    case util::BrowserVerdict::kForeignHost:
      refusals_.Logf("host",
                     "[metrics] refused a request for host {} (not an address of this "
                     "node nor in --rpc-allow-host)",
                     util::Quote(*host));
      return Plain(http::status::forbidden, req.version(), "unknown host name\n");
  }
  return std::nullopt;
}

asio::awaitable<void> Server::Impl::SampleLoop() {
  for (;;) {
    // Sampling comes before the wait, so the first sample is taken at start-up and not one
    // interval later.
    status_.SamplePool(util::UnixNow());
    sampleTimer_->expires_after(options_.poolSampleInterval);
    auto [ec] = co_await sampleTimer_->async_wait(kAwait);
    // closing_ is tested too, because a timer that had already expired when Close cancelled it
    // reports no error.
    if (ec || closing_) co_return;
  }
}

Response Server::Impl::Route(http::verb method, std::string_view target, unsigned version) {
  const std::string_view path = target.substr(0, target.find('?'));
  enum class Page { kNone, kMetrics, kStatusPage, kStatusJson } page = Page::kNone;
  if (path == "/metrics") page = Page::kMetrics;
  if (path == "/" || path == "/index.html") page = Page::kStatusPage;
  if (path == "/status.json") page = Page::kStatusJson;
  // The path is judged before the method: a POST to an unknown path gets 404, a POST to /metrics
  // 405. HEAD is refused like any other method that is not GET.
  if (page == Page::kNone) return Plain(http::status::not_found, version, "not found\n");
  if (method != http::verb::get) {
    Response res = Plain(http::status::method_not_allowed, version, "method not allowed\n");
    res.set(http::field::allow, "GET");
    return res;
  }
  switch (page) {
    case Page::kMetrics:
      return Answer(http::status::ok, version, "text/plain; version=0.0.4; charset=utf-8",
                    metrics_.Scrape());
    case Page::kStatusJson:
      return Answer(http::status::ok, version, "application/json", status_.Render(util::UnixNow()));
    default: {
      Response res = Answer(http::status::ok, version, "text/html; charset=utf-8",
                            std::string(StatusPageHtml()));
      // The page needs nothing from anywhere else; the browser is told so.
      res.set("Content-Security-Policy",
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
              "frame-ancestors 'none'");
      res.set("Referrer-Policy", "no-referrer");
      return res;
    }
  }
}

// Holds its own reference, so conn outlives its removal from the list. After each await it must
// look at closing_ and self again, as Close or Admit may have run meanwhile.
asio::awaitable<void> Server::Impl::Serve(std::shared_ptr<Connection> conn) {
  // Kept across requests: bytes of a following request that arrived with this one stay here for
  // the next round.
  beast::flat_buffer buffer(options_.maxHeaderBytes);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<uint32_t>(options_.maxHeaderBytes));
    conn->idle = true;
    conn->idleSince = std::chrono::steady_clock::now();
    // One deadline covers the whole head, so sending it a byte at a time gains no extra time.
    conn->stream.expires_after(options_.idleTimeout);
    auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, kAwait);
    if (closing_ || conn->self == conns_.end()) break;
    std::optional<Response> res;
    bool keep_alive = false;
    // Either the parser's limit or the buffer's may be hit first. The head was not fully parsed,
    // so 11 (HTTP/1.1) stands in for the request's version, and keep_alive stays false because the
    // rest of the head is still unread.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      res = Plain(http::status::request_header_fields_too_large, 11, "request head too large\n");
    } else if (ec) {
      break;  // closed, timed out or not HTTP: nothing worth answering
    } else {
      const auto& req = parser.get();
      // A request without a body is already done once its head is read. Keeping the connection
      // open after one with a body would have the body's bytes read as the next request.
      if (!parser.is_done()) {
        // A body is never read: the request is answered and the connection closed with it.
        res = Plain(http::status::bad_request, req.version(), "request body not accepted\n");
      } else if (auto refusal = RefuseBrowser(req)) {
        res = std::move(refusal);
        keep_alive = req.keep_alive();
      } else {
        res = Route(req.method(), std::string_view(req.target().data(), req.target().size()),
                    req.version());
        keep_alive = req.keep_alive();
      }
    }
    conn->idle = false;
    conn->writingSince = std::chrono::steady_clock::now();
    res->keep_alive(keep_alive);
    // Sets Content-Length, which a client on a kept connection needs to find the end of the
    // answer.
    res->prepare_payload();
    conn->stream.expires_after(options_.writeTimeout);
    auto [wec, wn] = co_await http::async_write(conn->stream, *res, kAwait);
    if (wec || !keep_alive || closing_ || conn->self == conns_.end()) break;
  }
  error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->stream.close();
  if (conn->self != conns_.end()) {
    conns_.erase(conn->self);
    conn->self = conns_.end();
  }
}

// The teardown is posted because the acceptor, timer and connections belong to the server's
// thread. The cancelled operations end the coroutines, run() then runs out of work and the join
// returns; this may take one accept pause.
void Server::Impl::Close() {
  std::lock_guard lock(lifecycleMu_);
  if (closed_) return;
  closed_ = true;
  if (!acceptor_) return;
  asio::post(ioc_, [this] {
    closing_ = true;
    error_code ignored;
    acceptor_->close(ignored);
    sampleTimer_->cancel();
    // Connections are closed but not erased here. Each Serve takes itself off the list when it
    // resumes, which does not happen inside this loop, so the iteration stays valid.
    for (const auto& conn : conns_) {
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      conn->stream.close();
    }
  });
  thread_.join();
  port_.store(0);
}

Server::Server(NodeMetrics& metrics, StatusDocument& status, ServerOptions options)
    : impl_(std::make_unique<Impl>(metrics, status, options)) {}
Server::~Server() = default;
Status Server::Start(std::string_view addr) { return impl_->Start(addr); }
void Server::Close() { impl_->Close(); }
uint16_t Server::Port() const { return impl_->Port(); }

}  // namespace dvnt::metrics
