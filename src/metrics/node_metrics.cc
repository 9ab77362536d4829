// The registry holds the series fed by events; the state read at scrape time is built into
// families of its own beside them, so that no value is copied into the registry only to be read
// back out.
#include "metrics/node_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "chain/blockchain.h"
#include "mempool/orphan_pool.h"
#include "mempool/tx_pool.h"
#include "metrics/dir_size.h"
#include "metrics/process_stats.h"
#include "mining/cpu_miner.h"
#include "mining/heartbeat.h"
#include "mining/payout_sweeper.h"
#include "network/peer_server.h"
#include "network/transport/traffic.h"
#include "rpc/chain_methods.h"

namespace dvnt::metrics {

namespace prom = prometheus;

namespace {

// Label value of the last series in rpc, where OnRpcRequest puts every index that matches no known
// method.
constexpr const char* kOtherMethod = "other";

// Converts through a floating-point duration, so fractions survive: 2500 microseconds gives
// 0.0025, where a cast to whole seconds would give 0.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Builds the families of state read at scrape time.
class FamilyBuilder {
 public:
  // Keeps a reference and appends to the caller's vector, so that vector must outlive the builder,
  // and families come out in the order of the calls.
  explicit FamilyBuilder(std::vector<prom::MetricFamily>& out) : out_(out) {}

  // Takes at most one label. The default is a label with an empty name, which Add reads as "no
  // label"; a family that needs more labels goes through Family and Sample.
  void Gauge(std::string name, std::string help, double value,
             prom::ClientMetric::Label label = {}) {
    Add(std::move(name), std::move(help), prom::MetricType::Gauge, value, {label});
  }
  // value is the running total as its source holds it, not an amount to add: the family is built
  // afresh for each scrape.
  void Counter(std::string name, std::string help, double value) {
    Add(std::move(name), std::move(help), prom::MetricType::Counter, value, {});
  }

  // A family of many labelled series, filled by the caller through the returned reference.
  prom::MetricFamily& Family(std::string name, std::string help, prom::MetricType type) {
    out_.push_back(prom::MetricFamily{std::move(name), std::move(help), type, {}});
    return out_.back();
  }

  // Appends one series to a family. Only counters and gauges fit here, since any type other than
  // Counter is stored as a gauge.
  static void Sample(prom::MetricFamily& family, std::vector<prom::ClientMetric::Label> labels,
                     double value) {
    prom::ClientMetric metric;
    metric.label = std::move(labels);
    // The serializer chooses the member to print by the family's type, so a value put in the other
    // member would be printed as 0.
    if (family.type == prom::MetricType::Counter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    family.metric.push_back(std::move(metric));
  }

 private:
  void Add(std::string name, std::string help, prom::MetricType type, double value,
           std::vector<prom::ClientMetric::Label> labels) {
    // Gauge passes its label on even when the caller gave none. Without this step an unlabelled
    // gauge would carry one label with an empty name, which the text format does not allow.
    if (!labels.empty() && labels.front().name.empty()) labels.clear();
    Sample(Family(std::move(name), std::move(help), type), std::move(labels), value);
  }

  std::vector<prom::MetricFamily>& out_;
};

}  // namespace

// Owns the event-fed series and the cached store size. The metrics are looked up once, in the
// constructor, and kept as references and pointers into the registry, so the observers need no
// lookup by name or label.
class NodeMetrics::Impl {
 public:
  // The initialisers register the block series and the body registers the RPC ones. The
  // histogram's boundaries are upper bounds in seconds: a block that took 0.03 s is counted first
  // in the 0.05 bucket, and one above 10 s only in the implicit +Inf bucket.
  Impl(const Sources& sources, const std::vector<std::string>& methods)
      : connected(prom::BuildCounter()
                      .Name("dvnt_blocks_connected_total")
                      .Help("Blocks that became the best block (directly or by a reorganisation)")
                      .Register(registry)
                      .Add({})),
        refused(prom::BuildCounter()
                    .Name("dvnt_blocks_refused_total")
                    .Help("Blocks that block acceptance refused or stored as a side branch")
                    .Register(registry)
                    .Add({})),
        connectTime(
            prom::BuildHistogram()
                .Name("dvnt_block_connect_duration_seconds")
                .Help("Time block acceptance held the chain's lock for one block")
                .Register(registry)
                .Add({}, prom::Histogram::BucketBoundaries{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1, 0.25, 0.5, 1, 2.5, 5, 10})),
        storeSize(sources.storeDir) {
    auto& requests = prom::BuildCounter()
                         .Name("dvnt_rpc_requests_total")
                         .Help("JSON-RPC requests answered, by method")
                         .Register(registry);
    auto& errors = prom::BuildCounter()
                       .Name("dvnt_rpc_errors_total")
                       .Help("JSON-RPC answers that carried an error, by method")
                       .Register(registry);
    auto& latency = prom::BuildHistogram()
                        .Name("dvnt_rpc_request_duration_seconds")
                        .Help("Time from a JSON-RPC request's arrival to its answer, by method")
                        .Register(registry);
    const prom::Histogram::BucketBoundaries buckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                    0.005,  0.01,    0.025,  0.05,  0.1,
                                                    0.25,   0.5,     1,      2.5,   5};
    // One series per known method and one for everything else, made now: a client's method name
    // never becomes a label value.
    std::vector<std::string> names = methods;
    // Added last so that the indexes of the known methods stay as the caller gave them. It also
    // keeps rpc from being empty, which the size() - 1 in OnRpcRequest relies on.
    names.push_back(kOtherMethod);
    for (const std::string& name : names) {
      // Add returns a reference to a metric the registry's family owns, so these addresses stay
      // good for as long as the registry lives.
      rpc.push_back({&requests.Add({{"method", name}}), &errors.Add({{"method", name}}),
                     &latency.Add({{"method", name}}, buckets)});
    }
  }

  // The three series of one method. The pointers are borrowed from the registry and are not to be
  // deleted.
  struct RpcSeries {
    prom::Counter* requests;
    prom::Counter* errors;
    prom::Histogram* latency;
  };

  // Must stay declared before the references below: members are initialised in declaration order,
  // and those initialisers register with it.
  prom::Registry registry;
  prom::Counter& connected;
  prom::Counter& refused;
  prom::Histogram& connectTime;
  std::vector<RpcSeries> rpc;  // by method index; the last is "other"
  mutable CachedDirectorySize storeSize;
};

// Impl is built from the member sources_, not from the parameter, which has been moved from by
// then. This works because the class declares sources_ before impl_.
NodeMetrics::NodeMetrics(Sources sources, std::vector<std::string> rpcMethods)
    : sources_(std::move(sources)), impl_(std::make_unique<Impl>(sources_, rpcMethods)) {}

// Defined here because the unique_ptr needs the complete Impl to destroy it, and the header only
// declares that class.
NodeMetrics::~NodeMetrics() = default;

void NodeMetrics::OnBlock(bool connected, std::chrono::steady_clock::duration took) {
  (connected ? impl_->connected : impl_->refused).Increment();
  // Observed for both outcomes, so the histogram's count is the connected and refused blocks
  // together.
  impl_->connectTime.Observe(Seconds(took));
}

// A failed request counts in all three series, so the errors are a subset of the requests and
// their times are part of the latency.
void NodeMetrics::OnRpcRequest(size_t method, std::chrono::steady_clock::duration took,
                               bool failed) {
  // Clamps to the last entry. With three known methods rpc has four: index 1 picks the second
  // method, while 3 or a huge value picks "other". The vector does not change after construction,
  // so threads can read it without a lock.
  const Impl::RpcSeries& series = impl_->rpc[std::min(method, impl_->rpc.size() - 1)];
  series.requests->Increment();
  if (failed) series.errors->Increment();
  series.latency->Observe(Seconds(took));
}

// Loads the pointer once, so the null check and the call use the same value even if another thread
// attaches or detaches a miner in between.
int64_t NodeMetrics::HashRate() const {
  const mining::CpuMiner* miner = miner_.load();
  return miner != nullptr ? miner->HashRate() : 0;
}

// Starts from a snapshot of the registry, appends families made from the current state and
// serialises both together. Nothing is written back to the registry. The sources are read one
// after another, so figures from different services may be a moment apart.
std::string NodeMetrics::Scrape() const {
  std::vector<prom::MetricFamily> families = impl_->registry.Collect();
  FamilyBuilder b(families);

  b.Gauge("dvnt_info", "The node's version and network, as labels; always 1", 1, {});
  // Gauge takes a single label, so the two are set afterwards on the sample just added. This must
  // directly follow that call, because back() means the newest family.
  families.back().metric.back().label = {{"network", sources_.network},
                                         {"version", sources_.version}};

  if (sources_.chain != nullptr) {
    // One read under the chain's read lock; block acceptance is never waited on by more.
    const primitives::BlockHeader tip = sources_.chain->BestHeader();
    // This gauge and the next two come from the one header copy, so they describe the same block
    // even if the tip moves during the scrape.
    b.Gauge("dvnt_chain_height", "Height of the best block", static_cast<double>(tip.Height));
    b.Gauge("dvnt_chain_tip_timestamp_seconds", "Timestamp of the best block (Unix time)",
            static_cast<double>(tip.Timestamp));
    b.Gauge("dvnt_chain_difficulty", "Difficulty of the best block (1 at the easiest target)",
            rpc::bitsToFloat64(tip.Bits));
  }

  if (sources_.peers != nullptr) {
    const network::PeerServer& peers = *sources_.peers;
    b.Gauge("dvnt_peer_best_height", "Greatest height any connected peer announced",
            peers.BestPeerHeight().first);
    size_t inbound = 0, outbound = 0;
    // The conditional yields the counter itself, so the increment lands on the chosen one: 8
    // inbound peers out of 12 give 8 and 4.
    for (const auto& info : peers.GetPeerInfo()) (info.inbound ? inbound : outbound)++;
    auto& count = b.Family("dvnt_peers", "Connected peers, by direction", prom::MetricType::Gauge);
    // Both directions are written even at zero, so neither series disappears when its last peer
    // leaves.
    FamilyBuilder::Sample(count, {{"direction", "inbound"}}, static_cast<double>(inbound));
    FamilyBuilder::Sample(count, {{"direction", "outbound"}}, static_cast<double>(outbound));

    const network::Traffic& traffic = peers.TrafficCounts();
    auto& messages =
        b.Family("dvnt_p2p_messages_total", "P2P messages received and sent, by command",
                 prom::MetricType::Counter);
    auto& bytes = b.Family("dvnt_p2p_bytes_total",
                           "Bytes of P2P message frames received and sent, by command",
                           prom::MetricType::Counter);
    const auto names = network::Traffic::CommandNames();
    for (const auto dir : {network::Direction::kIn, network::Direction::kOut}) {
      const char* direction = dir == network::Direction::kIn ? "received" : "sent";
      for (size_t i = 0; i < names.size(); ++i) {
        const auto counts = traffic.Get(dir, i);
        std::vector<prom::ClientMetric::Label> labels{{"command", std::string(names[i])},
                                                      {"direction", direction}};
        FamilyBuilder::Sample(messages, labels, static_cast<double>(counts.messages));
        FamilyBuilder::Sample(bytes, std::move(labels), static_cast<double>(counts.bytes));
      }
    }
    const auto stats = peers.Stats();
    b.Counter("dvnt_p2p_bans_total", "Peers banned for misbehaving",
              static_cast<double>(stats.bans));
    b.Counter("dvnt_p2p_evictions_total", "Inbound peers evicted to make room",
              static_cast<double>(stats.evictions));
  }

  if (sources_.pool != nullptr) {
    const mempool::TxPool& pool = *sources_.pool;
    // No lock is held here across the four pool reads, so a transaction that arrives between them
    // may show in one figure and not in another.
    b.Gauge("dvnt_mempool_transactions", "Transactions in the pool",
            static_cast<double>(pool.Count()));
    b.Gauge("dvnt_mempool_bytes", "Serialised size of the pooled transactions",
            static_cast<double>(pool.Size()));
    b.Gauge("dvnt_mempool_memory_bytes", "Memory the pooled transactions take",
            static_cast<double>(pool.MemoryUsage()));
    b.Gauge("dvnt_mempool_fees_atoms", "Fees of the pooled transactions, in atoms",
            static_cast<double>(pool.TotalFees()));
  }
  if (sources_.orphans != nullptr) {
    b.Gauge("dvnt_orphan_transactions", "Transactions waiting for a missing parent",
            static_cast<double>(sources_.orphans->Count()));
  }

  // Unlike the chain and pool gauges, the miner, sweeper and heartbeat series are written as 0
  // when nothing is attached, so they exist from the first scrape. A counter that drops to 0 after
  // a detach looks to Prometheus like an ordinary counter reset.
  const mining::CpuMiner* miner = miner_.load();
  b.Gauge("dvnt_miner_hashes_per_second", "Hash rate of the local miner (0 when not mining)",
          miner != nullptr ? static_cast<double>(miner->HashRate()) : 0);
  b.Counter("dvnt_miner_blocks_found_total", "Blocks the local miner found and the chain accepted",
            miner != nullptr ? static_cast<double>(miner->BlocksFound()) : 0);
  const mining::PayoutSweeper* sweeper = sweeper_.load();
  b.Counter("dvnt_payout_sweeps_total", "Payout sweeps put into the pool",
            sweeper != nullptr ? static_cast<double>(sweeper->Sweeps()) : 0);
  // One load serves both counters below, so they come from the same sender.
  const mining::HeartbeatSender* heartbeat = heartbeat_.load();
  b.Counter("dvnt_heartbeats_sent_total", "Heartbeat reports attempted",
            heartbeat != nullptr ? static_cast<double>(heartbeat->Sent()) : 0);
  b.Counter("dvnt_heartbeats_failed_total", "Heartbeat reports that failed",
            heartbeat != nullptr ? static_cast<double>(heartbeat->Failed()) : 0);

  if (!sources_.storeDir.empty()) {
    // Get walks the directory only when its figure is at least 5 seconds old, the default age:
    // after a walk at 0 s, a scrape at 3 s gets the stored size and one at 5 s walks again.
    b.Gauge("dvnt_store_size_bytes", "Size of the store's files on disk",
            static_cast<double>(impl_->storeSize.Get()));
  }

  // When the figures cannot be read, the whole process group is left out and the rest of the
  // scrape is still served.
  if (auto proc = ReadProcessStats()) {
    b.Gauge("dvnt_process_resident_memory_bytes", "Resident memory of the node process",
            static_cast<double>(proc->residentBytes));
    b.Gauge("dvnt_process_virtual_memory_bytes", "Virtual memory of the node process",
            static_cast<double>(proc->virtualBytes));
    b.Counter("dvnt_process_cpu_seconds_total", "User and system CPU time of the node process",
              proc->cpuSeconds);
    b.Gauge("dvnt_process_open_fds", "Open file descriptors of the node process",
            static_cast<double>(proc->openFds));
    // 0 stands for unlimited or unknown. Exported as a number it would read as a limit of no
    // descriptors and spoil any ratio of open to allowed ones.
    if (proc->maxFds > 0) {
      b.Gauge("dvnt_process_max_fds", "Limit of open file descriptors",
              static_cast<double>(proc->maxFds));
    }
    b.Gauge("dvnt_process_start_time_seconds", "Start time of the node process (Unix time)",
            proc->startTimeSeconds);
  }

  std::ostringstream out;
  // Families are written in vector order: the registry's first, then those appended above.
  prom::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace dvnt::metrics
