// The metrics listener in the test process, over a real chain and pool: what each path answers,
// the series that follow block acceptance and RPC requests, the status document, and the bounds
// that hold against hostile clients while an honest scraper is still served.
#include "metrics/server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "chain/test_chain.h"
#include "mempool/orphan_pool.h"
#include "mempool/tx_pool.h"
#include "metrics/exposition.h"
#include "metrics/node_metrics.h"
#include "metrics/status.h"
#include "rpc/http_client.h"
#include "rpc/server.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

struct MetricsFixture {
  explicit MetricsFixture(metrics::ServerOptions options = {}) : orphans(10) {
    metrics::Sources sources;
    sources.chain = &tc.chain();
    sources.pool = &pool;
    sources.orphans = &orphans;
    sources.network = "testnet";
    sources.version = "9.9.9";
    sources.storeDir = tc.dir().string();
    nodeMetrics = std::make_unique<metrics::NodeMetrics>(sources, rpc::MethodNames());
    status = std::make_unique<metrics::StatusDocument>(*nodeMetrics, 100, 3);
    tc.chain().SetBlockObserver(
        [this](const primitives::Block&, bool connected, std::chrono::steady_clock::duration took) {
          nodeMetrics->OnBlock(connected, took);
        });
    server = std::make_unique<metrics::Server>(*nodeMetrics, *status, options);
    EXPECT_TRUE(server->Start("127.0.0.1:0"));
    EXPECT_NE(server->Port(), 0);
  }
  ~MetricsFixture() {
    server->Close();
    tc.chain().SetBlockObserver(nullptr);
  }

  Exposition Scrape() {
    HttpClient client(server->Port());
    HttpReply reply = client.Get("/metrics");
    EXPECT_EQ(reply.status, 200);
    auto parsed = ParseExposition(reply.body);
    EXPECT_TRUE(parsed) << parsed.error().message() << "\n" << reply.body;
    return parsed.value_or(Exposition{});
  }

  TestChain tc;
  mempool::TxPool pool;
  mempool::OrphanPool orphans;
  std::unique_ptr<metrics::NodeMetrics> nodeMetrics;
  std::unique_ptr<metrics::StatusDocument> status;
  std::unique_ptr<metrics::Server> server;
};

TEST(MetricsServerTest, ServesItsThreePagesAndRefusesEverythingElse) {
  MetricsFixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string type;  // prefix of the content type
  } cases[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4"},
      {"GET", "/metrics?name[]=x", 200, "text/plain; version=0.0.4"},
      {"GET", "/", 200, "text/html"},
      {"GET", "/status.json", 200, "application/json"},
      {"POST", "/metrics", 405, "text/plain"},
      {"HEAD", "/", 405, "text/plain"},
      {"PUT", "/status.json", 405, "text/plain"},
      {"GET", "/metrics/", 404, "text/plain"},
      {"GET", "/favicon.ico", 404, "text/plain"},
      {"DELETE", "/../etc/passwd", 404, "text/plain"},
  };
  HttpClient client(f.server->Port());  // one keep-alive connection serves every case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply reply =
        c.method == "GET" ? client.Get(c.target) : client.Send(c.method, "", {}, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.contentType.starts_with(c.type)) << reply.contentType;
    EXPECT_EQ(reply.headers["cache-control"], "no-store");
    if (c.status == 405) {
      EXPECT_EQ(reply.headers["allow"], "GET");
    }
    EXPECT_TRUE(reply.keepAlive);
  }
  // The page is one self-contained document: nothing is loaded from anywhere, and the browser is
  // told to load nothing from anywhere else.
  HttpReply page = client.Get("/");
  for (const char* external :
       {"src=\"http", "href=\"http", "<link rel=\"stylesheet", "@import", "url(", "src=\"//"}) {
    EXPECT_EQ(page.body.find(external), std::string::npos) << external;
  }
  EXPECT_NE(page.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
}

TEST(MetricsServerTest, OtherWebPagesAndForeignHostNamesAreRefused) {
  MetricsFixture f({.allowedHosts = {"node.lan"}});
  const std::string host = "127.0.0.1:" + std::to_string(f.server->Port());
  const std::string self = "http://" + host;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"a scraper", {}, 200},
      {"the status page's own request", {{"Origin", self}, {"Host", host}}, 200},
      {"a page of another origin", {{"Origin", "http://evil.example"}}, 403},
      {"a page on another local port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"a rebound name", {{"Host", "evil.example:19334"}}, 403},
      {"localhost", {{"Host", "localhost:19334"}}, 200},
      {"an allowed name", {{"Host", "node.lan"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(f.server->Port());
    HttpReply reply = client.Send("GET", "", c.headers, "/status.json");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    }
  }
}

TEST(MetricsServerTest, SeriesFollowBlocksAndRpcRequests) {
  MetricsFixture f;
  Exposition before = f.Scrape();
  EXPECT_EQ(before.Get("dvnt_blocks_connected_total"), 0);
  EXPECT_EQ(before.Get("dvnt_chain_height"), 0);
  EXPECT_EQ(before.Get("dvnt_info{network=\"testnet\",version=\"9.9.9\"}"), 1);
  EXPECT_GT(before.Get("dvnt_store_size_bytes"), 0);
  EXPECT_GT(before.Get("dvnt_process_resident_memory_bytes"), 0);
  EXPECT_GT(before.Get("dvnt_process_open_fds"), 0);
  EXPECT_EQ(before.types.at("dvnt_process_cpu_seconds_total"), "counter");

  f.tc.AddBlocks(3);
  primitives::Block orphan = f.tc.BuildBlock();
  orphan.Header.PreviousHash[0] ^= 1;
  TestChain::Finish(orphan);
  EXPECT_FALSE(f.tc.chain().ProcessBlock(orphan));

  const auto names = rpc::MethodNames();
  const size_t getblock = std::find(names.begin(), names.end(), "getblock") - names.begin();
  f.nodeMetrics->OnRpcRequest(getblock, 2ms, false);
  f.nodeMetrics->OnRpcRequest(getblock, 3ms, true);
  f.nodeMetrics->OnRpcRequest(names.size(), 1ms, true);       // an unknown method
  f.nodeMetrics->OnRpcRequest(names.size() + 99, 1ms, true);  // whatever index: still "other"

  Exposition after = f.Scrape();
  EXPECT_EQ(after.Get("dvnt_blocks_connected_total"), 3);
  EXPECT_EQ(after.Get("dvnt_blocks_refused_total"), 1);
  EXPECT_EQ(after.Get("dvnt_block_connect_duration_seconds_count"), 4);
  EXPECT_EQ(after.Get("dvnt_chain_height"), 3);
  EXPECT_EQ(after.Get("dvnt_chain_tip_timestamp_seconds"),
            static_cast<double>(f.tc.chain().BestHeader().Timestamp));
  EXPECT_EQ(after.Get("dvnt_rpc_requests_total{method=\"getblock\"}"), 2);
  EXPECT_EQ(after.Get("dvnt_rpc_errors_total{method=\"getblock\"}"), 1);
  EXPECT_EQ(after.Get("dvnt_rpc_request_duration_seconds_count{method=\"getblock\"}"), 2);
  EXPECT_EQ(
      after.Get("dvnt_rpc_request_duration_seconds_bucket{le=\"0.0025\",method=\"getblock\"}"), 1);
  EXPECT_EQ(after.Get("dvnt_rpc_requests_total{method=\"other\"}"), 2);
  // Only the table's names and "other" ever become label values.
  size_t series = 0;
  for (const auto& [name, value] : after.samples) {
    if (!name.starts_with("dvnt_rpc_requests_total{")) continue;
    ++series;
  }
  EXPECT_EQ(series, names.size() + 1);
  // Every series name carries the one prefix.
  for (const auto& [family, type] : after.types) {
    EXPECT_TRUE(family.starts_with("dvnt_")) << family;
    if (type == "counter") {
      EXPECT_TRUE(family.ends_with("_total")) << family;
    }
  }
}

TEST(MetricsServerTest, StatusDocumentShowsTipBlocksAndPoolSamples) {
  metrics::ServerOptions options;
  options.poolSampleInterval = 10ms;
  MetricsFixture f(options);
  f.tc.AddBlocks(5);
  // The pool is sampled on the listener's timer; the ring keeps the last three samples.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Json doc;
  HttpClient client(f.server->Port());
  do {
    doc = Json::parse(client.Get("/status.json").body);
    if (doc["pool_history"].size() == 3) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(doc["pool_history"].size(), 3u) << doc.dump();
  EXPECT_EQ(doc["pool_history"][0]["transactions"], 0);
  EXPECT_EQ(doc["network"], "testnet");
  EXPECT_EQ(doc["height"], 5);
  const auto tip = f.tc.chain().BestHeader();
  EXPECT_EQ(doc["tip"]["hash"], util::ToHex(tip.Hash()));
  EXPECT_EQ(doc["tip"]["time"], tip.Timestamp);
  ASSERT_EQ(doc["blocks"].size(), 6u);  // genesis and the five, oldest first
  EXPECT_EQ(doc["blocks"][0]["height"], 0);
  EXPECT_TRUE(doc["blocks"][0]["interval"].is_null());
  EXPECT_EQ(doc["blocks"][5]["height"], 5);
  const auto parent = f.tc.chain().GetBlockHeader(tip.PreviousHash).value();
  EXPECT_EQ(doc["blocks"][5]["interval"], tip.Timestamp - parent.Timestamp);
  EXPECT_EQ(doc["hash_rate"], 0);
  EXPECT_EQ(doc["pool"]["orphans"], 0);

  f.tc.AddBlock();  // a new tip is read again
  doc = Json::parse(client.Get("/status.json").body);
  EXPECT_EQ(doc["height"], 6);
  EXPECT_EQ(doc["blocks"].back()["height"], 6);
}

// Sends raw bytes on a fresh connection and reads until the server closes it or limit passes;
// what was read.
std::string RawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(bytes));
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

TEST(MetricsServerTest, HostileRequestsAreAnsweredAndClosed) {
  metrics::ServerOptions options;
  options.maxHeaderBytes = 1024;
  MetricsFixture f(options);
  const uint16_t port = f.server->Port();
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"a head beyond the bound",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"a body", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400"},
      {"a chunked body",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server answers and closes: the read ends well before its own 5 s limit.
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = RawExchange(port, c.request, 5s);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  // Not HTTP at all: closed without an answer.
  EXPECT_EQ(RawExchange(port, "\x16\x03\x01 hello\r\n\r\n", 5s), "");
  // The listener still serves.
  EXPECT_EQ(HttpClient(port).Get("/metrics").status, 200);
}

TEST(MetricsServerTest, IdleAndSilentClientsCannotKeepAScraperOut) {
  metrics::ServerOptions options;
  options.maxConnections = 4;
  options.idleTimeout = 300ms;
  MetricsFixture f(options);
  const uint16_t port = f.server->Port();
  asio::io_context ioc;
  // Silent clients take every slot, and one sends half a request head.
  std::vector<tcp::socket> hogs;
  for (int i = 0; i < 6; ++i) {
    hogs.emplace_back(ioc);
    hogs.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  asio::write(hogs[0], asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost:")));
  // A scraper is served at once all the same: the connection idle longest gives way.
  HttpClient scraper(port);
  EXPECT_EQ(scraper.Get("/metrics").status, 200);
  EXPECT_EQ(scraper.Get("/status.json").status, 200);
  // Silent connections are closed once the idle time is up.
  for (auto& hog : hogs) {
    timeval tv{5, 0};
    ::setsockopt(hog.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    boost::system::error_code ec;
    const auto start = std::chrono::steady_clock::now();
    hog.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

// Clients that pipeline requests and never read hold every slot with an answer on its way; the
// one whose answer has waited longest gives way to a scraper, long before the write deadline.
TEST(MetricsServerTest, PipeliningNonReadersCannotKeepAScraperOut) {
  metrics::ServerOptions options;
  options.maxConnections = 4;
  MetricsFixture f(options);
  const uint16_t port = f.server->Port();
  asio::io_context ioc;
  std::string requests;
  for (int i = 0; i < 2000; ++i) requests += "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<tcp::socket> hogs;
  for (int i = 0; i < 16; ++i) {
    hogs.emplace_back(ioc);
    // A small window from the start, so that the answers pile up in the server soon.
    hogs.back().open(tcp::v4());
    hogs.back().set_option(asio::socket_base::receive_buffer_size(4096));
    hogs.back().connect({asio::ip::make_address("127.0.0.1"), port});
    boost::system::error_code ignored;
    hogs.back().non_blocking(true);
    asio::write(hogs.back(), asio::buffer(requests), ignored);  // as much as goes in
  }
  std::this_thread::sleep_for(2s);  // every answer that fits is on its way, and stuck
  const auto start = std::chrono::steady_clock::now();
  HttpClient scraper(port);
  EXPECT_EQ(scraper.Get("/metrics").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(MetricsServerTest, BadAddressFailsAndBusyPortIsOnlyLogged) {
  MetricsFixture f;
  metrics::Server other(*f.nodeMetrics, *f.status);
  auto bad = other.Start("no-port-here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid metrics address \"no-port-here\": ", 0), 0u)
      << bad.error().message();
  metrics::Server busy(*f.nodeMetrics, *f.status);
  EXPECT_TRUE(busy.Start("127.0.0.1:" + std::to_string(f.server->Port())));
  EXPECT_EQ(busy.Port(), 0);
  busy.Close();
  busy.Close();  // harmless
}

}  // namespace
}  // namespace dvnt::testing
