/*
 * Sends one HTTP request at a time over a single loopback socket and turns the answer into an
 * HttpReply. Call wraps a JSON-RPC method in its envelope and goes through Post to Send, which
 * writes on a helper thread while the calling thread reads. The socket and read buffer carry over
 * between requests, so calls on one client must not overlap.
 */
#include "rpc/http_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

namespace dvnt::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpClient::HttpClient(uint16_t port) : stream_(ioc_) {
  stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A broken server fails the test instead of hanging it.
  stream_.expires_never();
  timeval tv{30, 0};
  ::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

HttpReply HttpClient::Send(const std::string& method, std::string body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& target) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  if (!authorization_.empty()) req.set(http::field::authorization, authorization_);
  // set replaces a field of the same name, so a caller's Host or Authorization wins over the
  // defaults above.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  req.prepare_payload();
  // The request goes out while the answer is read: a server may answer (and close) before it has
  // read all of a large body.
  std::thread writer([this, &req] {
    // A write cut short by an early close is no failure here; the read alone decides the outcome.
    beast::error_code ignored;
    http::write(stream_.socket(), req, ignored);
  });
  beast::error_code ec;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(stream_.socket(), buffer_, parser, ec);
  writer.join();
  HttpReply reply;
  if (ec) return reply;
  const auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  reply.body = res.body();
  reply.contentType = std::string(res[http::field::content_type]);
  reply.wwwAuthenticate = std::string(res[http::field::www_authenticate]);
  reply.keepAlive = res.keep_alive();
  // A repeated header keeps its last value.
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  return reply;
}

rpc::Json HttpClient::Call(const std::string& method, rpc::Json params, rpc::Json id) {
  rpc::Json request = {{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  HttpReply reply = Post(request.dump());
  EXPECT_EQ(reply.status, 200) << method;
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the test below
  // yet is still returned.
  auto parsed = rpc::Json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << reply.body;
  return parsed;
}

bool HttpClient::ServerClosed() {
  char byte;
  beast::error_code ec;
  // Waits for a byte or the end of the stream; a byte that arrives is consumed and lost to the
  // next Send.
  stream_.socket().read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string BasicAuth(const std::string& user, const std::string& pass) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + pass;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Three bytes become four 6-bit indexes: a:b is 0x613A62, giving 24, 19, 41, 34 and so YTpi. A
    // lone colon gives Og==.
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

}  // namespace dvnt::testing
