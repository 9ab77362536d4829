/*
 * Drives a headless Chromium over the DevTools protocol so that tests can run scripts in a page
 * and take pictures of it. The constructor starts the browser in its own process group, waits for
 * the port it writes, opens a WebSocket and attaches to a new page; if a step fails, it leaves the
 * reason in error_ and stops there. Every command then goes through Send, which blocks until its
 * own reply arrives and hands the events it meets on the way to Note. Page errors are therefore
 * gathered only while a command is waiting. The destructor asks the browser to close and kills the
 * group if it does not.
 */
#include "integration/cdp_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dvnt::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Returns the first executable match, or an empty string when there is none. The name is the outer
// loop, so a "chromium" in the last PATH directory wins over a "chromium-browser" in the first.
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::vector<std::string> list;
  for (std::string dir; std::getline(dirs, dir, ':');) list.push_back(dir);
  for (const char* name : {"chromium", "chromium-browser"}) {
    for (const auto& dir : list) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

Browser::Browser(const std::string& binary) {
  const std::string profile = profile_.str();
  std::vector<std::string> args = {
      binary,
      "--headless=new",
      "--no-sandbox",  // tests run as root, where Chromium's sandbox will not start
      "--disable-gpu",
      "--hide-scrollbars",
      "--mute-audio",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-breakpad",
      "--no-pings",
      "--metrics-recording-only",
      "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,"
      "CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--proxy-server=127.0.0.1:9",
      "--proxy-bypass-list=127.0.0.1",
      "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0",
      "--user-data-dir=" + profile,
      "about:blank",
  };
  // These pointers refer to the strings in args, so args must not change or go away before execv.
  // The null entry ends the list, as execv requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = profile + "/browser.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output and error both go to the log, which is read back below if no port appears.
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  // The browser writes its port and the browser target's path once it listens.
  const std::string portFile = profile + "/DevToolsActivePort";
  std::string port, path;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    std::ifstream in(portFile);
    // Both values must be readable: the file may be missing or only partly written. Clearing the
    // port after a failed attempt keeps a lone first line from passing for success once the
    // deadline ends the loop.
    if (in >> port >> path) break;
    port.clear();
  }
  if (port.empty()) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    error_ = "no DevTools port from the browser: " + text.str().substr(0, 2000);
    return;
  }
  try {
    ws_ = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
    ws_->next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
    timeval tv{60, 0};  // a browser that stops answering fails the test instead of hanging it
    ::setsockopt(ws_->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // 64 << 20 is 67108864 bytes, or 64 MiB. A screenshot comes back as base64 text inside one
    // message, so the limit has to hold a whole picture.
    ws_->read_message_max(64 << 20);
    ws_->handshake("127.0.0.1:" + port, path);
  } catch (const std::exception& e) {
    error_ = std::string("DevTools connection: ") + e.what();
    return;
  }
  // These two commands address the browser itself, hence false: there is no page session until the
  // attach reply supplies its id.
  const Json target = Send("Target.createTarget", {{"url", "about:blank"}}, false);
  const Json attached =
      Send("Target.attachToTarget", {{"targetId", target.value("targetId", "")}, {"flatten", true}},
           false);
  session_ = attached.value("sessionId", "");
  if (session_.empty()) {
    error_ = "no page session";
    return;
  }
  // Must follow the attach, since Call sends to session_. Runtime and Log have to be enabled for
  // the events that Note collects to be sent.
  Call("Runtime.enable");
  Call("Log.enable");
  Call("Page.enable");
}

Browser::~Browser() {
  if (ws_) {
    // ws_ can exist without a usable connection, for example after a failed connect, and Send then
    // throws. Nothing may escape a destructor, and the wait below still has to run.
    try {
      Send("Browser.close", Json::object(), false);
    } catch (...) {
    }
  }
  if (pid_ > 0) {
    // Allows about five seconds, 100 rounds of 50 ms, for a normal exit. Setting pid_ to -1
    // records that the process has been reaped, so the kill below is skipped.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);  // the browser's own process group: its helpers go with it
      ::waitpid(pid_, nullptr, 0);
    }
  }
}

// Sends one command and blocks for its reply. An error reply is recorded as a test failure and
// becomes an empty object, so callers read fields with defaults. A broken connection throws
// instead.
Browser::Json Browser::Send(const std::string& method, Json params, bool toPage) {
  const int id = nextId_++;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (toPage) message["sessionId"] = session_;
  ws_->write(asio::buffer(message.dump()));
  for (;;) {
    beast::flat_buffer buffer;
    ws_->read(buffer);
    Json reply = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (reply.is_discarded()) continue;
    // A message without an id is an event, not a reply.
    if (!reply.contains("id")) {
      Note(reply);
      continue;
    }
    if (reply["id"] != id) continue;
    if (reply.contains("error")) {
      ADD_FAILURE() << method << ": " << reply["error"].dump();
      return Json::object();
    }
    return reply.value("result", Json::object());
  }
}

// Keeps console errors, failed console assertions, uncaught exceptions and error-level log
// entries; other events, such as plain console output, are dropped.
void Browser::Note(const Json& event) {
  const std::string method = event.value("method", "");
  const Json& params = event.contains("params") ? event["params"] : Json::object();
  if (method == "Runtime.consoleAPICalled") {
    const std::string type = params.value("type", "");
    if (type == "error" || type == "assert") pageErrors_.push_back("console: " + params.dump());
  } else if (method == "Runtime.exceptionThrown") {
    pageErrors_.push_back("exception: " + params.dump());
  } else if (method == "Log.entryAdded") {
    if (params.contains("entry") && params["entry"].value("level", "") == "error") {
      pageErrors_.push_back("log: " + params["entry"].dump());
    }
  }
}

Browser::Json Browser::Call(const std::string& method, Json params) {
  if (!ok()) return Json::object();
  return Send(method, std::move(params), true);
}

// Promises are awaited and the result comes back as plain JSON. A script that throws is recorded
// as a test failure and gives null. An undefined result has no "value" field, so it gives null
// too.
Browser::Json Browser::Evaluate(const std::string& expression) {
  Json result = Call("Runtime.evaluate",
                     {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (result.contains("exceptionDetails")) {
    ADD_FAILURE() << "evaluate " << expression << ": " << result["exceptionDetails"].dump();
    return nullptr;
  }
  return result.contains("result") ? result["result"].value("value", Json()) : Json();
}

// Evaluates at least once, even with a zero timeout, and returns the last value whether or not it
// is truthy, so the caller must check it. The deadline is looked at only between evaluations.
Browser::Json Browser::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Json value;
  for (;;) {
    value = Evaluate(expression);
    // Follows JavaScript for null, false, 0 and the empty string; empty arrays and objects count
    // as truthy.
    const bool truthy = !value.is_null() && value != false && value != 0 && value != "";
    if (truthy || std::chrono::steady_clock::now() >= deadline) return value;
    std::this_thread::sleep_for(100ms);
  }
}

std::string Browser::Screenshot() {
  const Json shot = Call("Page.captureScreenshot", {{"format", "png"}});
  const std::string data = shot.value("data", "");
  // Four base64 characters decode to three bytes, with three bytes to spare. Eight characters
  // ending in "==" get a 9-byte buffer, decode to n = 6, and are cut to 4 below.
  std::string png(data.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts the padding as data.
  size_t len = static_cast<size_t>(n);
  if (data.ends_with("==")) {
    len -= 2;
  } else if (data.ends_with("=")) {
    len -= 1;
  }
  png.resize(len);
  return png;
}

}  // namespace dvnt::testing
