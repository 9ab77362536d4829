// The command-line client's side of JSON-RPC over HTTP/1.1: one POST per call on a fresh
// connection, with optional Basic authentication. Blocking; one call at a time per object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace dvnt::cli {

struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string user;  // Basic authentication when user or password is set
  std::string password;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// The failure to reach the node at all (as opposed to an answer that reports an error).
// Its message: "could not connect to the node at HOST:PORT: reason".
extern const Error ErrUnreachable;

// Posts body to "/" and reads the answer. Errors: ErrUnreachable wrapped with the endpoint and
// reason when the connection cannot be made; "read answer from HOST:PORT: reason" when it breaks
// or the timeout passes afterwards.
Result<HttpAnswer> PostJson(const Endpoint& endpoint, const std::string& body,
                            std::chrono::seconds timeout);

// "Basic " + base64(user ":" password).
std::string BasicAuthorization(const std::string& user, const std::string& password);

}  // namespace dvnt::cli
