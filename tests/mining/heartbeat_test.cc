// The heartbeat reporter against a small HTTP endpoint on 127.0.0.1: what a report carries, when
// reports go out, and what an error answer, a silent endpoint or a bad URL leave in the log.
#include "mining/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "common/http_endpoint.h"
#include "common/log_capture.h"
#include "common/test_util.h"

namespace dvnt::mining {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::HttpEndpoint;
using testing::LogCapture;
using ::testing::Not;

constexpr const char* kPubKey =
    "02aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
constexpr const char* kAddress = "mzBc4XEFSdzCDcTxAgf6EZXgsZWpztRhef";

HeartbeatSender::Options Fast(std::chrono::milliseconds interval,
                              std::chrono::milliseconds timeout = 10s) {
  HeartbeatSender::Options o;
  o.interval = interval;
  o.timeout = timeout;
  o.clientTimeout = timeout;
  return o;
}

std::vector<std::string> LinesStartingWith(const LogCapture& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// The reporter's failure lines, less the one of a report that Stop cut short.
std::vector<std::string> ReportLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : LinesStartingWith(log, "heartbeat: ")) {
    if (!line.ends_with(": request cancelled")) out.push_back(line);
  }
  return out;
}

TEST(HeartbeatTest, ReportsAtOnceThenEveryIntervalWithEveryMember) {
  LogCapture log;
  HttpEndpoint endpoint;
  std::atomic<int64_t> rate{0};
  std::atomic<bool> mining{false};
  HeartbeatSender sender(
      endpoint.URL(), kPubKey, kAddress, "rig-1", [&] { return rate.load(); }, Fast(1h));
  sender.WithChainStatus([&] { return std::string(mining ? "mining" : "syncing"); },
                         [] { return uint64_t{4294967296}; }, [] { return int32_t{12}; });
  sender.SetInterval(0ms);  // ignored: the hour stays
  EXPECT_EQ(sender.Interval(), 1h);
  sender.SetInterval(30ms);
  ASSERT_TRUE(sender.Enabled());
  sender.Start();
  sender.Start();  // already running: no second loop
  ASSERT_TRUE(Eventually([&] { return endpoint.Count() >= 1; }));
  rate = 1234;
  mining = true;
  ASSERT_TRUE(Eventually([&] {
    auto reqs = endpoint.Requests();
    return !reqs.empty() && reqs.back().body.find("mining") != std::string::npos;
  }));
  sender.Stop();
  sender.Stop();

  const auto requests = endpoint.Requests();
  const std::string first =
      R"({"address":"mzBc4XEFSdzCDcTxAgf6EZXgsZWpztRhef","best_peer_height":12,"hashrate":0,)"
      R"("height":4294967296,"pubkey":")" +
      std::string(kPubKey) + R"(","status":"syncing","worker_id":"rig-1"})";
  EXPECT_EQ(requests.front().body, first);
  EXPECT_EQ(requests.back().body,
            R"({"address":"mzBc4XEFSdzCDcTxAgf6EZXgsZWpztRhef","best_peer_height":12,)"
            R"("hashrate":1234,"height":4294967296,"pubkey":")" +
                std::string(kPubKey) + R"(","status":"mining","worker_id":"rig-1"})");
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/heartbeat");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    EXPECT_EQ(req.headers.at("accept"), "application/json");
  }
  EXPECT_EQ(log.Count("Heartbeat sender started: " + endpoint.URL() +
                      " (worker=\"rig-1\", interval=30ms)"),
            1u);
  EXPECT_THAT(ReportLines(log), ::testing::IsEmpty());

  // A stopped sender starts again, and again reports at once.
  const size_t before = endpoint.Count();
  sender.Start();
  ASSERT_TRUE(Eventually([&] { return endpoint.Count() > before; }));
  sender.Stop();
}

TEST(HeartbeatTest, OptionalMembersOnlyWhenTheirSourcesGiveThem) {
  struct Case {
    const char* name;
    bool chainStatus;
    std::string status;
    int32_t bestPeer;
    const char* want;
  };
  const std::string tail = std::string(R"("pubkey":")") + kPubKey + R"(",)";
  const Case cases[] = {
      {"no chain status", false, "", 0,
       R"({"address":"A","hashrate":0,)"},  // height absent too: no source
      {"no peer height yet, empty status", true, "", 0,
       R"({"address":"A","hashrate":0,"height":7,)"},
      {"negative peer height", true, "syncing", -1, R"({"address":"A","hashrate":0,"height":7,)"},
      {"peer height known", true, "syncing", 1,
       R"({"address":"A","best_peer_height":1,)"
       R"("hashrate":0,"height":7,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpEndpoint endpoint;
    HeartbeatSender sender(endpoint.URL(), kPubKey, "A", "", nullptr, Fast(1h));
    if (c.chainStatus) {
      sender.WithChainStatus([s = c.status] { return s; }, [] { return uint64_t{7}; },
                             [p = c.bestPeer] { return p; });
    }
    sender.Start();
    ASSERT_TRUE(Eventually([&] { return endpoint.Count() == 1; }));
    sender.Stop();
    std::string want = std::string(c.want) + tail;
    if (!c.status.empty()) want += R"("status":")" + c.status + R"(",)";
    want += R"("worker_id":""})";
    EXPECT_EQ(endpoint.Requests().front().body, want);
  }
}

TEST(HeartbeatTest, WithoutPublicKeyOrAddressNothingIsSent) {
  LogCapture log;
  HttpEndpoint endpoint;
  for (auto [pub, addr] : {std::pair{"", kAddress}, std::pair{kPubKey, ""}}) {
    HeartbeatSender disabled(endpoint.URL(), pub, addr, "disabled", nullptr, Fast(1ms));
    EXPECT_FALSE(disabled.Enabled());
    disabled.Start();
    disabled.Stop();
  }
  EXPECT_FALSE(HeartbeatSender("", kPubKey, kAddress, "", nullptr).Enabled());
  EXPECT_TRUE(log.Lines().empty());

  // The first request the endpoint ever sees comes from the enabled sender that follows.
  HeartbeatSender enabled(endpoint.URL(), kPubKey, kAddress, "enabled", nullptr, Fast(1h));
  enabled.Start();
  ASSERT_TRUE(Eventually([&] { return endpoint.Count() >= 1; }));
  enabled.Stop();
  for (const auto& req : endpoint.Requests()) EXPECT_THAT(req.body, HasSubstr(R"("enabled")"));
}

TEST(HeartbeatTest, ErrorAnswersLogTheirFirst512BytesTrimmed) {
  // 2000 bytes: white space around text whose characters show their offsets.
  std::string big = "\n   ";
  while (big.size() < 1996) big += static_cast<char>('a' + big.size() % 26);
  big += "   \n";
  ASSERT_EQ(big.size(), 2000u);
  struct Case {
    int status;
    const char* reason;
    std::string body;
    std::string want;  // empty: no line
  };
  const Case cases[] = {
      {500, "Internal Server Error", big,
       "heartbeat: 500 500 Internal Server Error — " + big.substr(4, 508)},
      {404, "Not Found", "  no such endpoint\r\n",
       "heartbeat: 404 404 Not Found — no such endpoint"},
      {400, "Bad Request", "first\nsecond\x1b[2J",
       "heartbeat: 400 400 Bad Request — "
       "first\\x0asecond\\x1b[2J"},
      {503, "Service Unavailable", "", "heartbeat: 503 503 Service Unavailable — "},
      {200, "OK", big, ""},
      {302, "Found", "elsewhere", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture log;
    HttpEndpoint endpoint(c.status, c.reason, c.body);
    // Two reports, so a missing line is not a line still on its way.
    HeartbeatSender sender(endpoint.URL(), kPubKey, kAddress, "", nullptr, Fast(10ms));
    sender.Start();
    ASSERT_TRUE(Eventually([&] { return endpoint.Count() >= 2; }));
    sender.Stop();
    const auto lines = ReportLines(log);
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_FALSE(lines.empty());
      for (const auto& line : lines) EXPECT_EQ(line, c.want);
    }
  }
}

TEST(HeartbeatTest, SilentEndpointTimesOutEachReportAndCredentialsStayOutOfTheLog) {
  LogCapture log;
  HttpEndpoint endpoint(200, "OK", "", /*silent=*/true);
  const std::string url =
      "http://miner:hunter2@127.0.0.1:" + std::to_string(endpoint.port()) + "/heartbeat";
  HeartbeatSender sender(url, kPubKey, kAddress, "", nullptr, Fast(60ms, 20ms));
  sender.Start();
  const std::string failed = "heartbeat: POST " + endpoint.URL() + ": ";
  ASSERT_TRUE(Eventually([&] { return ReportLines(log).size() >= 3; }));
  sender.Stop();
  // Every report was sent, timed out and logged once; the next one came at the next tick.
  const auto lines = ReportLines(log);
  EXPECT_GE(endpoint.Count(), lines.size());
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::StartsWith(failed));
    EXPECT_THAT(line, HasSubstr("timed out"));
  }
  for (const auto& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
  EXPECT_EQ(
      log.Count("Heartbeat sender started: " + endpoint.URL() + " (worker=\"\", interval=60ms)"),
      1u);
  // The credentials still reach the endpoint, as the operator asked.
  EXPECT_TRUE(endpoint.Requests().front().headers.contains("authorization"));
}

TEST(HeartbeatTest, StopAbortsAReportInFlight) {
  LogCapture log;
  HttpEndpoint endpoint(200, "OK", "", /*silent=*/true);
  HeartbeatSender sender(endpoint.URL(), kPubKey, kAddress, "", nullptr, Fast(1h, 1h));
  sender.Start();
  ASSERT_TRUE(Eventually([&] { return endpoint.Count() == 1; }));
  sender.Stop();  // returns long before the hour's time-out
  EXPECT_EQ(log.Count("heartbeat: POST " + endpoint.URL() + ": request cancelled"), 1u);
}

TEST(HeartbeatTest, UnreachableOrUnusableURLsAreLoggedPerReport) {
  const int closed = testing::FreePort();
  struct Case {
    std::string url;
    std::string prefix;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/hb",
       "heartbeat: POST http://127.0.0.1:" + std::to_string(closed) + "/hb: "},
      {"ftp://127.0.0.1:" + std::to_string(closed) + "/hb",
       "heartbeat: POST ftp://127.0.0.1:" + std::to_string(closed) + "/hb: "},
      {"http://[127.0.0.1/hb", "heartbeat: build request: "},
      {"no scheme at all", "heartbeat: build request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    HeartbeatSender sender(c.url, kPubKey, kAddress, "", nullptr, Fast(5ms));
    sender.Start();
    ASSERT_TRUE(Eventually([&] { return LinesStartingWith(log, "heartbeat: ").size() >= 2; }));
    sender.Stop();
    for (const auto& line : LinesStartingWith(log, "heartbeat: ")) {
      EXPECT_THAT(line, ::testing::StartsWith(c.prefix));
      EXPECT_GT(line.size(), c.prefix.size());  // the reason follows
    }
  }
}

TEST(HeartbeatTest, RedactURLDropsOnlyTheUserInfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pass@explorer.example/hb?x=1", "https://explorer.example/hb?x=1"},
      {"http://user@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://a:b@c@127.0.0.1/p@q", "http://127.0.0.1/p@q"},
      {"http://127.0.0.1/path@at?q=@#f@", "http://127.0.0.1/path@at?q=@#f@"},
      {"user:pass@host/x", "host/x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace dvnt::mining
