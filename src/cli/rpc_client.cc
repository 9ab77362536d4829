#include "cli/rpc_client.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace dvnt::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

const Error ErrUnreachable("node unreachable");

std::string BasicAuthorization(const std::string& user, const std::string& password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out = "Basic ";
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<uint8_t>(in[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

Result<HttpAnswer> PostJson(const Endpoint& endpoint, const std::string& body,
                            std::chrono::seconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  const auto unreachable = [&](const std::string& reason) {
    return Fail(Error::Wrapping(fmt::format("could not connect to the node at {}:{}: {}",
                                            endpoint.host, endpoint.port, reason),
                                ErrUnreachable));
  };
  auto addresses = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
  if (ec) return unreachable(ec.message());
  stream.expires_after(timeout);
  stream.connect(addresses, ec);
  if (ec) return unreachable(ec.message());

  http::request<http::string_body> req(http::verb::post, "/", 11);
  req.set(http::field::host, endpoint.host);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::user_agent, "dorvante-cli");
  if (!endpoint.user.empty() || !endpoint.password.empty()) {
    req.set(http::field::authorization, BasicAuthorization(endpoint.user, endpoint.password));
  }
  req.keep_alive(false);
  req.body() = body;
  req.prepare_payload();

  const auto broken = [&](const beast::error_code& e) {
    return Failf("read answer from {}:{}: {}", endpoint.host, endpoint.port, e.message());
  };
  http::write(stream, req, ec);
  if (ec) return broken(ec);
  beast::flat_buffer buffer;
  // The node's answers can be large (a snapshot, a long history); the limit only guards against an
  // endless stream from something that is not a node. The body grows as its bytes arrive: a
  // declared length is not reserved up front, or a peer that only claims a gigabyte would get one.
  http::response_parser<http::dynamic_body> parser;
  parser.body_limit(1ull << 30);
  http::read(stream, buffer, parser, ec);
  if (ec) return broken(ec);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return HttpAnswer{static_cast<int>(parser.get().result_int()),
                    beast::buffers_to_string(parser.get().body().data())};
}

}  // namespace dvnt::cli
