// The HTTP side of the RPC server: Boost.Beast over Asio coroutines. One io_context, run by a
// few I/O threads, serves every connection on its own strand; the methods run on a separate worker
// pool and the connection's coroutine awaits their answer, so a block acceptance in one request
// never holds up the reads and writes of others.
#include "rpc/server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rpc/auth.h"
#include "rpc/methods.h"
#include "util/browser_guard.h"
#include "util/host_port.h"
#include "util/listen.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/text.h"

namespace dvnt::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using util::HostPort;
using util::IsLocalHost;
using util::Log;
using util::Logf;
using util::SplitHostPort;

namespace {

// Bodies are read up to this size; what lies beyond is never read.
constexpr size_t kMaxBodyBytes = 4 << 20;
// Bodies without a length grow in steps of this size.
constexpr size_t kBodyStep = 64 << 10;
// Bodies up to this size are decoded on the connection's thread (a few microseconds at most).
constexpr size_t kInlineBodyBytes = 16 << 10;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long a connection just accepted (or just answered) is spared while others can give way.
constexpr auto kFirstRequestGrace = std::chrono::milliseconds(500);
// After answering a request whose body was left unread, the connection reads and drops what still
// arrives for this long before it closes: closing with unread data would reset the connection and
// could destroy the answer before the client has read it.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr const char* kRealm = "Basic realm=\"dorvante-rpc\"";

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Tells the accept loop that a slot may have come free; holds at most one message, so a signal
// sent while the loop is busy is not lost and many signals cost nothing.
using RoomChannel = asio::experimental::concurrent_channel<void(error_code)>;

constexpr auto kNotWaiting = std::chrono::steady_clock::time_point::max();

struct Connection {
  explicit Connection(tcp::socket socket)
      : stream(std::move(socket)), watchdog(stream.get_executor()), wake(stream.get_executor()) {}
  beast::tcp_stream stream;
  // The connection's deadline, kept by one timer for the connection's whole life rather than by a
  // timer armed and cancelled around every read and write: a request costs no timer operation,
  // and the timer wakes once per deadline period at most. Touched on the connection's strand.
  asio::steady_timer watchdog;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool ended = false;  // Serve has finished: the watchdog stops
  // Woken (cancelled) when answer bytes or a worker come free while the connection waits for
  // room to run its method. Touched on the connection's strand.
  asio::steady_timer wake;
  // Guarded by Server::Impl::connsMu_.
  bool busy = false;       // a request is being answered: it keeps its slot
  bool evicted = false;    // gave its slot to a newer client and is being closed
  bool sending = false;    // holds an answer that is being written
  bool reclaimed = false;  // closed to free the answer bytes it holds, which are on their way back
  size_t held = 0;         // bytes of its answer counted against the budget
  std::chrono::steady_clock::time_point idleSince;
  std::chrono::steady_clock::time_point lastProgress;  // when its answer last moved, while sending
  std::chrono::steady_clock::time_point waitingSince = kNotWaiting;  // for a worker
  bool light = false;  // the request waiting for a worker is a light one
};

std::string_view ToStd(beast::string_view s) { return {s.data(), s.size()}; }

http::response<http::string_body> PlainText(http::status status, unsigned version,
                                            std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

std::optional<std::string_view> HeaderValue(const http::fields& fields, http::field name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return ToStd(it->value());
}

void CloseNow(const std::shared_ptr<Connection>& conn) {
  asio::post(conn->stream.get_executor(), [conn] {
    error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.close();
  });
}

void RegisterAll(MethodTable& table) {
  RegisterControlMethods(table);
  RegisterChainMethods(table);
  RegisterTxMethods(table);
  RegisterMiningMethods(table);
  RegisterAddressMethods(table);
}

}  // namespace

std::vector<std::string> MethodNames() {
  MethodTable table;
  RegisterAll(table);
  return table.Names();
}

class Server::Impl {
 public:
  Impl(chain::Blockchain& chain, mempool::TxPool& pool, PeerHooks peers,
       const chain::ChainParams& params, ServerOptions options)
      : peers_(std::move(peers)),
        options_(options),
        svc_{chain, pool, params, peers_, miner_, stop_, chainInfo_},
        maxConnections_(std::max<size_t>(options.maxConnections, 1)),
        room_(ioc_, 1) {
    RegisterAll(table_);
  }

  ~Impl() { Close(); }

  void SetAuth(std::string user, std::string pass) {
    user_ = std::move(user);
    pass_ = std::move(pass);
  }
  void SetMiner(mining::CpuMiner* miner) { miner_.store(miner); }
  void SetRequestObserver(RequestObserver observer) { observer_ = std::move(observer); }
  StopQueue& StopCh() { return stop_; }
  uint16_t Port() const { return port_.load(); }

  Status Start(std::string_view addr);
  void Close();

 private:
  // Opens, binds and listens; false (with the error logged) when that fails.
  bool Listen(const std::string& addr, const HostPort& hp);
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Connection> conn);
  // Closes the connection once its deadline passes; ends with it.
  static asio::awaitable<void> Watch(std::shared_ptr<Connection> conn);
  // Reads the body through the size limit; false on a read error. truncated is set when the
  // body goes on past the limit (the rest stays unread).
  asio::awaitable<bool> ReadBody(Connection& conn, beast::flat_buffer& buffer,
                                 http::request_parser<http::buffer_body>& parser, std::string& body,
                                 bool& truncated);
  // Where a new connection stands: given a slot (a free one, or the slot of the connection idle
  // longest, which is then closed), refused because every slot is busy, or refused because the
  // server is closing.
  enum class Admission { kAdmitted, kFull, kClosing };
  Admission Admit(const std::shared_ptr<Connection>& conn);
  // True when a new connection could be admitted now, or the server is closing.
  bool HasRoom();
  // A connection starts answering a request; false when it has lost its slot (or the server is
  // closing) and must close instead.
  bool MarkBusy(const std::shared_ptr<Connection>& conn);
  // A connection has sent its answer and waits for the next request.
  void MarkIdle(const std::shared_ptr<Connection>& conn);
  void Unregister(const std::shared_ptr<Connection>& conn);
  void SignalRoom() { room_.try_send(error_code{}); }
  bool AuthRequired() const { return !user_.empty() && !pass_.empty(); }

  // The answer to a request that goes no further than its head: one that a web page made or that
  // names a host this server does not answer to (403), a trusted page's preflight, failed
  // credentials (401) or another method than POST (405). Nothing when the request may go on.
  std::optional<http::response<http::string_body>> Refuse(
      const http::request<http::buffer_body>& req);
  // Sets the CORS header of an answer to a page of a trusted origin.
  void AllowOrigin(const http::request<http::buffer_body>& req, http::fields& res) const;

  // Answer bytes and workers. A method runs only once a worker is free for it and the answer
  // bytes held are below the budget; while they are over it, the sender whose answer has gone out
  // least recently is closed to make room. False when the connection must close instead.
  // A light request (a method that usually answers without a worker, whose answer is small) goes
  // before every other waiting one and regardless of the bytes held, and keeps its slot.
  asio::awaitable<bool> AwaitRoomToAnswer(const std::shared_ptr<Connection>& conn, bool light);
  // The method started after AwaitRoomToAnswer has produced its answer (or failed to).
  void EndMethod();
  // Counts an answer of size bytes against the budget until ReleaseAnswer.
  void HoldAnswer(const std::shared_ptr<Connection>& conn, size_t size);
  void ReleaseAnswer(const std::shared_ptr<Connection>& conn);
  // Writes the answer, noting each step of progress for StalledSenderLocked.
  asio::awaitable<error_code> Send(const std::shared_ptr<Connection>& conn,
                                   http::response<http::string_body>& res);
  // With connsMu_ held: the sending connection whose answer has moved least recently (its client
  // reads least, or not at all), not already on its way out; null when there is none.
  std::shared_ptr<Connection> StalledSenderLocked() const;
  // With connsMu_ held: the connection that gives its slot to a newcomer when all are taken, with
  // the kind and line to log (none for an idle one); null when every connection is running a
  // method.
  struct SlotVictim {
    std::shared_ptr<Connection> conn;
    const char* kind = nullptr;
    const char* line = nullptr;
  };
  SlotVictim SlotVictimLocked() const;
  // With connsMu_ held: closes conn, whose slot becomes free at once and whose answer bytes are
  // counted as on their way back.
  void EvictLocked(const std::shared_ptr<Connection>& conn);
  void WakeWaitersLocked();

  PeerHooks peers_;
  const ServerOptions options_;
  std::atomic<mining::CpuMiner*> miner_{nullptr};
  StopQueue stop_;
  TipAnswerCache chainInfo_;
  Services svc_;
  MethodTable table_;
  RequestObserver observer_;
  std::string user_, pass_;
  util::BrowserPolicy browser_;  // set by Start, once the credentials are known
  util::LogLimiter refusals_;    // refused browser requests and closed slow readers

  std::mutex lifecycleMu_;  // Start and Close
  bool started_ = false;
  bool closed_ = false;
  std::atomic<uint16_t> port_{0};

  asio::io_context ioc_;
  const size_t maxConnections_;
  RoomChannel room_;
  std::optional<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::thread_pool> workers_;
  std::vector<std::thread> ioThreads_;

  std::mutex connsMu_;
  bool closing_ = false;
  std::set<std::shared_ptr<Connection>> conns_;  // evicted ones stay until their task ends
  size_t slotsTaken_ = 0;                        // conns_ that are not evicted
  size_t answerBytes_ = 0;                       // held by the answers of all connections
  size_t reclaiming_ = 0;      // of those, held by connections being closed to free them
  size_t methodsRunning_ = 0;  // methods started after AwaitRoomToAnswer
  size_t lightWaiting_ = 0;    // light requests waiting in AwaitRoomToAnswer
  std::vector<std::shared_ptr<Connection>> waiters_;  // waiting in AwaitRoomToAnswer
};

Status Server::Impl::Start(std::string_view addr) {
  std::lock_guard lock(lifecycleMu_);
  if (started_ || closed_) return {};
  auto hp = SplitHostPort(addr);
  if (!hp) {
    return Fail(Error::Wrapping(
        fmt::format("invalid RPC address {:?}: {}", addr, hp.error().message()), hp.error()));
  }
  if (!IsLocalHost(hp->host)) {
    Logf("[rpc] WARNING: binding RPC to non-localhost address {}", hp->host);
  }
  started_ = true;
  browser_ = {.allowedOrigins = options_.allowedOrigins,
              .allowedHosts = options_.allowedHosts,
              .checkHost = !AuthRequired()};
  Logf("[rpc] JSON-RPC server listening on {}", addr);
  // Listening happens here rather than in the serving task, so a caller that asked for port 0
  // can read the port as soon as Start returns; failure is still only logged.
  if (!Listen(std::string(addr), *hp)) return {};

  workers_ = std::make_unique<asio::thread_pool>(std::max(options_.workerThreads, 1));
  asio::co_spawn(acceptor_->get_executor(), AcceptLoop(), asio::detached);
  for (int i = 0; i < std::max(options_.ioThreads, 1); ++i) {
    ioThreads_.emplace_back([this] { ioc_.run(); });
  }
  return {};
}

bool Server::Impl::Listen(const std::string& addr, const HostPort& hp) {
  acceptor_.emplace(asio::make_strand(ioc_));
  if (auto failed = util::Listen(*acceptor_, hp)) {
    Logf("[rpc] server error: listen tcp {}: {}: {}", addr, failed->step, failed->ec.message());
    acceptor_.reset();
    return false;
  }
  error_code ec;
  port_.store(acceptor_->local_endpoint(ec).port());
  return true;
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  for (;;) {
    // Room first: while every slot is busy, clients wait in the listen backlog.
    while (!HasRoom()) {
      auto [room_ec] = co_await room_.async_receive(kAwait);
      if (room_ec) co_return;
    }
    auto [ec, socket] = co_await acceptor_->async_accept(asio::make_strand(ioc_), kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetry);
      co_await pause.async_wait(kAwait);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    // The idle connection that made room may have taken a request since; then this one waits,
    // the only connection held beyond the bound, until a slot is free.
    for (;;) {
      const Admission admission = Admit(conn);
      if (admission == Admission::kAdmitted) break;
      if (admission == Admission::kClosing) co_return;
      auto [room_ec] = co_await room_.async_receive(kAwait);
      if (room_ec) co_return;
    }
    asio::co_spawn(conn->stream.get_executor(), Serve(conn), asio::detached);
  }
}

bool Server::Impl::HasRoom() {
  std::lock_guard lock(connsMu_);
  return closing_ || slotsTaken_ < maxConnections_ || SlotVictimLocked().conn != nullptr;
}

Server::Impl::SlotVictim Server::Impl::SlotVictimLocked() const {
  // Idle connections are cheap to hold and cheap to open again: the one idle longest gives way,
  // so connections that sit idle cannot keep new clients out. One just accepted is given the time
  // to send its request first: otherwise, while clients keep connecting, each newcomer would be
  // closed by the next before it could ask anything.
  SlotVictim victim;
  const auto oldest_idle = [this, &victim](std::chrono::steady_clock::time_point since) {
    for (const auto& other : conns_) {
      if (other->busy || other->evicted || other->idleSince > since) continue;
      if (!victim.conn || other->idleSince < victim.conn->idleSince) victim.conn = other;
    }
    return victim.conn != nullptr;
  };
  if (oldest_idle(std::chrono::steady_clock::now() - kFirstRequestGrace)) return victim;
  // Then a client that does not read its answer: otherwise clients that send requests and never
  // read could hold every slot.
  if ((victim.conn = StalledSenderLocked())) {
    victim.kind = "slot";
    victim.line =
        "[rpc] closed a connection whose client does not read its answer, to free a slot "
        "for a new client";
    return victim;
  }
  // Then the request that has waited longest for a worker: while clients that do not read keep
  // every worker's answer stuck, newcomers would otherwise queue behind all of them, although a
  // call that needs no worker could be answered at once.
  for (const auto& other : conns_) {
    if (other->evicted || other->waitingSince == kNotWaiting || other->light) continue;
    if (!victim.conn || other->waitingSince < victim.conn->waitingSince) victim.conn = other;
  }
  if (victim.conn) {
    victim.kind = "queue";
    victim.line = "[rpc] closed a connection waiting for a worker, to free a slot for a new client";
    return victim;
  }
  oldest_idle(std::chrono::steady_clock::time_point::max());
  return victim;
}

Server::Impl::Admission Server::Impl::Admit(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(connsMu_);
  if (closing_) return Admission::kClosing;
  if (slotsTaken_ >= maxConnections_) {
    const SlotVictim victim = SlotVictimLocked();
    if (!victim.conn) return Admission::kFull;
    if (victim.kind != nullptr) refusals_.Log(victim.kind, victim.line);
    EvictLocked(victim.conn);
  }
  conn->idleSince = std::chrono::steady_clock::now();
  conns_.insert(conn);
  ++slotsTaken_;
  return Admission::kAdmitted;
}

bool Server::Impl::MarkBusy(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(connsMu_);
  if (conn->evicted || closing_) return false;
  conn->busy = true;
  return true;
}

void Server::Impl::MarkIdle(const std::shared_ptr<Connection>& conn) {
  bool full = false;
  {
    std::lock_guard lock(connsMu_);
    conn->busy = false;
    conn->idleSince = std::chrono::steady_clock::now();
    full = slotsTaken_ >= maxConnections_;
  }
  // Only an accept loop that found every slot taken waits for room.
  if (full) SignalRoom();
}

std::shared_ptr<Connection> Server::Impl::StalledSenderLocked() const {
  std::shared_ptr<Connection> stalled;
  for (const auto& conn : conns_) {
    if (!conn->sending || conn->evicted) continue;
    if (!stalled || conn->lastProgress < stalled->lastProgress) stalled = conn;
  }
  return stalled;
}

void Server::Impl::EvictLocked(const std::shared_ptr<Connection>& conn) {
  conn->evicted = true;
  --slotsTaken_;
  if (conn->sending && !conn->reclaimed) {
    conn->reclaimed = true;
    reclaiming_ += conn->held;
  }
  CloseNow(conn);
  // One waiting for a worker waits on its timer, not its socket.
  if (conn->waitingSince != kNotWaiting) {
    asio::post(conn->stream.get_executor(), [conn] { conn->wake.cancel(); });
  }
}

void Server::Impl::WakeWaitersLocked() {
  for (const auto& waiter : waiters_) {
    asio::post(waiter->stream.get_executor(), [waiter] { waiter->wake.cancel(); });
  }
  waiters_.clear();
}

asio::awaitable<bool> Server::Impl::AwaitRoomToAnswer(const std::shared_ptr<Connection>& conn,
                                                      bool light) {
  const size_t workers = std::max(options_.workerThreads, 1);
  const auto stop_waiting = [this, &conn] {
    if (conn->waitingSince == kNotWaiting) return;
    conn->waitingSince = kNotWaiting;
    if (conn->light) --lightWaiting_;
    conn->light = false;
  };
  for (;;) {
    {
      std::lock_guard lock(connsMu_);
      if (closing_ || conn->evicted) {
        stop_waiting();
        co_return false;
      }
      const bool room = light || (answerBytes_ < options_.answerBudget && lightWaiting_ == 0);
      if (room && methodsRunning_ < workers) {
        stop_waiting();
        ++methodsRunning_;
        co_return true;
      }
      if (conn->waitingSince == kNotWaiting) {
        conn->waitingSince = std::chrono::steady_clock::now();
        conn->light = light;
        if (light) ++lightWaiting_;
        // It may give its slot to a client waiting for one.
        if (slotsTaken_ >= maxConnections_ && !light) SignalRoom();
      }
      // Bytes already on their way back are not made room for twice.
      if (answerBytes_ - reclaiming_ >= options_.answerBudget) {
        if (auto victim = StalledSenderLocked()) {
          EvictLocked(victim);
          refusals_.Log("bytes",
                        "[rpc] closed a connection whose client does not read its "
                        "answer, to make room for other answers");
        }
      }
      waiters_.push_back(conn);
      // A wake-up is posted to this connection's strand, where it runs only once this coroutine
      // waits; the deadline is a second line of defence that costs nothing while all goes well.
      conn->wake.expires_after(std::chrono::seconds(1));
    }
    co_await conn->wake.async_wait(kAwait);
    std::lock_guard lock(connsMu_);
    std::erase(waiters_, conn);
  }
}

void Server::Impl::EndMethod() {
  std::lock_guard lock(connsMu_);
  --methodsRunning_;
  WakeWaitersLocked();
}

void Server::Impl::HoldAnswer(const std::shared_ptr<Connection>& conn, size_t size) {
  bool full = false;
  {
    std::lock_guard lock(connsMu_);
    answerBytes_ += size;
    conn->held = size;
    conn->sending = true;
    conn->lastProgress = std::chrono::steady_clock::now();
    full = slotsTaken_ >= maxConnections_;
  }
  // A sender may give its slot to a client waiting for one, should it turn out not to read.
  if (full) SignalRoom();
}

void Server::Impl::ReleaseAnswer(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(connsMu_);
  answerBytes_ -= conn->held;
  if (conn->reclaimed) reclaiming_ -= conn->held;
  conn->reclaimed = false;
  conn->held = 0;
  conn->sending = false;
  WakeWaitersLocked();
}

asio::awaitable<error_code> Server::Impl::Send(const std::shared_ptr<Connection>& conn,
                                               http::response<http::string_body>& res) {
  http::response_serializer<http::string_body> sr{res};
  while (!sr.is_done()) {
    auto [ec, n] = co_await http::async_write_some(conn->stream, sr, kAwait);
    if (ec) co_return ec;
    std::lock_guard lock(connsMu_);
    conn->lastProgress = std::chrono::steady_clock::now();
  }
  co_return error_code{};
}

std::optional<http::response<http::string_body>> Server::Impl::Refuse(
    const http::request<http::buffer_body>& req) {
  const unsigned version = req.version();
  const auto origin = HeaderValue(req, http::field::origin);
  // Browsers first: a page must not learn even whether credentials would pass, and a 401 would
  // make the browser ask the operator for them on the page's behalf.
  switch (util::CheckBrowserRequest(browser_, origin, HeaderValue(req, http::field::host))) {
    case util::BrowserVerdict::kAllowed:
      break;
    case util::BrowserVerdict::kForeignOrigin:
      refusals_.Logf("origin",
                     "[rpc] refused a request from a web page of origin {} (not in "
                     "--rpc-allow-origin)",
                     util::Quote(*origin));
      return PlainText(http::status::forbidden, req.version(),
                       "requests from web pages are not accepted\n");
    case util::BrowserVerdict::kForeignHost:
      refusals_.Logf("host",
                     "[rpc] refused a request for host {} (not an address of this node "
                     "nor in --rpc-allow-host)",
                     util::Quote(ToStd(req[http::field::host])));
      return PlainText(http::status::forbidden, req.version(), "unknown host name\n");
  }
  std::optional<http::response<http::string_body>> res;
  if (req.method() == http::verb::options && origin) {
    // The preflight of a page of a trusted origin: it may post JSON with credentials.
    res = PlainText(http::status::no_content, version, "");
    res->set(http::field::access_control_allow_methods, "POST");
    res->set(http::field::access_control_allow_headers, "Authorization, Content-Type");
    res->set(http::field::access_control_max_age, "600");
  } else if (AuthRequired() &&
             !CheckBasicAuth(ToStd(req[http::field::authorization]), user_, pass_)) {
    res = PlainText(http::status::unauthorized, version, "unauthorized\n");
    res->set(http::field::www_authenticate, kRealm);
  } else if (req.method_string() != "POST") {
    res = PlainText(http::status::method_not_allowed, version, "method not allowed\n");
  }
  if (res) AllowOrigin(req, *res);
  return res;
}

void Server::Impl::AllowOrigin(const http::request<http::buffer_body>& req,
                               http::fields& res) const {
  const auto origin = HeaderValue(req, http::field::origin);
  if (!origin) return;
  res.set(http::field::access_control_allow_origin, *origin);
  res.set(http::field::vary, "Origin");
}

void Server::Impl::Unregister(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(connsMu_);
    conns_.erase(conn);
    if (!conn->evicted) --slotsTaken_;
  }
  SignalRoom();
}

asio::awaitable<bool> Server::Impl::ReadBody(Connection& conn, beast::flat_buffer& buffer,
                                             http::request_parser<http::buffer_body>& parser,
                                             std::string& body, bool& truncated) {
  const auto length = parser.content_length();
  while (!parser.is_done()) {
    if (body.size() >= kMaxBodyBytes) {
      truncated = true;
      co_return true;
    }
    size_t step = kBodyStep;
    if (length) step = static_cast<size_t>(std::min<uint64_t>(*length - body.size(), step * 16));
    step = std::max<size_t>(std::min(step, kMaxBodyBytes - body.size()), 1);
    const size_t old = body.size();
    body.resize(old + step);
    parser.get().body().data = body.data() + old;
    parser.get().body().size = step;
    parser.get().body().more = true;
    error_code ec;
    if (buffer.size() > 0) {
      // What arrived with the head is taken at once, without a read that would complete only
      // through the scheduler.
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec == http::error::need_more) ec = {};
    }
    if (!ec && !parser.is_done() && parser.get().body().size > 0) {
      auto [read_ec, n] = co_await http::async_read(conn.stream, buffer, parser, kAwait);
      ec = read_ec;
    }
    body.resize(old + step - parser.get().body().size);
    if (ec && ec != http::error::need_buffer) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Server::Impl::Watch(std::shared_ptr<Connection> conn) {
  for (;;) {
    if (conn->ended) co_return;
    if (std::chrono::steady_clock::now() >= conn->deadline) {
      error_code ignored;
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      conn->stream.close();
      co_return;
    }
    // Wakes at the deadline as it stands; a deadline moved meanwhile is looked at then.
    conn->watchdog.expires_at(conn->deadline);
    co_await conn->watchdog.async_wait(kAwait);
  }
}

asio::awaitable<void> Server::Impl::Serve(std::shared_ptr<Connection> conn) {
  struct Release {
    Impl* self;
    std::shared_ptr<Connection> conn;
    ~Release() {
      conn->ended = true;
      conn->watchdog.cancel();
      self->Unregister(conn);
    }
  } release{this, conn};
  const auto expires_after = [&conn](std::chrono::milliseconds d) {
    conn->deadline = std::chrono::steady_clock::now() + d;
    // A watchdog asleep until a later time is woken to look at the nearer deadline.
    if (conn->deadline < conn->watchdog.expiry()) conn->watchdog.expires_at(conn->deadline);
  };
  const auto expires_never = [&conn] {
    conn->deadline = std::chrono::steady_clock::time_point::max();
  };
  asio::co_spawn(conn->stream.get_executor(), Watch(conn), asio::detached);

  beast::flat_buffer buffer;
  std::string body;
  bool unread = false;  // the client may still be sending a body that is not read
  try {
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);  // the body is cut at kMaxBodyBytes below, not refused
      // The whole request must arrive within the idle time-out.
      expires_after(options_.idleTimeout);
      auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, kAwait);
      if (ec) break;
      const auto& req = parser.get();
      const unsigned version = req.version();

      if (auto refusal = Refuse(req)) {
        // The body is not read; a connection that still carries one cannot be reused.
        const bool reuse = req.keep_alive() && parser.is_done();
        unread = !parser.is_done();
        if (!MarkBusy(conn)) break;
        refusal->keep_alive(reuse);
        refusal->prepare_payload();
        expires_after(options_.writeTimeout);
        auto [wec, wn] = co_await http::async_write(conn->stream, *refusal, kAwait);
        if (wec || !reuse) break;
        MarkIdle(conn);
        continue;
      }

      if (beast::iequals(req[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [cec, cn] = co_await http::async_write(conn->stream, cont, kAwait);
        if (cec) break;
      }
      body.clear();  // a small body's buffer is kept from one request to the next
      bool truncated = false;
      const bool read_ok = co_await ReadBody(*conn, buffer, parser, body, truncated);
      expires_never();
      const bool keep_alive = read_ok && !truncated && parser.get().keep_alive();
      unread = truncated || !read_ok;
      if (!MarkBusy(conn)) break;

      Call call{svc_, {}};
      std::string answer;
      if (!read_ok) {
        answer = encodeResponse(nullptr, RpcFail(kParseError, "failed to read request body"));
      } else {
        const auto start = std::chrono::steady_clock::now();
        Outcome outcome;
        // A small body is decoded here, and answered here when that needs no wait; the decoded
        // request goes to a worker otherwise. A large one goes to a worker whole: decoding
        // megabytes would hold up the other connections of this thread.
        std::optional<std::string> inline_answer;
        Request pending;
        const bool decoded = body.size() <= kInlineBodyBytes;
        if (decoded) inline_answer = AnswerInline(table_, call, body, pending, &outcome);
        if (inline_answer) {
          answer = std::move(*inline_answer);
        } else {
          const bool light = decoded && table_.HasInline(pending.method);
          if (!co_await AwaitRoomToAnswer(conn, light)) break;
          struct MethodEnd {
            Impl* self;
            ~MethodEnd() { self->EndMethod(); }
          } method_end{this};
          const size_t budget = options_.answerBudget;
          answer = co_await asio::co_spawn(
              workers_->get_executor(),
              [this, &call, &body, &pending, &outcome, decoded,
               budget]() -> asio::awaitable<std::string> {
                if (!decoded) {
                  if (auto quick = AnswerInline(table_, call, body, pending, &outcome)) {
                    co_return std::move(*quick);
                  }
                }
                std::string text = HandleRequest(table_, call, pending, &outcome);
                if (text.size() > budget) {
                  outcome.failed = true;
                  text = encodeResponse(
                      pending.id,
                      RpcFail(kInternalError,
                              fmt::format("answer too large: {} bytes, more than the {} bytes "
                                          "the server holds for answers at once",
                                          text.size(), budget)));
                }
                co_return text;
              },
              asio::use_awaitable);
        }
        if (observer_) {
          observer_(outcome.method, std::chrono::steady_clock::now() - start, outcome.failed);
        }
      }
      // A large body's buffer is not kept while the answer is sent, nor for the next request.
      if (body.capacity() > kInlineBodyBytes) std::string().swap(body);
      http::response<http::string_body> res{http::status::ok, version};
      res.set(http::field::content_type, "application/json");
      AllowOrigin(req, res);
      res.keep_alive(keep_alive);
      res.body() = std::move(answer);
      res.prepare_payload();
      // Nothing more is read until this answer has gone: a client that sends requests and does
      // not read their answers is held to one unsent answer, and closed when its time is up or
      // when its bytes or its slot are needed.
      HoldAnswer(conn, res.body().size());
      expires_after(options_.writeTimeout);
      const error_code wec = co_await Send(conn, res);
      ReleaseAnswer(conn);
      if (call.afterReply) call.afterReply();
      if (wec || !keep_alive) break;
      MarkIdle(conn);
    }
  } catch (const std::exception& e) {
    Logf("[rpc] connection error: {}", e.what());
  }
  error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread) {
    conn->stream.expires_after(kLinger);
    std::array<char, 16 << 10> scratch;
    for (;;) {
      auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
    }
  }
  conn->stream.close();
}

void Server::Impl::Close() {
  // Held throughout, so that a second Close returns only once the first has joined everything.
  std::lock_guard lock(lifecycleMu_);
  if (closed_) return;
  closed_ = true;
  if (!acceptor_) return;  // never listened: no task or thread to end
  asio::post(acceptor_->get_executor(), [this] {
    error_code ignored;
    acceptor_->close(ignored);
    room_.cancel();  // ends an accept loop that waits for a free slot
    room_.close();
  });
  {
    std::lock_guard conns_lock(connsMu_);
    closing_ = true;
    WakeWaitersLocked();
    for (const auto& conn : conns_) {
      asio::post(conn->stream.get_executor(), [conn] {
        error_code ignored;
        conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        conn->stream.close();
      });
    }
  }
  // Each connection task ends once its socket is closed, after the method it may be awaiting has
  // returned; the I/O threads return when the last task has ended.
  for (auto& t : ioThreads_) t.join();
  ioThreads_.clear();
  workers_->join();
  port_.store(0);
}

Server::Server(chain::Blockchain& chain, mempool::TxPool& pool, PeerHooks peers,
               const chain::ChainParams& params, ServerOptions options)
    : impl_(std::make_unique<Impl>(chain, pool, std::move(peers), params, options)) {}

Server::~Server() = default;

void Server::SetAuth(std::string user, std::string pass) {
  impl_->SetAuth(std::move(user), std::move(pass));
}
void Server::SetMiner(mining::CpuMiner* miner) { impl_->SetMiner(miner); }
void Server::SetRequestObserver(RequestObserver observer) {
  impl_->SetRequestObserver(std::move(observer));
}

Status Server::Start(std::string_view addr) { return impl_->Start(addr); }
void Server::Close() { impl_->Close(); }
uint16_t Server::Port() const { return impl_->Port(); }
StopQueue& Server::StopCh() { return impl_->StopCh(); }

}  // namespace dvnt::rpc
