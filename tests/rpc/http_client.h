// A blocking HTTP/1.1 client for the RPC tests: one keep-alive connection to 127.0.0.1.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rpc/json.h"

namespace dvnt::testing {

struct HttpReply {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string wwwAuthenticate;
  bool keepAlive = false;
  std::map<std::string, std::string> headers;  // every header, names in lower case
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port);

  // Sends one request and reads its answer; status 0 when the connection failed or closed first.
  HttpReply Send(const std::string& method, std::string body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::string& target = "/");
  HttpReply Get(const std::string& target) { return Send("GET", "", {}, target); }
  HttpReply Post(std::string body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Send("POST", std::move(body), headers);
  }

  // One JSON-RPC call; the parsed envelope.
  rpc::Json Call(const std::string& method, rpc::Json params = rpc::Json::array(),
                 rpc::Json id = 1);

  // Sent as the Authorization header of every later request.
  void SetAuthorization(std::string value) { authorization_ = std::move(value); }

  // True when the server has closed the connection (a read sees the end of the stream).
  bool ServerClosed();

  boost::asio::ip::tcp::socket& socket() { return stream_.socket(); }

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string authorization_;
};

// "Basic " + base64(user:pass).
std::string BasicAuth(const std::string& user, const std::string& pass);

}  // namespace dvnt::testing
