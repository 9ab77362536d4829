// The JSON-RPC server under keep-alive load, beside a bare Beast server in the same program that
// answers every request with the same bytes: what the node's own work per request costs over the
// HTTP library's. Each client is a thread with one keep-alive connection that sends a request and
// waits for its answer, over and over; 1, 2, 4 and 8 clients. Methods: getblockchaininfo, and
// getblock with verbosity 2 on a block of 1000 transactions. The rates are requests per second
// of wall-clock time. The two servers take turns over several rounds; the table printed at the end
// gives the node's rate as a share of the bare server's at each client count (median of rounds).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_blocks.h"
#include "chain/blockchain.h"
#include "chain/params.h"
#include "crypto/keys.h"
#include "mempool/tx_pool.h"
#include "rpc/server.h"
#include "util/hex.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using dvnt::bench::BuildBlock;
using dvnt::bench::Coin;
using dvnt::bench::Must;
using dvnt::bench::OutputsOf;
using dvnt::bench::SpendP2WPKH;
using dvnt::primitives::Block;
using dvnt::primitives::TxOutput;
using dvnt::primitives::TxRef;

constexpr int kTxsInFullBlock = 1000;
constexpr uint64_t kCoinbaseMaturity = 100;

// A testnet chain whose tip is a block of kTxsInFullBlock P2WPKH spends, and the node's RPC
// server over it on a free loopback port.
class Node {
 public:
  Node() {
    chain_ = Must(dvnt::chain::Blockchain::NewBlockchain(params_, store_.db()), "open chain");
    const auto key = Must(dvnt::crypto::GenerateKeyPair(), "generate key");
    const dvnt::Bytes payTo = dvnt::bench::P2WPKHScript(dvnt::crypto::Hash160(key.PubKey));
    uint64_t nonce = 0;
    auto add = [&](std::vector<TxRef> txs) {
      Block b = BuildBlock(*chain_, chain_->BestHeader(), std::move(txs), payTo, nonce++);
      Must(chain_->ProcessBlock(b), "connect block");
      return b;
    };
    const Block first = add({});
    for (uint64_t i = 1; i < kCoinbaseMaturity; ++i) add({});
    const auto& cb = *first.Txs.front();
    const Coin reward{{cb.TxID(), 0}, cb.Outputs[0].Value};
    const int64_t share = reward.value / kTxsInFullBlock;
    const Block fan = add({SpendP2WPKH(
        {reward}, std::vector<TxOutput>(kTxsInFullBlock, {share, payTo}), key, params_.Net)});
    std::vector<TxRef> spends;
    for (const Coin& c : OutputsOf(*fan.Txs[1])) {
      spends.push_back(SpendP2WPKH({c}, {{c.value, payTo}}, key, params_.Net));
    }
    fullBlock_ = dvnt::util::ToHex(add(std::move(spends)).Header.Hash());

    rpc_ = std::make_unique<dvnt::rpc::Server>(*chain_, pool_, dvnt::rpc::PeerHooks{}, params_);
    Must(rpc_->Start("127.0.0.1:0"), "start RPC server");
  }
  ~Node() { rpc_->Close(); }

  uint16_t port() const { return rpc_->Port(); }
  const std::string& fullBlock() const { return fullBlock_; }

 private:
  dvnt::chain::ChainParams params_ = *dvnt::chain::ParamsForNetwork("testnet");
  dvnt::bench::TempStore store_;
  std::unique_ptr<dvnt::chain::Blockchain> chain_;
  dvnt::mempool::TxPool pool_;
  std::unique_ptr<dvnt::rpc::Server> rpc_;
  std::string fullBlock_;
};

// A Beast server with as many I/O threads as the node's, answering every request on a
// keep-alive connection with one fixed JSON body.
class BareServer {
 public:
  explicit BareServer(std::string body) : body_(std::move(body)), acceptor_(ioc_) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(ioc_, Accept(), asio::detached);
    for (int i = 0; i < dvnt::rpc::ServerOptions{}.ioThreads; ++i) {
      threads_.emplace_back([this] { ioc_.run(); });
    }
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(socket.get_executor(), Serve(beast::tcp_stream(std::move(socket))),
                     asio::detached);
    }
  }
  asio::awaitable<void> Serve(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] =
          co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = body_;
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  const std::string body_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// One keep-alive connection that sends one request body over and over.
class Client {
 public:
  Client(uint16_t port, std::string body) : socket_(ioc_), body_(std::move(body)) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
  }
  // One request and its whole answer; the answer's body.
  const std::string& Call() {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body_;
    req.prepare_payload();
    http::write(socket_, req);
    res_ = {};
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket_, buffer_, parser);
    res_ = parser.release();
    return res_.body();
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::response<http::string_body> res_;
  const std::string body_;
};

struct Setup {
  Node node;
  std::map<std::string, std::string> requests;  // method -> request body
  std::map<std::string, std::unique_ptr<BareServer>> bare;
  std::map<std::string, size_t> answerBytes;

  Setup() {
    requests["getblockchaininfo"] = R"({"id":1,"method":"getblockchaininfo","params":[]})";
    requests["getblock"] =
        R"({"id":1,"method":"getblock","params":[")" + node.fullBlock() + R"(",2]})";
    for (const auto& [method, body] : requests) {
      Client probe(node.port(), body);
      std::string answer = probe.Call();
      if (answer.find("\"error\":null") == std::string::npos) {
        std::fprintf(stderr, "%s failed: %s\n", method.c_str(), answer.substr(0, 300).c_str());
        std::exit(1);
      }
      answerBytes[method] = answer.size();
      bare[method] = std::make_unique<BareServer>(std::move(answer));
    }
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

constexpr int kRounds = 3;
const std::pair<const char*, const char*> kMethods[] = {{"getblockchaininfo", "getblockchaininfo"},
                                                        {"getblock_verbose2", "getblock"}};

std::mutex ratesMu;
// (method label, clients, round, bare) -> requests per second
std::map<std::tuple<std::string, int, int, bool>, double> rates;

void Run(benchmark::State& state, const std::string& method, bool bare) {
  Setup& setup = TheSetup();
  const uint16_t port = bare ? setup.bare.at(method)->port() : setup.node.port();
  Client client(port, setup.requests.at(method));
  const size_t want = setup.answerBytes.at(method);
  for (auto _ : state) {
    const std::string& answer = client.Call();
    if (answer.size() != want) {
      state.SkipWithError("answer of unexpected length");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["answer_bytes"] = static_cast<double>(want);
}

// Collects each run's rate for the table of ratios; a run's name is
// <Node|Bare>/<method>/round:<r>/...threads:<n>.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      const bool bare = name.starts_with("Bare/");
      const size_t slash = name.find('/');
      const std::string method = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      const int round = std::stoi(name.substr(name.find("round:") + 6));
      std::lock_guard lock(ratesMu);
      rates[{method, static_cast<int>(run.threads), round, bare}] = it->second.value;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The machine may be shared: the node and the bare server take turns, pair by pair, over
  // several rounds, and each ratio is the median of its rounds' ratios, so that load from
  // elsewhere weighs on both sides of a ratio alike.
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& [label, method] : kMethods) {
      for (int clients : {1, 2, 4, 8}) {
        for (bool bare : {true, false}) {
          const std::string name =
              fmt::format("{}/{}/round:{}", bare ? "Bare" : "Node", label, round);
          benchmark::RegisterBenchmark(
              name.c_str(),
              [m = std::string(method), bare](benchmark::State& state) { Run(state, m, bare); })
              ->Threads(clients)
              ->UseRealTime()
              ->MinTime(0.5);
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-20s %8s %14s %14s %8s   (medians of %d rounds)\n", "method", "clients",
              "node req/s", "bare req/s", "ratio", kRounds);
  for (const auto& [label, method] : kMethods) {
    for (int clients : {1, 2, 4, 8}) {
      std::vector<double> node, bare, ratio;
      for (int round = 0; round < kRounds; ++round) {
        auto n = rates.find({label, clients, round, false});
        auto b = rates.find({label, clients, round, true});
        if (n == rates.end() || b == rates.end()) continue;
        node.push_back(n->second);
        bare.push_back(b->second);
        ratio.push_back(n->second / b->second);
      }
      if (ratio.empty()) continue;
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      std::printf("%-20s %8d %14.0f %14.0f %8.2f\n", label, clients, median(node), median(bare),
                  median(ratio));
    }
  }
  benchmark::Shutdown();
  return 0;
}
