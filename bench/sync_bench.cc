// Initial sync between peer servers in one process over loopback TCP, beside the rate at which the
// same blocks connect through ProcessBlock alone: the sync should run close to the latter, paced
// by block acceptance rather than by round trips or timers. The blocks carry signed transactions
// (every block past the coinbase maturity spends an old coinbase and the previous block's
// outputs), so connecting them checks signatures as a real chain does. The fresh node syncs from
// four serving nodes at once, from one, and from four of which one answers nothing after the
// encrypted handshake; and, from four, with other download windows. Every run reports blocks per
// second.
#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <thread>

#include "bench_blocks.h"
#include "chain/blockchain.h"
#include "chain/params.h"
#include "mempool/orphan_pool.h"
#include "mempool/tx_pool.h"
#include "network/peer_server.h"
#include "network/transport/session_io.h"

namespace {

using namespace dvnt;

constexpr int kBlocks = 3000;
constexpr uint64_t kMaturity = 100;
constexpr int kSplit = 4;  // outputs of each block's first transaction

// The blocks every run syncs: built once, on testnet parameters at the easiest target. From
// height 101 on, each block holds two P2WPKH spends: the coinbase of 100 blocks before, split in
// four, and the four outputs of the previous block's split joined again.
const std::vector<primitives::Block>& Blocks() {
  static const std::vector<primitives::Block> blocks = [] {
    bench::TempStore store;
    chain::ChainParams params = chain::TestnetParams();
    auto chain = bench::Must(chain::Blockchain::NewBlockchain(params, store.db()), "open chain");
    const auto key = bench::Must(crypto::GenerateKeyPair(), "generate key");
    const Bytes pay_to = bench::P2WPKHScript(crypto::Hash160(key.PubKey));
    std::vector<primitives::Block> out;
    std::vector<bench::Coin> split_outputs;  // of the previous block's first spend
    for (int i = 0; i < kBlocks; ++i) {
      const uint64_t height = static_cast<uint64_t>(i) + 1;
      std::vector<primitives::TxRef> txs;
      std::vector<bench::Coin> next_split;
      if (height > kMaturity) {
        const auto& coinbase = *out[height - kMaturity - 1].Txs[0];
        const bench::Coin coin{{coinbase.TxID(), 0}, coinbase.Outputs[0].Value};
        std::vector<primitives::TxOutput> outputs;
        int64_t left = coin.value;
        for (int k = 0; k < kSplit; ++k) {
          const int64_t v = k + 1 == kSplit ? left : coin.value / kSplit;
          outputs.push_back({v, pay_to});
          left -= v;
        }
        auto split = bench::SpendP2WPKH({coin}, outputs, key, params.Net);
        next_split = bench::OutputsOf(*split);
        txs.push_back(std::move(split));
        if (!split_outputs.empty()) {
          int64_t total = 0;
          for (const auto& c : split_outputs) total += c.value;
          txs.push_back(bench::SpendP2WPKH(split_outputs, {{total, pay_to}}, key, params.Net));
        }
      }
      split_outputs = std::move(next_split);
      out.push_back(bench::BuildBlock(*chain, chain->BestHeader(), std::move(txs), pay_to, i));
      bench::Must(chain->ProcessBlock(out.back()), "connect block");
    }
    return out;
  }();
  return blocks;
}

// A chain in a store of its own.
struct LocalChain {
  LocalChain() : params(chain::TestnetParams()) {
    chain = bench::Must(chain::Blockchain::NewBlockchain(params, store.db()), "open chain");
  }
  bench::TempStore store;
  chain::ChainParams params;
  std::unique_ptr<chain::Blockchain> chain;
  mempool::TxPool pool;
  mempool::OrphanPool orphans{100};
};

// A node holding every block, serving them.
struct Source {
  Source() : server(*chain.chain, chain.pool, chain.orphans, chain.params) {}
  LocalChain chain;
  network::PeerServer server;
};

// A listener that completes the encrypted handshake with whoever dials it and then reads and
// drops everything, answering nothing: a peer that stalls whoever waits for it.
class SilentPeer {
 public:
  SilentPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, serve(), boost::asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~SilentPeer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : sockets_) s->close(ignored);
    });
    io_.stop();
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  boost::asio::awaitable<void> serve() {
    while (true) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      sockets_.push_back(std::make_unique<boost::asio::ip::tcp::socket>(std::move(socket)));
      boost::asio::co_spawn(io_, drain(*sockets_.back()), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> drain(boost::asio::ip::tcp::socket& socket) {
    auto session = co_await network::performHandshake(socket, false);
    if (!session) co_return;
    std::array<uint8_t, 4096> sink;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(
          boost::asio::buffer(sink), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::jthread thread_;
};

void SetRate(benchmark::State& state) {
  state.counters["blocks"] = benchmark::Counter(
      static_cast<double>(Blocks().size()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ProcessBlockAlone(benchmark::State& state) {
  const auto& blocks = Blocks();
  for (auto _ : state) {
    LocalChain c;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& b : blocks) bench::Must(c.chain->ProcessBlock(b), "connect block");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  SetRate(state);
}
BENCHMARK(BM_ProcessBlockAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Sources: serving nodes; silent: how many of them answer nothing; window: blocks ahead of the
// next to connect that may be asked for.
void BM_SyncOverP2P(benchmark::State& state) {
  const auto& blocks = Blocks();
  const int sources = static_cast<int>(state.range(0));
  const int silent = static_cast<int>(state.range(1));
  network::PeerServerOptions options;
  options.syncWindow = static_cast<size_t>(state.range(2));
  std::vector<std::unique_ptr<Source>> serving;
  for (int i = 0; i < sources - silent; ++i) {
    serving.push_back(std::make_unique<Source>());
    for (const auto& b : blocks) {
      bench::Must(serving.back()->chain.chain->ProcessBlock(b), "connect block");
    }
    bench::Must(serving.back()->server.Start("127.0.0.1:0"), "start source");
  }
  std::vector<std::unique_ptr<SilentPeer>> silent_peers;
  for (int i = 0; i < silent; ++i) silent_peers.push_back(std::make_unique<SilentPeer>());
  for (auto _ : state) {
    LocalChain fresh;
    network::PeerServer syncing(*fresh.chain, fresh.pool, fresh.orphans, fresh.params, options);
    bench::Must(syncing.Start("127.0.0.1:0"), "start fresh");
    const auto start = std::chrono::steady_clock::now();
    // The silent peers first, so that they are there from the start.
    for (const auto& p : silent_peers) bench::Must(syncing.ConnectPeer(p->Addr()), "connect");
    for (const auto& s : serving)
      bench::Must(syncing.ConnectPeer(s->server.ListenAddr()), "connect");
    while (fresh.chain->BestHeight() < blocks.size()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    syncing.Stop();
  }
  for (auto& s : serving) s->server.Stop();
  SetRate(state);
}
BENCHMARK(BM_SyncOverP2P)
    ->ArgNames({"sources", "silent", "window"})
    ->Args({4, 0, 512})
    ->Args({1, 0, 512})
    ->Args({4, 1, 512})
    ->Args({4, 0, 1024})
    ->Args({4, 0, 64})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
