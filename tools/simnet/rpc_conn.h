// A JSON-RPC connection to one node that stays open between calls (HTTP/1.1 keep-alive), for
// programs that call the same node many times a second. Blocking; one call at a time per object;
// a broken connection is opened again by the next call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dvnt::simnet {

class RpcConn {
 public:
  // addr: "host:port". user and password: Basic authentication when either is set.
  RpcConn(std::string_view addr, std::string_view user = {}, std::string_view password = {});
  ~RpcConn();
  RpcConn(const RpcConn&) = delete;
  RpcConn& operator=(const RpcConn&) = delete;

  // The call's "result"; an "error" member, a transport failure or a timeout is an error.
  Result<nlohmann::json> Call(std::string_view method,
                              nlohmann::json params = nlohmann::json::array(),
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& addr() const { return addr_; }

 private:
  struct Impl;
  std::string addr_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvnt::simnet
