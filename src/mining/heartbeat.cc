#include "mining/heartbeat.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>

#include "util/duration.h"
#include "util/error.h"
#include "util/log.h"
#include "util/sleep.h"
#include "util/text.h"

namespace dvnt::mining {

using util::Logf;

namespace {

// At most this much of an error answer's body is read and logged.
constexpr size_t kErrorBodyLimit = 512;

// curl_global_init is not thread-safe: it runs once, from the first reporter's construction.
void InitCurlOnce() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

struct Reply {
  long code = 0;
  std::string status;  // code and reason phrase as received, e.g. "404 Not Found"
  std::string body;    // the first kErrorBodyLimit bytes, kept only for an error status
};

struct PostFailure {
  bool building = false;  // the request could not be built (the URL does not parse)
  std::string message;
};

struct Transfer {
  CURL* easy = nullptr;
  std::string status;
  std::string body;
  bool bodyCut = false;  // the transfer was ended on purpose once the error body limit was read
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every status line (an interim 100 Continue, a proxy's answer) replaces the one before.
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    t->status = space == std::string_view::npos
                    ? std::string()
                    : std::string(util::TrimSpace(line.substr(space + 1)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 400) return n;  // read to the end and discarded
  const size_t room = kErrorBodyLimit - t->body.size();
  t->body.append(data, std::min(n, room));
  if (n <= room) return n;
  t->bodyCut = true;
  return 0;  // ends the transfer: the rest is never read
}

// Loopback endpoints never go through a proxy from the environment.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// CURL and CURLM are both void in C++: each handle kind names its own clean-up function.
template <auto Cleanup>
struct CurlDeleter {
  template <typename T>
  void operator()(T* h) const {
    Cleanup(h);
  }
};
using EasyPtr = std::unique_ptr<CURL, CurlDeleter<curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, CurlDeleter<curl_multi_cleanup>>;
using URLPtr = std::unique_ptr<CURLU, CurlDeleter<curl_url_cleanup>>;
using HeadersPtr = std::unique_ptr<curl_slist, CurlDeleter<curl_slist_free_all>>;

// POSTs body to url as JSON within timeout; a stop request aborts the transfer at once.
std::expected<Reply, PostFailure> PostJSON(const std::string& url, const std::string& body,
                                           std::chrono::milliseconds timeout,
                                           std::stop_token stop) {
  URLPtr parsed(curl_url());
  if (!parsed) return std::unexpected(PostFailure{true, "out of memory"});
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(PostFailure{true, curl_url_strerror(rc)});
  }
  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(PostFailure{true, "out of memory"});
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type: application/json", "Accept: application/json", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  HeadersPtr headerList(headers);

  Transfer transfer{easy.get(), {}, {}, false};
  char errors[CURL_ERROR_SIZE] = {};
  const std::string noProxy = NoProxyList();
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (CURLMcode rc = curl_multi_add_handle(multi.get(), h); rc != CURLM_OK) {
    return std::unexpected(PostFailure{false, curl_multi_strerror(rc)});
  }

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      int active = 0;
      if (CURLMcode rc = curl_multi_perform(multi.get(), &active); rc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return std::unexpected(PostFailure{false, curl_multi_strerror(rc)});
      }
      if (active == 0) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      if (CURLMcode rc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); rc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return std::unexpected(PostFailure{false, curl_multi_strerror(rc)});
      }
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  if (cancelled) return std::unexpected(PostFailure{false, "request cancelled"});
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.bodyCut)) {
    return std::unexpected(
        PostFailure{false, errors[0] != '\0' ? errors : curl_easy_strerror(result)});
  }
  Reply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.code);
  reply.status = transfer.status.empty() ? std::to_string(reply.code) : transfer.status;
  reply.body = std::move(transfer.body);
  return reply;
}

// The endpoint's bytes go into the node's log: control characters are shown as \xNN so that an
// answer cannot forge log lines or terminal sequences.
std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string RedactURL(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = std::string_view(url).substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return url;
  return url.substr(0, start) + url.substr(start + at + 1);
}

HeartbeatSender::HeartbeatSender(std::string url, std::string pubKey, std::string address,
                                 std::string workerID, RateFn rateFn)
    : HeartbeatSender(std::move(url), std::move(pubKey), std::move(address), std::move(workerID),
                      std::move(rateFn), Options{}) {}

HeartbeatSender::HeartbeatSender(std::string url, std::string pubKey, std::string address,
                                 std::string workerID, RateFn rateFn, Options options)
    : url_(std::move(url)),
      pubKey_(std::move(pubKey)),
      address_(std::move(address)),
      workerID_(std::move(workerID)),
      rateFn_(rateFn ? std::move(rateFn) : RateFn([] { return int64_t{0}; })),
      options_(options) {
  InitCurlOnce();
}

HeartbeatSender::~HeartbeatSender() { Stop(); }

void HeartbeatSender::WithChainStatus(StatusFn statusFn, HeightFn heightFn,
                                      BestPeerHeightFn bestPeerHeightFn) {
  std::lock_guard lock(taskMu_);
  statusFn_ = std::move(statusFn);
  heightFn_ = std::move(heightFn);
  bestPeerHeightFn_ = std::move(bestPeerHeightFn);
}

void HeartbeatSender::SetInterval(std::chrono::milliseconds d) {
  std::lock_guard lock(taskMu_);
  if (d.count() > 0) options_.interval = d;
}

bool HeartbeatSender::Enabled() const {
  return !url_.empty() && !pubKey_.empty() && !address_.empty();
}

void HeartbeatSender::Start() {
  if (!Enabled()) return;
  std::lock_guard lock(taskMu_);
  if (task_) return;
  // Logged first, so that no report's failure line can precede it.
  Logf("Heartbeat sender started: {} (worker={}, interval={})", RedactURL(url_),
       util::Quote(workerID_), util::FormatDuration(options_.interval));
  task_.emplace(
      [this, interval = options_.interval](std::stop_token stop) { loop(stop, interval); });
}

void HeartbeatSender::Stop() {
  std::lock_guard lock(taskMu_);
  if (!task_) return;
  task_->request_stop();
  task_->join();
  task_.reset();
}

// A ticker started with the loop: reports fall on start + k * interval, and ticks missed during a
// slow report are dropped rather than sent back to back.
void HeartbeatSender::loop(std::stop_token stop, std::chrono::milliseconds interval) {
  auto next = std::chrono::steady_clock::now();
  do {
    send(stop);
    const auto now = std::chrono::steady_clock::now();
    do next += interval;
    while (next <= now);
  } while (!util::SleepUnlessStopped(stop, next - std::chrono::steady_clock::now()));
}

Result<std::string> HeartbeatSender::reportBody() const {
  nlohmann::json body = nlohmann::json::object();
  body["address"] = address_;
  if (bestPeerHeightFn_) {
    if (const int32_t best = bestPeerHeightFn_(); best > 0) body["best_peer_height"] = best;
  }
  body["hashrate"] = rateFn_();
  if (heightFn_) body["height"] = heightFn_();
  body["pubkey"] = pubKey_;
  if (statusFn_) {
    if (std::string status = statusFn_(); !status.empty()) body["status"] = std::move(status);
  }
  body["worker_id"] = workerID_;
  try {
    // Members come out in ascending name order; invalid UTF-8 is replaced, not refused.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

void HeartbeatSender::send(std::stop_token stop) {
  sent_.fetch_add(1);
  auto body = reportBody();
  if (!body) {
    failed_.fetch_add(1);
    Logf("heartbeat: marshal: {}", body.error().message());
    return;
  }
  auto reply =
      PostJSON(url_, *body, std::min(options_.timeout, options_.clientTimeout), std::move(stop));
  if (!reply) {
    failed_.fetch_add(1);
    if (reply.error().building) {
      Logf("heartbeat: build request: {}", reply.error().message);
    } else {
      Logf("heartbeat: POST {}: {}", RedactURL(url_), reply.error().message);
    }
    return;
  }
  if (reply->code >= 400) {
    failed_.fetch_add(1);
    Logf("heartbeat: {} {} — {}", reply->code, reply->status,
         EscapeControls(util::TrimSpace(reply->body)));
  }
}

}  // namespace dvnt::mining
