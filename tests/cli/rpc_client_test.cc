// The client's connection to the node against a small HTTP server on 127.0.0.1: many calls share
// one connection, and a connection the server closed (after an answer, or while idle) is replaced
// without the caller noticing.
#include "cli/rpc_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace dvnt::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Echoes each request body. It ends a connection after `answersPerConnection` answers, saying so
// in the last answer when `announceClose`, or silently (as an idle timeout would) otherwise.
class EchoServer {
 public:
  EchoServer(int answersPerConnection, bool announceClose)
      : perConnection_(answersPerConnection), announce_(announceClose) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Run() {
    while (true) {
      tcp::socket socket(ioc_);
      acceptor_.accept(socket);
      if (stop_) return;
      ++accepted_;
      beast::flat_buffer buffer;
      for (int n = 1; n <= perConnection_; ++n) {
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(socket, buffer, req, ec);
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = req.body();
        res.keep_alive(!(announce_ && n == perConnection_));
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec) break;
      }
    }
  }

  const int perConnection_;
  const bool announce_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ConnectionTest, CallsShareAConnectionAndAClosedOneIsReplaced) {
  struct Case {
    const char* name;
    int perConnection;
    bool announce;
    int expectedConnections;
  };
  const Case cases[] = {
      {"kept", 1000, false, 1},
      {"closed by the answer", 100, true, 10},
      {"closed while idle", 100, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer server(c.perConnection, c.announce);
    Connection conn(Endpoint{"127.0.0.1", server.Port(), "", ""});
    for (int i = 0; i < 1000; ++i) {
      const std::string body = "{\"n\":" + std::to_string(i) + "}";
      auto answer = conn.Post(body, 5s);
      ASSERT_TRUE(answer) << i << ": " << answer.error().message();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, body);
    }
    EXPECT_EQ(conn.Opened(), static_cast<size_t>(c.expectedConnections));
    EXPECT_EQ(server.Accepted(), c.expectedConnections);
  }
}

TEST(ConnectionTest, NoNodeIsReportedUnreachable) {
  uint16_t port = 0;
  {
    asio::io_context ioc;
    tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  Connection conn(Endpoint{"127.0.0.1", port, "", ""});
  auto answer = conn.Post("{}", 1s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), ErrUnreachable)) << answer.error().message();
}

}  // namespace
}  // namespace dvnt::cli
