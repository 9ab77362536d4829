/*
 * Drives the relay engine over real loopback TCP. A test dials a link as side a, accepts the
 * relay's onward connection on its own Listener as side b, and compares bytes, timings and stats.
 * RunningRelay runs the engine on a separate thread, and once that thread has started, the tests
 * reach the engine through sockets and posted commands. Delivered counts can trail the bytes
 * themselves, so tests that expect exact totals poll for them with StatsOnceDelivered. Measured
 * times are checked against lower bounds, which a slow machine cannot break.
 */
#include "simnet/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "simnet/loopback.h"

namespace dvnt::simnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Closed;
using testing::Connect;
using testing::Fd;
using testing::Listener;
using testing::Receive;
using testing::ReceiveText;
using testing::SendAll;
using testing::SendText;
using testing::Silent;
using Clock = std::chrono::steady_clock;

// The relay engine on an io_context thread of its own; commands run on that thread.
class RunningRelay {
 public:
  explicit RunningRelay(RelayConfig config, RelayOptions options = {})
      : relay_(ioc_, std::move(config), options), work_(ioc_.get_executor()) {
    // Start runs on the caller's thread before thread_ exists, so nothing else touches the engine
    // yet, and addrs_ is complete before a test can dial.
    auto bound = relay_.Start();
    EXPECT_TRUE(bound.has_value()) << bound.error().message();
    if (bound) {
      for (auto& [id, addr] : *bound) addrs_[id] = addr;
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RunningRelay() {
    // Stop is posted so that it runs on the engine's own thread, and it is posted before the work
    // guard goes. With the guard dropped first, run() could return on an idle context and leave
    // Stop unexecuted.
    asio::post(ioc_, [this] { relay_.Stop(); });
    work_.reset();
    thread_.join();  // returns only once the engine has wound everything down
  }

  // The lambda borrows line and answer by reference, which holds because this call blocks on the
  // future until the answer is set. Calling it from the engine's thread would therefore wait
  // forever. An answer that is not JSON makes json::parse throw.
  json Command(const std::string& line) {
    std::promise<std::string> answer;
    asio::post(ioc_, [&] { answer.set_value(relay_.Command(line)); });
    return json::parse(answer.get_future().get());
  }
  std::string Addr(const std::string& id) { return addrs_[id]; }
  // An unknown id makes addrs_[id] insert an empty string, which Connect refuses for lack of a
  // colon, so the caller gets an invalid Fd.
  Fd Dial(const std::string& id) { return Connect(addrs_[id]); }

 private:
  // Declaration order matters: relay_ and work_ are built from ioc_ and must be destroyed before
  // it.
  asio::io_context ioc_;
  Relay relay_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::map<std::string, std::string> addrs_;
  std::thread thread_;
};

// Port 0 in the listening address lets the system pick, so tests can run side by side; Start
// reports the address really bound.
LinkConfig Link(const std::string& id, uint16_t targetPort, LinkParams params = {}) {
  return LinkConfig{id, "127.0.0.1:0", fmt::format("127.0.0.1:{}", targetPort), params, {}};
}

RelayConfig OneLink(uint16_t targetPort, LinkParams params = {}) {
  RelayConfig config;
  config.links.push_back(Link("L", targetPort, params));
  return config;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const json kOk = {{"ok", true}};

// The link's stats once its delivered counts reach aToB and bToA (a write's completion, which
// counts it, may run a moment after its bytes arrived), or as they stand after a few seconds.
json StatsOnceDelivered(RunningRelay& relay, const std::string& id, uint64_t aToB, uint64_t bToA) {
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    json stats = relay.Command("stats")["stats"][id];
    // Both counts must match exactly, so an overshoot waits out the deadline too. The last stats
    // are returned even then, and the caller's own checks show the wrong numbers.
    if ((stats["a_to_b"] == aToB && stats["b_to_a"] == bToA) || Clock::now() > deadline) {
      return stats;
    }
    std::this_thread::sleep_for(5ms);
  }
}

TEST(RelayTest, CarriesBytesUnchangedAndInOrderBothWays) {
  struct Case {
    const char* name;
    LinkParams params;
    uint64_t queueBytes;
  };
  const Case cases[] = {
      {"unshaped", {0, 0, 0}, 4 << 20},
      // The smallest queue makes the relay stop and resume reading many times over.
      {"delay, bandwidth and loss, small queue", {10, 400000, 0.003}, 65536},
  };
  // Far more than a queue holds: 3,000,000 bytes through 65,536 is about 46 fillings. At 400,000
  // kbps, or 50 bytes per microsecond, they need about 60 ms on the wire.
  constexpr size_t kBytes = 3'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener target;
    RelayConfig config = OneLink(target.port(), c.params);
    config.queueBytes = c.queueBytes;
    RunningRelay relay(std::move(config));
    Fd a = relay.Dial("L");
    Fd b = target.Accept(5s);
    ASSERT_TRUE(a.valid() && b.valid());
    const auto up = testing::RandomBytes(kBytes, 1), down = testing::RandomBytes(kBytes, 2);
    // Both directions must send and drain at the same time. Sending everything before reading
    // would block once the socket buffers and the relay's queue were full.
    auto sendUp = std::async(std::launch::async, [&] { return SendAll(a.get(), up); });
    auto sendDown = std::async(std::launch::async, [&] { return SendAll(b.get(), down); });
    auto gotDown = std::async(std::launch::async, [&] { return Receive(a.get(), kBytes, 60s); });
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(Receive(b.get(), kBytes, 60s) == up);
    EXPECT_TRUE(gotDown.get() == down);
    EXPECT_TRUE(sendUp.get());
    EXPECT_TRUE(sendDown.get());
    const json stats = StatsOnceDelivered(relay, "L", kBytes, kBytes);
    EXPECT_EQ(stats["a_to_b"], kBytes);
    EXPECT_EQ(stats["b_to_a"], kBytes);
  }
}

TEST(RelayTest, AppliesDelayAndBandwidth) {
  struct Case {
    const char* name;
    LinkParams params;
    std::string set;        // a command run before the bytes are sent
    size_t bytes;           // sent from a to b; b answers with one byte
    double minOneWayMs;     // until the last byte reaches b
    double minRoundTripMs;  // until b's answer reaches a
  };
  // The answer is a single byte, so at 8000 kbps it adds one microsecond and the round trip floor
  // stays at 1000 ms. A 150 ms delay applies in each direction and gives 300.
  const Case cases[] = {
      {"delay both ways", {150, 0, 0}, "", 1, 150, 300},
      {"delay set live", {0, 0, 0}, "set L delay_ms=150", 1, 150, 300},
      // 1 MB at 8000 kbps is one second on the wire.
      {"bandwidth", {0, 8000, 0}, "", 1'000'000, 1000, 1000},
      {"bandwidth set live", {0, 0, 0}, "set L bandwidth_kbps=8000", 1'000'000, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener target;
    RunningRelay relay(OneLink(target.port(), c.params));
    Fd a = relay.Dial("L");
    Fd b = target.Accept(5s);
    ASSERT_TRUE(a.valid() && b.valid());
    if (!c.set.empty()) {
      // Command returns only after the engine has answered, so the new setting is in place on an
      // already open connection before the clock starts.
      EXPECT_EQ(relay.Command(c.set), kOk);
    }
    const auto payload = testing::RandomBytes(c.bytes, 3);
    const auto start = Clock::now();
    // Sent from another thread because a megabyte on a slowed link can block the sender until b
    // reads.
    auto send = std::async(std::launch::async, [&] { return SendAll(a.get(), payload); });
    EXPECT_TRUE(Receive(b.get(), c.bytes, 30s) == payload);
    EXPECT_GE(MsSince(start), c.minOneWayMs);
    EXPECT_TRUE(SendText(b.get(), "!"));
    EXPECT_EQ(ReceiveText(a.get(), 1, 30s), "!");
    EXPECT_GE(MsSince(start), c.minRoundTripMs);
    EXPECT_TRUE(send.get());
  }
}

TEST(RelayTest, CutHoldsBytesAndConnectionsUntilRestore) {
  Listener target;
  RunningRelay relay(OneLink(target.port(), {20, 0, 0}));
  Fd a = relay.Dial("L");
  Fd b = target.Accept(5s);
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_TRUE(SendText(a.get(), "before"));
  ASSERT_EQ(ReceiveText(b.get(), 6, 5s), "before");

  EXPECT_EQ(relay.Command("cut L"), kOk);
  ASSERT_TRUE(SendText(a.get(), "up"));
  ASSERT_TRUE(SendText(b.get(), "down"));
  // The relay's own listener still takes connections during a cut; what waits is the onward
  // connection to the target, as the failed Accept below shows.
  Fd late = relay.Dial("L");  // opened during the cut
  ASSERT_TRUE(late.valid());
  ASSERT_TRUE(SendText(late.get(), "late"));
  // 300 ms is well beyond the link's 20 ms delay, so silence here comes from the cut. The checks
  // after it can use 0 ms because that time has already passed for them too.
  EXPECT_TRUE(Silent(b.get(), 300ms));
  EXPECT_TRUE(Silent(a.get(), 0ms));
  EXPECT_TRUE(Silent(late.get(), 0ms));  // held open, not closed
  EXPECT_FALSE(target.Accept(0ms).valid());
  json stats = StatsOnceDelivered(relay, "L", 6, 0);
  EXPECT_EQ(stats["cut"], true);
  // Both a and late count, although late has no connection to the target yet.
  EXPECT_EQ(stats["connections"], 2);
  EXPECT_EQ(stats["a_to_b"], 6);

  EXPECT_EQ(relay.Command("restore L"), kOk);
  EXPECT_EQ(ReceiveText(b.get(), 2, 5s), "up");
  EXPECT_EQ(ReceiveText(a.get(), 4, 5s), "down");
  Fd lateB = target.Accept(5s);
  ASSERT_TRUE(lateB.valid());
  EXPECT_EQ(ReceiveText(lateB.get(), 4, 5s), "late");
  ASSERT_TRUE(SendText(lateB.get(), "back"));
  EXPECT_EQ(ReceiveText(late.get(), 4, 5s), "back");
  // The totals are 12 for "before", "up" and "late" (6 + 2 + 4) and 8 for "down" and "back" (4 +
  // 4), so held bytes are counted once, on delivery.
  stats = StatsOnceDelivered(relay, "L", 12, 8);
  EXPECT_EQ(stats["cut"], false);
  EXPECT_EQ(stats["a_to_b"], 12);
  EXPECT_EQ(stats["b_to_a"], 8);
}

TEST(RelayTest, ClosingSideHasItsQueuedBytesDeliveredFirst) {
  for (bool dialerCloses : {true, false}) {
    SCOPED_TRACE(dialerCloses ? "a closes" : "b closes");
    Listener target;
    // The 200 ms delay keeps the payload inside the relay while the sender closes, which is the
    // state under test.
    RunningRelay relay(OneLink(target.port(), {200, 0, 0}));
    Fd a = relay.Dial("L");
    Fd b = target.Accept(5s);
    ASSERT_TRUE(a.valid() && b.valid());
    Fd& closer = dialerCloses ? a : b;
    Fd& other = dialerCloses ? b : a;
    const auto payload = testing::RandomBytes(100'000, 4);
    ASSERT_TRUE(SendAll(closer.get(), payload));
    // Assigning an empty Fd closes the socket at once. Nothing was sent towards the closer, so it
    // has no unread bytes that could turn this close into a reset.
    closer = Fd();
    EXPECT_TRUE(Receive(other.get(), payload.size(), 10s) == payload);
    EXPECT_TRUE(Closed(other.get(), 10s));
  }
}

TEST(RelayTest, AnswersStatsAndRefusesBadCommands) {
  Listener target;
  RunningRelay relay(OneLink(target.port(), {0, 0, 0}));
  EXPECT_EQ(relay.Command("set L delay_ms=5 bandwidth_kbps=1e5 loss=0.5"), kOk);
  // Comparing parsed JSON ignores key order and spacing. The bandwidth given as 1e5 must come back
  // as 100000.
  EXPECT_EQ(relay.Command("stats"),
            json::parse(R"({"stats":{"L":{"a_to_b":0,"b_to_a":0,"connections":0,"cut":false,
                        "delay_ms":5.0,"bandwidth_kbps":100000.0,"loss":0.5}}})"));
  // Command parses each answer, so even the input that is not valid UTF-8 must be answered with
  // well-formed JSON. The set with a good delay_ms=1 and a bad loss=1.5 is there for the check
  // after the loop, where a partly applied command would show 1 instead of 5.
  for (const char* bad :
       {"frobnicate", "cut", "cut nosuch", "restore nosuch", "set nosuch delay_ms=1", "set L",
        "set L delay_ms", "set L delay_ms=abc", "set L delay_ms=1 loss=1.5", "set L jitter=3",
        "set L delay_ms=-1", "stats now", "cut L twice", "\xff\xfe"}) {
    const json answer = relay.Command(bad);
    EXPECT_TRUE(answer.contains("error") && answer["error"].is_string()) << bad << answer;
  }
  // The refused set changed nothing, not even its valid part.
  EXPECT_EQ(relay.Command("stats")["stats"]["L"]["delay_ms"], 5.0);
}

TEST(RelayTest, TargetDownClosesTheConnectionAndTheRelayLivesOn) {
  Listener live;
  uint16_t deadPort;
  {
    // The inner scope closes this listener but keeps its port number, which leaves an address that
    // refuses connections.
    Listener dead;
    deadPort = dead.port();
  }
  RelayConfig config;
  config.links.push_back(Link("dead", deadPort));
  config.links.push_back(Link("live", live.port()));
  RunningRelay relay(std::move(config));
  for (int i = 0; i < 3; ++i) {
    Fd a = relay.Dial("dead");
    // The dial succeeds because the relay itself accepts; the dead target shows only as the close
    // that follows.
    ASSERT_TRUE(a.valid());
    // The result is ignored because the relay may already have closed the connection, and then the
    // send can fail.
    SendText(a.get(), "lost");
    EXPECT_TRUE(Closed(a.get(), 10s));
  }
  const json stats = relay.Command("stats")["stats"]["dead"];
  EXPECT_EQ(stats["connections"], 0);
  EXPECT_EQ(stats["a_to_b"], 0);
  Fd a = relay.Dial("live");
  Fd b = live.Accept(5s);
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_TRUE(SendText(a.get(), "alive"));
  EXPECT_EQ(ReceiveText(b.get(), 5, 5s), "alive");
}

TEST(RelayTest, DialsFromTheLinksOwnAddress) {
  Listener target;
  RelayConfig config = OneLink(target.port());
  config.links[0].bind = "127.0.0.7";
  RunningRelay relay(std::move(config));
  Fd a = relay.Dial("L");
  Fd b = target.Accept(5s);
  ASSERT_TRUE(a.valid() && b.valid());
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ASSERT_EQ(getpeername(b.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  char text[INET_ADDRSTRLEN] = {};
  EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)), "127.0.0.7");
  ASSERT_TRUE(SendText(a.get(), "hello"));
  EXPECT_EQ(ReceiveText(b.get(), 5, 5s), "hello");
}

}  // namespace
}  // namespace dvnt::simnet
