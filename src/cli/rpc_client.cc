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

struct Connection::Stream {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
};

Connection::Connection(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
Connection::~Connection() {
  if (!stream_) return;
  beast::error_code ignored;
  stream_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

Result<HttpAnswer> Connection::Post(const std::string& body, std::chrono::seconds timeout) {
  const auto unreachable = [&](const std::string& reason) {
    return Fail(Error::Wrapping(fmt::format("could not connect to the node at {}:{}: {}",
                                            endpoint_.host, endpoint_.port, reason),
                                ErrUnreachable));
  };
  const auto broken = [&](const beast::error_code& e) {
    return Failf("read answer from {}:{}: {}", endpoint_.host, endpoint_.port, e.message());
  };
  http::request<http::string_body> req(http::verb::post, "/", 11);
  req.set(http::field::host, endpoint_.host);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::user_agent, "dorvante-cli");
  if (!endpoint_.user.empty() || !endpoint_.password.empty()) {
    req.set(http::field::authorization, BasicAuthorization(endpoint_.user, endpoint_.password));
  }
  req.keep_alive(true);
  req.body() = body;
  req.prepare_payload();

  for (int attempt = 0;; ++attempt) {
    const bool reused = stream_ != nullptr;
    beast::error_code ec;
    if (!reused) {
      auto fresh = std::make_unique<Stream>();
      tcp::resolver resolver(fresh->ioc);
      auto addresses = resolver.resolve(endpoint_.host, std::to_string(endpoint_.port), ec);
      if (ec) return unreachable(ec.message());
      fresh->stream.expires_after(timeout);
      fresh->stream.connect(addresses, ec);
      if (ec) return unreachable(ec.message());
      stream_ = std::move(fresh);
      ++opened_;
    }
    // A kept connection may have been closed by the node while we did not use it: then it fails
    // before any of the answer arrives, and one fresh connection is tried.
    const auto retry = [&] { return reused && attempt == 0; };
    stream_->stream.expires_after(timeout);
    http::write(stream_->stream, req, ec);
    if (ec) {
      stream_.reset();
      if (retry()) continue;
      return broken(ec);
    }
    // The node's answers can be large (a snapshot, a long history); the limit only guards against
    // an endless stream from something that is not a node. The body grows as its bytes arrive: a
    // declared length is not reserved up front, or a peer that only claims a gigabyte would get
    // one.
    http::response_parser<http::dynamic_body> parser;
    parser.body_limit(1ull << 30);
    http::read(stream_->stream, stream_->buffer, parser, ec);
    if (ec) {
      const bool nothing_came = !parser.is_header_done();
      stream_.reset();
      if (nothing_came && retry()) continue;
      return broken(ec);
    }
    HttpAnswer answer{static_cast<int>(parser.get().result_int()),
                      beast::buffers_to_string(parser.get().body().data())};
    if (!parser.get().keep_alive()) stream_.reset();
    return answer;
  }
}

}  // namespace dvnt::cli
