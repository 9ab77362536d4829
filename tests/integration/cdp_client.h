// A small client of the Chrome DevTools protocol for browser tests: it starts headless Chromium on
// 127.0.0.1 with a fresh profile, opens one page, sends commands over the page's session and keeps
// every console error, uncaught exception and error log entry the page produces.
//
// The browser is walled in: every host name but 127.0.0.1 resolves to nothing and every request
// goes through a proxy that is not there, so the page can reach the node under test and nothing
// else; background services (updates, sync, safe browsing, metrics) are switched off.
#pragma once

#include <sys/types.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace dvnt::testing {

// The Chromium binary on the PATH ("chromium", then "chromium-browser"); empty when there is none.
std::string FindChromium();

class Browser {
 public:
  using Json = nlohmann::json;

  // Starts the browser and opens a blank page; check ok() before use (error() says why not).
  explicit Browser(const std::string& binary);
  ~Browser();  // closes the browser and removes its profile
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Sends a command to the page's session and returns its result; a protocol error becomes a test
  // failure and an empty object.
  Json Call(const std::string& method, Json params = Json::object());
  // The value of a JavaScript expression in the page (awaited when it is a promise).
  Json Evaluate(const std::string& expression);
  // Polls the expression until it is truthy or timeout passes; its last value.
  Json WaitFor(const std::string& expression, std::chrono::milliseconds timeout);
  // A PNG of the page's viewport.
  std::string Screenshot();

  // Console errors, uncaught exceptions and error log entries seen so far, one line each.
  const std::vector<std::string>& PageErrors() const { return pageErrors_; }

 private:
  Json Send(const std::string& method, Json params, bool toPage);
  void Note(const Json& event);

  TempDir profile_{"chromium"};
  pid_t pid_ = -1;
  std::string error_;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  std::string session_;
  int nextId_ = 1;
  std::vector<std::string> pageErrors_;
};

}  // namespace dvnt::testing
