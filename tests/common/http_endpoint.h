// A tiny HTTP/1.1 endpoint on 127.0.0.1 for tests of HTTP clients: it records every request it
// reads and answers each with a fixed status and body, or never answers at all. One connection is
// served at a time; every answer closes its connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dvnt::testing {

// One background thread runs serve() from construction to destruction, while the test's thread
// reads the recorded requests through Requests() and Count(), which lock mu_.
class HttpEndpoint {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // Answers every request with status, reason and body; with silent set, reads requests and
  // never answers them (their connections stay open until the endpoint is destroyed).
  HttpEndpoint(int status = 200, std::string reason = "OK", std::string body = "",
               bool silent = false)
      : status_(status), reason_(std::move(reason)), body_(std::move(body)), silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, so the kernel picks a free port; getsockname then writes the chosen one
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("http endpoint: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("http endpoint: pipe");
    // Started last, because serve() uses listener_ and wake_. The socket is already listening, so
    // a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpEndpoint() {
    // The flag is set before the byte is written, so the thread finds it set when poll wakes. The
    // join must come before the closes: until then the thread may still use the descriptors or add
    // to held_.
    stopping_.store(true);
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path = "/heartbeat") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  // Waits until fd is readable or the endpoint is being destroyed; false in the latter case.
  bool waitReadable(int fd) {
    // The second entry is the pipe that the destructor writes to. Poll has no timeout, so without
    // it an idle endpoint would never stop. The byte is never read, so the pipe stays readable and
    // later waits end at once too.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_.load()) {
      if (::poll(fds, 2, -1) < 0) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
    return false;
  }

  void serve() {
    while (waitReadable(listener_)) {
      int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      Request req;
      // A client that hangs up before its request is complete leaves no record, and neither does a
      // request cut short by destruction.
      if (!readRequest(conn, req)) {
        ::close(conn);
        continue;
      }
      {
        // Recorded before the answer goes out, so a client that has its answer can count on
        // finding the request in Requests().
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(req));
      }
      if (silent_) {
        held_.push_back(conn);
        continue;
      }
      std::string answer =
          "HTTP/1.1 " + std::to_string(status_) + " " + reason_ +
          "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      size_t sent = 0;
      // send may take just part of the text, so the loop goes on from what was sent. MSG_NOSIGNAL
      // turns a client that hung up into an error here instead of a SIGPIPE that would end the
      // test program.
      while (sent < answer.size()) {
        ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(conn);
    }
  }

  bool readRequest(int conn, Request& req) {
    std::string data;
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    char buf[4096];
    for (;;) {
      // The 4 skips the blank line's "\r\n\r\n". For "POST / HTTP/1.1\r\nContent-Length:
      // 2\r\n\r\nhi", header_end is 34, so reading stops at 34 + 4 + 2 = 40 bytes.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
      if (!waitReadable(conn)) return false;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      // Searches all data so far, not just the new piece, since the terminator may be split
      // between two reads. The head is parsed once, when it is first complete.
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != data.npos) {
        parseHead(data.substr(0, header_end), req);
        auto it = req.headers.find("content-length");
        content_length = it == req.headers.end() ? 0 : std::stoul(it->second);
      }
    }
    // Without a Content-Length header the body is empty, and bytes past the stated length are
    // dropped.
    req.body = data.substr(header_end + 4, content_length);
    return true;
  }

  static void parseHead(const std::string& head, Request& req) {
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // head comes without its final line break, so for the last header find gives npos, substr runs
    // to the end of the text, and the loop stops after that line.
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast to unsigned char matters: tolower is undefined for negative values other than
      // EOF.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t value = line.find_first_not_of(' ', colon + 1);
      // A header that is repeated keeps its last value.
      req.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
  }

  const int status_;
  const std::string reason_;
  const std::string body_;
  const bool silent_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<int> held_;  // connections of a silent endpoint, touched by its thread only
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace dvnt::testing
