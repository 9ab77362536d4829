// The heartbeat reporter: once at start and then at a fixed interval it POSTs a small JSON report
// of the mining node's status (address, public key, worker name, hash rate, status word and
// heights) to an operator-configured HTTP or HTTPS endpoint. It reads nothing back but the status;
// a failed report is logged and followed by the next one at the next tick. Nothing in the node
// depends on the endpoint being reachable.
//
// Configure (WithChainStatus, SetInterval) before Start. Start and Stop are safe from any thread;
// the status sources are called from the reporter's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "util/error.h"

namespace dvnt::mining {

class HeartbeatSender {
 public:
  using RateFn = std::function<int64_t()>;
  using StatusFn = std::function<std::string()>;
  using HeightFn = std::function<uint64_t()>;
  using BestPeerHeightFn = std::function<int32_t()>;

  struct Options {
    std::chrono::milliseconds interval{60'000};       // between reports
    std::chrono::milliseconds timeout{10'000};        // limit of one report's request
    std::chrono::milliseconds clientTimeout{10'000};  // the HTTP client's own overall limit
  };

  // A reporter to url for the miner's public key (hexadecimal) and address; an empty rateFn reports
  // a hash rate of 0.
  HeartbeatSender(std::string url, std::string pubKey, std::string address, std::string workerID,
                  RateFn rateFn);
  HeartbeatSender(std::string url, std::string pubKey, std::string address, std::string workerID,
                  RateFn rateFn, Options options);
  ~HeartbeatSender();  // stops
  HeartbeatSender(const HeartbeatSender&) = delete;
  HeartbeatSender& operator=(const HeartbeatSender&) = delete;

  // The optional sources: the status word (reported when non-empty), the node's best height, and
  // the best height announced by a peer (reported when above 0). Any of them may be empty.
  void WithChainStatus(StatusFn statusFn, HeightFn heightFn, BestPeerHeightFn bestPeerHeightFn);
  // Replaces the interval; a duration of 0 or less is ignored. Takes effect at the next Start.
  void SetInterval(std::chrono::milliseconds d);
  std::chrono::milliseconds Interval() const { return options_.interval; }

  // True when the URL, the public key and the address are all non-empty.
  bool Enabled() const;

  // Starts the loop, which reports at once; does nothing when not enabled or already running.
  void Start();
  // Ends the loop, aborting a report in flight, and returns once its thread has ended. Harmless
  // when stopped.
  void Stop();

  // Reports attempted since construction, and those of them that failed (not built, not delivered,
  // or answered with an HTTP status of 400 or above). Safe from any thread.
  uint64_t Sent() const { return sent_.load(); }
  uint64_t Failed() const { return failed_.load(); }

 private:
  // The JSON report as it would be sent now: members in ascending name order, best_peer_height,
  // height and status only when their sources give them.
  Result<std::string> reportBody() const;
  void loop(std::stop_token stop, std::chrono::milliseconds interval);
  void send(std::stop_token stop);

  const std::string url_;
  const std::string pubKey_;
  const std::string address_;
  const std::string workerID_;
  const RateFn rateFn_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> failed_{0};
  StatusFn statusFn_;
  HeightFn heightFn_;
  BestPeerHeightFn bestPeerHeightFn_;
  Options options_;

  std::mutex taskMu_;                 // guards the loop's thread between Start and Stop
  std::optional<std::jthread> task_;  // present while running
};

// url without the user name and password of its authority ("http://u:p@host/x" gives
// "http://host/x"), for log lines: an operator's URL may carry credentials.
std::string RedactURL(const std::string& url);

}  // namespace dvnt::mining
