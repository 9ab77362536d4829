/*
 * Makes blocking JSON-RPC calls over one HTTP connection that is kept between calls. Call builds
 * the request, connects if no stream is open, and has Run drive each asynchronous step on a
 * private io_context, which is what lets a blocking call obey a deadline. A transport error or a
 * reply that ends keep-alive drops the stream, and the next attempt or call opens a new one.
 * Stream, buffer and id counter are shared without a lock, so calls on one object must not
 * overlap.
 */
#include "simnet/rpc_conn.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "cli/rpc_client.h"
#include "util/host_port.h"

namespace dvnt::simnet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct RpcConn::Impl {
  // Declared before stream so that it is destroyed after it; the stream's socket and timers belong
  // to this context.
  asio::io_context io;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::string host;
  std::string port;
  std::string authorization;
  uint64_t nextId = 1;

  // Runs one asynchronous step to completion under the stream's deadline.
  template <typename Start>
  beast::error_code Run(Start start) {
    beast::error_code result = asio::error::would_block;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // A run() that has finished its work leaves the context stopped, and the next run() would
    // return at once without this. The handler writes to a local by reference, which holds because
    // run() returns only when the step is done.
    io.restart();
    io.run();
    return result;
  }

  beast::error_code Connect(std::chrono::milliseconds timeout) {
    stream.emplace(io);
    tcp::resolver resolver(io);
    beast::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return ec;
    // The timeout covers connecting, not the name lookup above, which is synchronous.
    stream->expires_after(timeout);
    return Run([&](auto handler) { stream->async_connect(endpoints, handler); });
  }
};

RpcConn::RpcConn(std::string_view addr, std::string_view user, std::string_view password)
    : addr_(addr), impl_(std::make_unique<Impl>()) {
  // An address that does not split fails at the first call, as one that does not resolve.
  util::HostPort hp = util::SplitHostPort(addr).value_or(util::HostPort{});
  impl_->host = std::move(hp.host);
  impl_->port = std::move(hp.port);
  if (!user.empty() || !password.empty()) {
    impl_->authorization = cli::BasicAuthorization(std::string(user), std::string(password));
  }
}

RpcConn::~RpcConn() = default;

Result<nlohmann::json> RpcConn::Call(std::string_view method, nlohmann::json params,
                                     std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  const nlohmann::json body = {{"jsonrpc", "1.0"},
                               {"id", c.nextId++},
                               {"method", std::string(method)},
                               {"params", std::move(params)}};
  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set(http::field::host, c.host);
  req.set(http::field::content_type, "application/json");
  if (!c.authorization.empty()) req.set(http::field::authorization, c.authorization);
  req.keep_alive(true);
  req.body() = body.dump();
  // Sets the content length from the body, so it must come after the body is assigned.
  req.prepare_payload();

  // A kept connection the node has closed in the meantime fails on first use: one more try on a
  // fresh connection tells that apart from a node that is really gone.
  beast::error_code ec;
  http::response<http::string_body> res;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Decides whether a failure is final: a kept connection earns a second attempt, a new one does
    // not.
    const bool fresh = !c.stream || !c.stream->socket().is_open();
    if (fresh) {
      if ((ec = c.Connect(timeout))) break;
    }
    // Write and read share this one deadline, separate from that of Connect. With a timeout of 5
    // s, a stalled kept connection followed by a slow new one can take 15 s plus lookups.
    c.stream->expires_after(timeout);
    ec = c.Run([&](auto handler) { http::async_write(*c.stream, req, handler); });
    if (!ec) {
      // Clears whatever an earlier failed attempt or call left half read.
      res = {};
      c.buffer.clear();
      ec = c.Run([&](auto handler) { http::async_read(*c.stream, c.buffer, res, handler); });
    }
    if (!ec) break;
    c.stream.reset();
    if (fresh) break;
  }
  if (ec) return Failf("rpc {} at {}: {}", method, addr_, ec.message());
  if (!res.keep_alive()) c.stream.reset();

  // The body is parsed whatever the HTTP status, so an error the node describes in JSON is
  // reported in its own words.
  auto answer = nlohmann::json::parse(res.body(), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return Failf("rpc {} at {}: HTTP {} with a body that is not a JSON object", method, addr_,
                 res.result_int());
  }
  if (auto err = answer.find("error"); err != answer.end() && !err->is_null()) {
    const auto msg = err->is_object() ? err->value("message", err->dump()) : err->dump();
    return Failf("rpc {} at {}: {}", method, addr_, msg);
  }
  // A missing result is returned as JSON null, not as an error.
  return answer.value("result", nlohmann::json());
}

}  // namespace dvnt::simnet
