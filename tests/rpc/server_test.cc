// The HTTP side over real connections on 127.0.0.1: credentials, the method check, the body limit,
// the envelope and its nesting limit, requests of web pages and foreign host names, stop,
// time-outs, the connection bound and who gives way under it, clients that do not read and the
// budget of answers they hold, and listening failures.
#include "rpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

#include "rpc/rpc_fixture.h"
#include "util/log.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using rpc::Json;
using ::testing::HasSubstr;

// Collects the logged lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = util::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(20));  // without the date-time prefix
    });
  }
  ~LogCapture() { util::SetLogSink(previous_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  util::LogSink previous_;
};

// depth empty arrays, each inside the one before: [[[]]] for 3.
std::string NestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

constexpr const char* kParseFailure =
    R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})";

TEST(RpcServerTest, CredentialsThenMethod) {
  RpcHarness h({.user = "alice", .pass = "s3cret"});
  const std::string good = BasicAuth("alice", "s3cret");
  const std::string body = R"({"id":1,"method":"getblockcount"})";
  const struct {
    std::string method;
    std::string auth;  // empty: no Authorization header
    int status;
    std::string body;
  } cases[] = {
      {"GET", "", 401, "unauthorized\n"},
      {"POST", "", 401, "unauthorized\n"},
      {"POST", BasicAuth("alice", "wrong"), 401, "unauthorized\n"},
      {"POST", BasicAuth("bob", "s3cret"), 401, "unauthorized\n"},
      {"POST", "Basic !!!!", 401, "unauthorized\n"},
      {"GET", good, 405, "method not allowed\n"},
      {"PUT", good, 405, "method not allowed\n"},
      {"POST", good, 200,
       "{\"id\":1,\"result\":null,\"error\":{\"code\":-32601,\"message\":\"method not found: "
       "getblockcount\"}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.auth);
    HttpClient client(h.port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.auth.empty()) headers.emplace_back("Authorization", c.auth);
    HttpReply reply = client.Send(c.method, c.method == "GET" ? "" : body, headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.wwwAuthenticate, c.status == 401 ? "Basic realm=\"dorvante-rpc\"" : "");
    EXPECT_EQ(reply.contentType,
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }

  // Without credentials on the server, a GET reaches the method check.
  RpcHarness open;
  EXPECT_EQ(open.client().Send("GET", "").status, 405);
  EXPECT_EQ(open.client().Post(body).status, 200);
}

TEST(RpcServerTest, EnvelopeAnswers) {
  RpcHarness h;
  const std::string best = util::ToHex(h.chain().BestHash());
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      // Nesting deeper than 64 is refused before it is parsed; the server answers on.
      {R"({"jsonrpc":"1.0","id":)" + NestedArrays(100'000) + R"(,"method":"getblockcount"})",
       kParseFailure},
      {R"({"id":)" + NestedArrays(64) + R"(,"method":"getblockhash","params":[0]})", kParseFailure},
      {R"({"id":)" + NestedArrays(63) + R"(,"method":"getblockhash","params":[0]})",
       R"({"id":)" + NestedArrays(63) + R"(,"result":")" + best + R"(","error":null})"},
      // The id comes back unchanged, with the members in envelope order.
      {R"({"id":7,"method":"getblockcount"})",
       R"({"id":7,"result":null,"error":{"code":-32601,"message":"method not found: getblockcount"}})"},
      {R"({"id":"x","method":""})",
       R"({"id":"x","result":null,"error":{"code":-32601,"message":"method not found: "}})"},
      {R"({"id":{"b":1,"a":[true]},"method":"<Stop>"})",
       R"({"id":{"a":[true],"b":1},"result":null,"error":{"code":-32601,"message":"method not found: \u003cStop\u003e"}})"},
      // A batch, trailing data and a bad params member do not decode.
      {R"([{"id":1,"method":"getmininginfo"}])",
       R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"},
      {R"({"id":1,"method":"getmininginfo"} {})",
       R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"},
      // The parser would stop at a NUL byte and run the first object alone.
      {std::string(R"({"id":1,"method":"getmininginfo"})") + '\0' + R"({"method":"stop"})",
       kParseFailure},
      {R"({"id":1,"method":"getblockhash","params":0})",
       R"({"id":null,"result":null,"error":{"code":-32700,"message":"failed to parse JSON"}})"},
      // Extra parameters are ignored.
      {R"({"id":2,"method":"getblockhash","params":["0",1,2,3]})",
       R"({"id":2,"result":")" + best + R"(","error":null})"},
  };
  for (const auto& c : cases) {
    HttpReply reply = h.client().Post(c.body);
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.body, c.want + "\n");
    EXPECT_TRUE(reply.keepAlive);
  }

  // Member names match in any letter case; the request had no id.
  Json reply = Json::parse(h.client().Post(R"({"METHOD":"getmininginfo"})").body);
  EXPECT_TRUE(reply["id"].is_null());
  EXPECT_TRUE(reply["error"].is_null());
  EXPECT_EQ(reply["result"]["chain"], "testnet");
}

TEST(RpcServerTest, BodyIsCutAtFourMebibytes) {
  RpcHarness h;
  // A request that would be valid, were it not 5 MiB long.
  std::string body = R"({"id":3,"method":"getblockhash","params":["0"],"pad":")";
  body += std::string(5 << 20, 'a');
  body += "\"}";
  HttpReply reply = h.client().Post(body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"id\":null,\"result\":null,\"error\":{\"code\":-32700,\"message\":\"failed to parse "
            "JSON\"}}\n");
  EXPECT_FALSE(reply.keepAlive);  // the rest of the body was never read

  // Just under the limit it is served.
  body = R"({"id":3,"method":"getblockhash","params":["0"],"pad":")";
  body += std::string((4 << 20) - body.size() - 2, 'a');
  body += "\"}";
  ASSERT_EQ(body.size(), 4u << 20);
  HttpClient fresh(h.port());
  reply = fresh.Post(body);
  EXPECT_THAT(reply.body, HasSubstr(R"("id":3,"result":")"));
  EXPECT_TRUE(reply.keepAlive);
}

TEST(RpcServerTest, StopAnswersThenQueuesOneRequest) {
  RpcHarness h;
  std::promise<void> notified;
  std::atomic<int> notifications{0};
  h.server().StopCh().SetNotifier([&] {
    if (notifications++ == 0) notified.set_value();
  });
  HttpReply first = h.client().Post(R"({"id":"a","method":"stop"})");
  EXPECT_EQ(first.body, "{\"id\":\"a\",\"result\":\"Dorvant node stopping.\",\"error\":null}\n");
  notified.get_future().wait();
  // A second request while the first waits is answered the same way and changes nothing.
  HttpReply second = h.client().Post(R"({"id":"a","method":"stop"})");
  EXPECT_EQ(second.body, first.body);
  EXPECT_TRUE(h.server().StopCh().TryReceive());
  EXPECT_FALSE(h.server().StopCh().TryReceive());
  EXPECT_EQ(notifications.load(), 1);
}

// The process entry closes the server as soon as it is told; the reply still reaches the client.
TEST(RpcServerTest, StopReplyArrivesBeforeTheConnectionsClose) {
  for (int round = 0; round < 5; ++round) {
    RpcHarness h;
    std::promise<void> notified;
    h.server().StopCh().SetNotifier([&] { notified.set_value(); });
    std::thread closer([&] {
      notified.get_future().wait();
      h.server().Close();
    });
    HttpReply reply = h.client().Post(R"({"id":1,"method":"stop"})");
    closer.join();
    EXPECT_EQ(reply.body, "{\"id\":1,\"result\":\"Dorvant node stopping.\",\"error\":null}\n");
    EXPECT_TRUE(h.client().ServerClosed());
    EXPECT_EQ(h.server().Port(), 0);
  }
}

TEST(RpcServerTest, WebPagesAndForeignHostNamesAreRefused) {
  const rpc::ServerOptions options{.allowedOrigins = {"http://127.0.0.1:8080"},
                                   .allowedHosts = {"node.lan"}};
  RpcHarness open({.options = options});
  RpcHarness guarded({.options = options, .user = "alice", .pass = "s3cret"});
  const std::string auth = BasicAuth("alice", "s3cret");
  const std::string trusted = "http://127.0.0.1:8080";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    RpcHarness& h;
    std::string method;
    Headers headers;
    int status;
    std::string allowOrigin;  // the CORS header expected, empty for none
  } cases[] = {
      {"a tool", open, "POST", {}, 200, ""},
      {"a page of another origin", open, "POST", {{"Origin", "http://evil.example"}}, 403, ""},
      {"a sandboxed page", open, "POST", {{"Origin", "null"}}, 403, ""},
      {"a trusted page", open, "POST", {{"Origin", trusted}}, 200, trusted},
      {"another page's preflight",
       open,
       "OPTIONS",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       403,
       ""},
      {"a trusted page's preflight",
       open,
       "OPTIONS",
       {{"Origin", trusted}, {"Access-Control-Request-Method", "POST"}},
       204,
       trusted},
      {"OPTIONS from a tool", open, "OPTIONS", {}, 405, ""},
      {"a rebound name", open, "POST", {{"Host", "evil.example:19332"}}, 403, ""},
      {"a rebound name, trusted origin",
       open,
       "POST",
       {{"Host", "evil.example"}, {"Origin", trusted}},
       403,
       ""},
      {"localhost", open, "POST", {{"Host", "localhost:19332"}}, 200, ""},
      {"an IPv6 literal", open, "POST", {{"Host", "[::1]:19332"}}, 200, ""},
      {"an allowed name", open, "POST", {{"Host", "NODE.lan:19332"}}, 200, ""},
      {"credentials, any name",
       guarded,
       "POST",
       {{"Host", "evil.example"}, {"Authorization", auth}},
       200,
       ""},
      {"credentials, a page of another origin",
       guarded,
       "POST",
       {{"Origin", "http://evil.example"}, {"Authorization", auth}},
       403,
       ""},
      {"no credentials, a page of another origin",
       guarded,
       "POST",
       {{"Origin", "http://evil.example"}},
       403,
       ""},
      {"no credentials, a trusted page", guarded, "POST", {{"Origin", trusted}}, 401, trusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.h.port());
    HttpReply reply =
        client.Send(c.method, R"({"id":1,"method":"getblockhash","params":[0]})", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["access-control-allow-origin"], c.allowOrigin);
    if (c.status == 403) {
      EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
      EXPECT_EQ(reply.wwwAuthenticate, "");  // no login dialog on a page's behalf
    }
    if (c.status == 200) {
      EXPECT_THAT(reply.body, HasSubstr("\"error\":null"));
    }
  }
}

TEST(RpcServerTest, SilentConnectionsAreClosed) {
  RpcHarness h({.options = {.idleTimeout = 200ms}});
  HttpClient silent(h.port());
  EXPECT_TRUE(silent.ServerClosed());

  // A request that never finishes its header is cut off the same way.
  HttpClient trickle(h.port());
  boost::asio::write(trickle.socket(), boost::asio::buffer(std::string("POST / HTTP/1.1\r\n")));
  EXPECT_TRUE(trickle.ServerClosed());

  // A client that sends its requests in time is served throughout.
  HttpClient busy(h.port());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(busy.Call("getblockhash", {0})["result"], util::ToHex(h.chain().BestHash()));
  }
}

// True when the server has closed the socket: a read would see the end of the stream at once.
bool ClosedNow(HttpClient& client) {
  pollfd pfd{client.socket().native_handle(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1 && client.ServerClosed();
}

TEST(RpcServerTest, IdleConnectionsGiveWayToNewClients) {
  RpcHarness h({.options = {.maxConnections = 3}});
  const Json best = util::ToHex(h.chain().BestHash());
  // Every slot held by an idle connection: the harness's client, idle since it connected, and two
  // that never send anything, admitted in that order. (Had the harness's client been answered
  // first, the test could not tell when the server has marked it idle again.)
  std::vector<std::unique_ptr<HttpClient>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<HttpClient>(h.port()));

  // Each new client is served at once, and the connection idle longest is the one closed.
  HttpClient first(h.port());
  EXPECT_EQ(first.Call("getblockhash", {0})["result"], best);
  EXPECT_TRUE(h.client().ServerClosed());
  HttpClient second(h.port());
  EXPECT_EQ(second.Call("getblockhash", {0})["result"], best);
  EXPECT_TRUE(silent[0]->ServerClosed());
  EXPECT_FALSE(ClosedNow(*silent[1]));
  EXPECT_EQ(first.Call("getblockhash", {0})["result"], best);
}

TEST(RpcServerTest, BusyConnectionsKeepTheirSlot) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HarnessSetup setup{.options = {.maxConnections = 1}};
  setup.peers.peerCount = [] { return int64_t{1}; };
  setup.peers.peerInfo = [&] {
    entered.set_value();
    released.wait();
    rpc::PeerInfo peer;
    peer.addr = "127.0.0.1:1";
    return std::vector<rpc::PeerInfo>{peer};
  };
  RpcHarness h(std::move(setup));
  // The harness's client holds the one slot with a call in progress.
  std::future<Json> busy =
      std::async(std::launch::async, [&] { return h.client().Call("getpeerinfo"); });
  entered.get_future().wait();

  HttpClient waiting(h.port());
  std::future<HttpReply> answer =
      std::async(std::launch::async, [&] { return waiting.Post(R"({"id":9,"method":"x"})"); });
  pollfd pfd{waiting.socket().native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 300), 0);  // not served while the call is in progress
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  release.set_value();
  // The call in progress was answered in full; idle afterwards, its connection gave way.
  EXPECT_EQ(busy.get()["result"][0]["addr"], "127.0.0.1:1");
  EXPECT_THAT(answer.get().body, HasSubstr("\"id\":9"));
  EXPECT_TRUE(h.client().ServerClosed());
}

TEST(RpcServerTest, ClientThatDoesNotReadIsClosed) {
  RpcHarness h({.options = {.writeTimeout = 1s}});
  const Json best = util::ToHex(h.chain().BestHash());
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket hostile(ioc);
  hostile.open(asio::ip::tcp::v4());
  hostile.set_option(asio::socket_base::receive_buffer_size(4096));
  hostile.connect({asio::ip::address_v4::loopback(), h.port()});
  // Pipelined requests whose answers each echo a 1 MiB id, sent until the server gives up on the
  // connection; none of the answers is ever read.
  const std::string body =
      R"({"id":")" + std::string(1 << 20, 'x') + R"(","method":"getblockhash","params":[0]})";
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::future<boost::system::error_code> flood = std::async(std::launch::async, [&] {
    boost::system::error_code ec;
    while (!ec) asio::write(hostile, asio::buffer(request), ec);
    return ec;
  });

  // Another client is served meanwhile and afterwards.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.Result("getblockhash", {0}), best);
  const bool dropped = flood.wait_for(60s) == std::future_status::ready;
  if (!dropped) {
    boost::system::error_code ignored;
    hostile.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);  // unblocks the writer
  }
  ASSERT_TRUE(dropped) << "the server kept a client that does not read";
  const boost::system::error_code ec = flood.get();
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      << ec.message();
  EXPECT_EQ(h.Result("getblockhash", {0}), best);
}

// A connection that sends pipelined requests whose answers each echo a 1 MiB id and never reads
// them, from its own thread, until the server closes it.
class NonReader {
 public:
  explicit NonReader(uint16_t port) : socket_(ioc_) {
    namespace asio = boost::asio;
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.connect({asio::ip::address_v4::loopback(), port});
    const std::string body =
        R"({"id":")" + std::string(1 << 20, 'x') + R"(","method":"getblockhash","params":[0]})";
    request_ =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    flood_ = std::async(std::launch::async, [this] {
      boost::system::error_code ec;
      while (!ec) boost::asio::write(socket_, boost::asio::buffer(request_), ec);
    });
  }
  ~NonReader() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);  // ends the writer
    flood_.wait();
  }
  // True once the server has closed the connection, waiting at most for.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    return flood_.wait_for(wait) == std::future_status::ready;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string request_;
  std::future<void> flood_;
};

// Far beyond a test's length: only the bounds under test can close a client that does not read.
constexpr auto kForever = std::chrono::milliseconds(10min);

TEST(RpcServerTest, ClientsThatDoNotReadGiveTheirSlotsToNewClients) {
  RpcHarness h({.options = {.writeTimeout = kForever, .maxConnections = 4}});
  std::vector<std::unique_ptr<NonReader>> hostile;
  for (int i = 0; i < 4; ++i) hostile.push_back(std::make_unique<NonReader>(h.port()));
  // Every slot is held by a client whose answer does not move; a newcomer is served all the same.
  HttpClient honest(h.port());
  EXPECT_EQ(honest.Call("getblockhash", {0})["result"], util::ToHex(h.chain().BestHash()));
  const auto closed_one = [&hostile] {
    return std::ranges::any_of(hostile, [](auto& c) { return c->ClosedWithin(10ms); });
  };
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !closed_one() && std::chrono::steady_clock::now() < deadline;) {
  }
  EXPECT_TRUE(closed_one());
}

TEST(RpcServerTest, AnswersHeldAtOnceStayWithinTheBudget) {
  constexpr size_t kBudget = 3 << 20;  // three of the hostile answers, a little over 1 MiB each
  RpcHarness h({.options = {.writeTimeout = kForever, .answerBudget = kBudget}});
  std::vector<std::unique_ptr<NonReader>> hostile;
  for (int i = 0; i < 8; ++i) hostile.push_back(std::make_unique<NonReader>(h.port()));
  const Json best = util::ToHex(h.chain().BestHash());
  EXPECT_EQ(HttpClient(h.port()).Call("getblockhash", {0})["result"], best);
  // Once the budget is used up, each further answer closes the client whose answer moved least
  // recently: of eight, no more than five are left holding answers (those in the budget, and one
  // built by each worker while the budget still had room).
  const auto closed = [&hostile] {
    return std::ranges::count_if(hostile, [](auto& c) { return c->ClosedWithin(0ms); });
  };
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       closed() < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(closed(), 3);
  EXPECT_EQ(HttpClient(h.port()).Call("getblockhash", {0})["result"], best);

  // An answer larger than the whole budget is refused rather than built beside the others.
  const std::string id(kBudget, 'y');
  Json reply =
      Json::parse(HttpClient(h.port())
                      .Post(R"({"id":")" + id + R"(","method":"getblockhash","params":[0]})")
                      .body);
  EXPECT_EQ(reply["id"], id);
  EXPECT_EQ(reply["error"]["code"], -32603);
  EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr("answer too large: "));
}

TEST(RpcServerTest, ListeningFailuresAreLoggedAndTheServerStaysUp) {
  RpcHarness h;
  LogCapture logs;
  const std::string taken = "127.0.0.1:" + std::to_string(h.port());
  rpc::Server second(h.chain(), h.pool(), {}, h.tc().params());
  EXPECT_TRUE(second.Start(taken));
  EXPECT_EQ(second.Port(), 0);
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("[rpc] JSON-RPC server listening on " + taken,
                                                   "[rpc] server error: listen tcp " + taken +
                                                       ": bind: Address already in use"));
  second.Close();
  EXPECT_EQ(h.Result("getblockhash", {0}), util::ToHex(h.chain().BestHash()));

  // An address of no interface of this machine: warned about, and never listened on.
  rpc::Server elsewhere(h.chain(), h.pool(), {}, h.tc().params());
  EXPECT_TRUE(elsewhere.Start("192.0.2.1:0"));
  EXPECT_EQ(elsewhere.Port(), 0);
  EXPECT_THAT(logs.lines(),
              ::testing::IsSupersetOf({"[rpc] WARNING: binding RPC to non-localhost address "
                                       "192.0.2.1",
                                       "[rpc] server error: listen tcp 192.0.2.1:0: bind: Cannot "
                                       "assign requested address"}));

  rpc::Server bad(h.chain(), h.pool(), {}, h.tc().params());
  auto st = bad.Start("nonsense");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "invalid RPC address \"nonsense\": address nonsense: missing port in address");
  bad.Close();
  bad.Close();
}

}  // namespace
}  // namespace dvnt::testing
