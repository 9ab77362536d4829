// The command-line client's side of JSON-RPC over HTTP/1.1: POSTs on a kept connection, with
// optional Basic authentication. Blocking; one call at a time per object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

// One connection to the node, kept open from one call to the next (HTTP keep-alive), so that a
// command that makes many calls opens one connection, not one per call. Not thread-safe.
class Connection {
 public:
  explicit Connection(Endpoint endpoint);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Posts body to "/" and reads the answer, connecting first when no connection is open. A kept
  // connection that the node has closed meanwhile is replaced once, before any of the answer has
  // come. Errors: ErrUnreachable wrapped with the endpoint and reason when the connection cannot
  // be made; "read answer from HOST:PORT: reason" when it breaks or the timeout passes afterwards.
  Result<HttpAnswer> Post(const std::string& body, std::chrono::seconds timeout);
  // Connections opened so far.
  size_t Opened() const { return opened_; }

 private:
  struct Stream;
  const Endpoint endpoint_;
  std::unique_ptr<Stream> stream_;
  size_t opened_ = 0;
};

// "Basic " + base64(user ":" password).
std::string BasicAuthorization(const std::string& user, const std::string& password);

}  // namespace dvnt::cli
