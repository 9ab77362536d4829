/*
 * Accepts, dials, limits and drops peer connections, and announces transactions and blocks over
 * them. One thread runs ioc, with sockets, handshakes, dialling, pings and buffer checks; another
 * runs msgIoc, with message handling, sync and transaction announcements. A new socket becomes a
 * Peer and completes its encrypted handshake, then startPeer enters it in the table and the inbox
 * and starts it; a callback undoes this when its reader ends. A connection is counted before its
 * handshake, so each path that gives it up has to lower the count once. Public calls reach this
 * state by posting to a context or by taking a lock.
 */
#include "network/peer_server.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>

#include "crypto/random.h"
#include "network/peer_server_impl.h"
#include "util/duration.h"
#include "util/hex.h"
#include "util/host_port.h"
#include "util/log.h"
#include "util/text.h"

namespace dvnt::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using util::Logf;

const Error ErrDeadlineExceeded("context deadline exceeded");

namespace {

// Names under the reserved top-level domain never resolve: refused before any lookup, so that
// nothing about them leaves the machine.
bool IsReservedInvalidName(std::string_view host) {
  // Case and trailing dots are dropped before the test: "Foo.INVALID." is compared as
  // "foo.invalid" and refused.
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  // The dot is part of the suffix, so "notinvalid" passes. The suffix alone has 8 characters,
  // hence the test for more: "a.invalid" with 9 is refused.
  return lower == "invalid" || (lower.size() > 8 && lower.ends_with(".invalid"));
}

// The machine's interface addresses.
std::optional<std::vector<asio::ip::address>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  // No value means that the list could not be read, as opposed to an empty list; isSelfAddr then
  // answers that the address is not its own.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<asio::ip::address> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides hold the bytes in network order, so they are copied without swapping.
      std::memcpy(bytes.data(), &in->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(bytes));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      // Asio compares the scope id as well, so without it a link-local address would not equal the
      // same address resolved with its zone.
      out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// The casts to unsigned char are needed because std::isspace is undefined for the negative values
// a plain char can hold.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The inbox's first callback posts instead of setting the doorbell itself, because that timer
// belongs to the message thread. The lambdas that capture this tie the members to the object's
// address.
PeerServer::Impl::Impl(chain::Blockchain& chain, mempool::TxPool& pool_,
                       mempool::OrphanPool& orphans_, const chain::ChainParams& params_,
                       PeerServerOptions options_)
    : bc(chain),
      pool(pool_),
      orphans(orphans_),
      params(params_),
      options(options_),
      inbox(
          InboxLimits{options_.inboxPeerBytes, options_.inboxTotalBytes},
          [this] { asio::post(msgIoc, [this] { msgDoorbell_.expires_at(kAlready); }); },
          [](const PeerRef& peer) { peer->WakeReader(); }),
      bans(options_.banTime, options_.maxBans),
      rejected(options_.rejectedTxs),
      download(chain, BlockDownloadOptions{options_.syncWindow, options_.syncPerPeer,
                                           options_.syncBufferBytes, options_.syncStallTimeout,
                                           options_.maxHeaders}),
      inFlight(
          options_.inFlightItems, options_.blockRetry, options_.txRetry,
          [](const Peer& peer) { return !peer.Disconnecting(); },
          // Those that let items time out go last; among the rest, those that have given us
          // blocks go first.
          [](const Peer& peer) {
            // A missed item weighs more than having delivered a block: no miss scores 0 with a
            // block and 1 without, one miss scores 2 or 3. The cap holds the result to 2,000,001,
            // well within an int.
            return static_cast<int>(std::min<uint32_t>(peer.missedItems, 1'000'000)) * 2 +
                   (peer.LastBlockAt() ? 0 : 1);
          },
          [](Peer& peer) { ++peer.missedItems; }),
      quitTimer_(ioc, kNever),
      msgQuitTimer_(msgIoc, kNever),
      msgDoorbell_(msgIoc, kNever) {}

// Covers an owner that never called Stop: the threads work on members of this object and have to
// be joined before those are destroyed.
PeerServer::Impl::~Impl() { Stop(); }

// Filled by position, so the order here has to follow the fields of PeerTimeouts. The last one
// points at the server's own traffic counters, which the peers share.
PeerTimeouts PeerServer::Impl::peerTimeouts() const {
  return PeerTimeouts{
      options.handshakeTimeout, options.readTimeout,    options.writeTimeout, options.sendWait,
      options.sendQueue,        options.sendQueueBytes, options.sendLowWater, &traffic};
}

// Resolves, binds and listens on the calling thread, so that a bad address comes back as the
// result. No worker or thread is started before that has succeeded, and a failure leaves none to
// stop.
Status PeerServer::Impl::Start(const std::string& address) {
  auto fail = [&](const std::string& why) {
    return Fail(Error::Wrapf(Error(why), "listen on {}", address));
  };
  auto split = util::SplitHostPort(address);
  if (!split) return Fail(Error::Wrapf(split.error(), "listen on {}", address));
  try {
    tcp::resolver resolver(ioc);
    // An empty host means the IPv4 wildcard, that is, every IPv4 interface.
    const std::string host = split->host.empty() ? "0.0.0.0" : split->host;
    if (IsReservedInvalidName(host)) return fail("reserved name never resolves");
    auto endpoints = resolver.resolve(host, split->port, tcp::resolver::passive);
    if (endpoints.empty()) return fail("no address for " + host);
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor_.emplace(ioc);
    acceptor_->open(endpoint.protocol());
    // Lets a restarted node bind its port while connections of the previous run linger in
    // TIME_WAIT.
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
    std::lock_guard lock(listenMu);
    // Read back from the socket instead of copied from the argument: when port 0 is asked for, the
    // system picks the port, and isSelfAddr needs the real one.
    listenAddr = EndpointText(acceptor_->local_endpoint());
  } catch (const boost::system::system_error& e) {
    acceptor_.reset();
    return fail(e.code().message());
  }
  Logf("[p2p] listening on {}", address);

  started_ = true;
  noteChainTip();
  // The workers have to exist before the message thread runs, since it hands work to them.
  blockWorker_.emplace(1);
  txWorker_.emplace(1);
  // The work guards keep run() from returning while a context is idle. Stop resets them, and each
  // thread then ends once its last handler is done.
  ioWork_.emplace(ioc.get_executor());
  msgWork_.emplace(msgIoc.get_executor());
  // Spawning here only queues the loops; they take their first step when the threads below call
  // run().
  asio::co_spawn(ioc, acceptLoop(), asio::detached);
  asio::co_spawn(ioc, pingLoop(), asio::detached);
  asio::co_spawn(ioc, bufferLoop(), asio::detached);
  asio::co_spawn(msgIoc, messageLoop(), asio::detached);
  asio::co_spawn(msgIoc, syncLoop(), asio::detached);
  asio::co_spawn(msgIoc, downloadLoop(), asio::detached);
  asio::co_spawn(msgIoc, inFlightLoop(), asio::detached);
  asio::co_spawn(msgIoc, txInvLoop(), asio::detached);
  ioThread_ = std::jthread([this] { ioc.run(); });
  msgThread_ = std::jthread([this] {
    Peer::NeverWaitOnThisThread();
    msgIoc.run();
  });
  return {};
}

void PeerServer::Impl::Stop() {
  std::call_once(stopOnce, [this] {
    quit.store(true);
    { std::lock_guard lock(waitMu_); }
    // The lock taken and released just above orders this with the waiters: one that had found quit
    // unset is asleep by now and gets the notification.
    waitCv_.notify_all();
    asio::post(ioc, [this] {
      boost::system::error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
      // Cancels the waits pending on this timer and completes later ones at once, so that sleeping
      // loops, handshakes and dials all come to an end.
      quitTimer_.expires_at(kAlready);
      std::unique_lock lock(mu);
      // Disconnect may be called under mu because it only posts the closing. The callback that
      // takes the peer out of the table locks mu itself, so it must not run inside this loop.
      for (auto& [addr, peer] : peers) peer->Disconnect();
    });
    asio::post(msgIoc, [this] {
      msgQuitTimer_.expires_at(kAlready);
      msgDoorbell_.expires_at(kAlready);
    });
    ioWork_.reset();
    msgWork_.reset();
  });
  // Joins outside the once-guard, so a second Stop also waits for the threads. The message
  // thread goes first, since it hands work to the workers; what the workers still hold is then
  // dropped, and what they post back finds the message thread gone.
  if (msgThread_.joinable()) msgThread_.join();
  blockWorker_.reset();
  txWorker_.reset();
  if (ioThread_.joinable()) ioThread_.join();
}

// Returns true when the caller should stop. messageThread has to match the context the coroutine
// runs on, because each quit timer is used on its own thread only.
asio::awaitable<bool> PeerServer::Impl::sleepOrQuit(std::chrono::milliseconds d,
                                                    bool messageThread) {
  if (quit.load()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto& quit_timer = messageThread ? msgQuitTimer_ : quitTimer_;
  auto done = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                        quit_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the quit timer. The flag is read too, for a stop that comes just as the sleep ends.
  co_return done.index() == 1 || quit.load();
}

asio::awaitable<void> PeerServer::Impl::acceptLoop() {
  // Doubles with each error in a row up to acceptBackoffMax and starts over after a good accept:
  // from 10 ms the pauses are 10, 20, 40 and so on.
  auto backoff = options.acceptBackoff;
  while (!quit.load()) {
    boost::system::error_code ec;
    {
      std::tuple<boost::system::error_code, tcp::socket> accepted =
          co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      ec = std::get<0>(accepted);
      if (!ec) acceptConnection(std::move(std::get<1>(accepted)));
    }
    if (!ec) {
      backoff = options.acceptBackoff;
      continue;
    }
    // Stop closes the acceptor, which ends the pending accept with an error; that one is neither
    // logged nor retried.
    if (quit.load()) co_return;
    // Out of descriptors (or any error that repeats at once): retrying without a pause would
    // spin a core and fill the log while honest connections wait in the backlog. A plain timer:
    // Stop closes the acceptor, and the pause is short.
    serverLogs.Logf("accept error", "[p2p] accept error: {} (retry in {})", ec.message(),
                    util::FormatDuration(backoff));
    asio::steady_timer pause(ioc, backoff);
    std::tuple<boost::system::error_code> paused =
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)paused;
    backoff = std::min(backoff * 2, options.acceptBackoffMax);
  }
}

void PeerServer::Impl::acceptConnection(tcp::socket conn) {
  boost::system::error_code ignored;
  auto remote_endpoint = conn.remote_endpoint(ignored);
  const std::string remote = ignored ? std::string("unknown") : EndpointText(remote_endpoint);
  if (!admitInbound(remote)) {
    conn.close(ignored);
    return;
  }
  // Raised before the handshake coroutine is spawned, so the next accept already sees this
  // connection. connections includes those still in handshake, and handshakes counts the inbound
  // ones among them.
  ++connections;
  ++handshakes;
  auto peer = Peer::NewPeer(std::move(conn), params, true, peerTimeouts());
  // Kept in order of arrival, so the front is the handshake that has waited longest. It goes in
  // before peer is moved into the coroutine.
  pendingHandshakes.push_back(peer);
  asio::co_spawn(ioc, setupInbound(std::move(peer)), asio::detached);
}

// Decides before any handshake work is spent on the socket. The limit is tested against
// connections, which includes handshakes under way: with maxPeers at 10, seven peers in the table
// and three in handshake already reach it, and the newcomer then gets in only if some peer could
// be evicted.
bool PeerServer::Impl::admitInbound(const std::string& remote) {
  if (bans.IsBanned(BanKey(remote))) {
    serverLogs.Logf("banned", "[p2p] refusing banned address {}", remote);
    return false;
  }
  // When the table is full, a newcomer is refused at once only if no peer there could ever make
  // room for it. Otherwise it starts its handshake beside them, and an established peer is
  // evicted only once that handshake is done: a connection that never says a word must not cost
  // an honest peer its place.
  if (connections >= options.maxPeers && !evictionCandidate()) {
    serverLogs.Logf("max peers", "[p2p] max peers reached ({}), rejecting {}", options.maxPeers,
                    remote);
    return false;
  }
  // An honest handshake takes one round trip: when the bound is reached, the handshake that has
  // waited longest is the likeliest to be a silent squatter, and gives way.
  while (handshakes >= options.maxHandshakes && !pendingHandshakes.empty()) {
    auto oldest = pendingHandshakes.front().lock();
    pendingHandshakes.pop_front();
    // Entries that are gone or closing are just discarded; they do not count as the one that gives
    // way.
    if (!oldest || oldest->Disconnecting()) continue;
    serverLogs.Logf("handshakes", "[p2p] {} handshakes in progress, dropping {} for {}", handshakes,
                    oldest->Addr(), remote);
    oldest->Disconnect();
    // One is enough: handshakes falls only when the dropped peer's setupInbound resumes, so going
    // on here would disconnect everyone in the queue.
    break;
  }
  return true;
}

bool PeerServer::Impl::makeRoomFor(const std::shared_ptr<Peer>& peer) {
  // Counts the table and not connections, because the newcomer is already part of connections but
  // not yet in the table.
  if (static_cast<int64_t>(PeerCount()) < options.maxPeers) return true;
  auto victim = evictionCandidate();
  if (!victim) {
    serverLogs.Logf("max peers", "[p2p] max peers reached ({}), rejecting {}", options.maxPeers,
                    peer->Addr());
    return false;
  }
  Logf("[p2p] max peers reached ({}), evicting inbound peer {} for {}", options.maxPeers,
       victim->Addr(), peer->Addr());
  // The victim leaves the table at once, so the table never holds more than the limit; its
  // slot is released when its reader ends, moments later.
  removePeer(victim->Addr(), victim.get());
  victim->Disconnect();
  ++evictions;
  return true;
}

// Works by elimination: each rule strikes the peers it protects from the candidates, and the
// victim comes from those left. Outbound peers are not considered. Of 40 inbound peers in many
// groups, all with a block, a transaction and a ping on record, 4 + 4 + 4 + 8 are protected, then
// half of the remaining 20, which leaves 10. The result is null when no candidate is left.
std::shared_ptr<Peer> PeerServer::Impl::evictionCandidate() const {
  // Connections from one address group (an IPv4 /16, an IPv6 /32) are likely one operator.
  auto group_of = [](const Peer& p) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(HostOf(p.Addr()), ec);
    if (ec) return p.Addr();
    if (address.is_v4()) {
      auto b = address.to_v4().to_bytes();
      return fmt::format("{}.{}", b[0], b[1]);
    }
    auto b = address.to_v6().to_bytes();
    return fmt::format("{:02x}{:02x}:{:02x}{:02x}", b[0], b[1], b[2], b[3]);
  };
  // The properties are read once: other threads update them while the rule runs.
  struct Candidate {
    std::shared_ptr<Peer> peer;
    std::optional<std::chrono::steady_clock::time_point> block, tx;
    std::optional<std::chrono::microseconds> ping;
    std::chrono::steady_clock::time_point connected;
    std::string group;
  };
  std::vector<Candidate> candidates;
  {
    // Held only while the table is copied, so the sorting below does not keep others from it. The
    // caller must not hold mu itself.
    std::shared_lock lock(mu);
    for (const auto& [addr, peer] : peers) {
      if (peer->IsInbound() && !peer->Disconnecting()) {
        candidates.push_back({peer, peer->LastBlockAt(), peer->LastTxAt(), peer->MinPingTime(),
                              peer->ConnectedAt(), group_of(*peer)});
      }
    }
  }
  // Built anew for each use: the map points into candidates, and those pointers go stale as soon
  // as keep erases something.
  const auto by_group = [&] {
    std::map<std::string, std::vector<const Candidate*>> groups;
    for (const auto& c : candidates) groups[c.group].push_back(&c);
    return groups;
  };
  // Takes the kept candidates out of the running.
  const auto keep = [&](const std::vector<std::shared_ptr<Peer>>& kept) {
    std::erase_if(candidates, [&](const Candidate& c) {
      return std::find(kept.begin(), kept.end(), c.peer) != kept.end();
    });
  };
  // Takes the best n of the candidates that have the property out of the running.
  auto protect = [&](size_t n, auto&& has, auto&& better) {
    std::vector<Candidate*> with;
    for (auto& c : candidates) {
      if (has(c)) with.push_back(&c);
    }
    std::sort(with.begin(), with.end(),
              [&](const Candidate* a, const Candidate* b) { return better(*a, *b); });
    if (with.size() > n) with.resize(n);
    // The peers are copied out before keep runs, because erasing moves the candidates that the
    // pointers in with refer to.
    std::vector<std::shared_ptr<Peer>> kept;
    for (const Candidate* c : with) kept.push_back(c->peer);
    keep(kept);
  };
  // The longest connected peer of each of the four smallest groups stays: an attacker who can
  // open many connections from few networks cannot take every slot by behaving well.
  {
    const auto groups = by_group();
    std::vector<const std::vector<const Candidate*>*> smallest;
    for (const auto& [group, members] : groups) smallest.push_back(&members);
    std::stable_sort(smallest.begin(), smallest.end(),
                     [](const auto* a, const auto* b) { return a->size() < b->size(); });
    // With four groups or fewer, each group keeps its longest connected peer.
    if (smallest.size() > 4) smallest.resize(4);
    std::vector<std::shared_ptr<Peer>> kept;
    for (const auto* members : smallest) {
      // A group comes into being with its first member, so the range is never empty and the result
      // can be dereferenced.
      kept.push_back((*std::min_element(members->begin(), members->end(),
                                        [](const Candidate* a, const Candidate* b) {
                                          return a->connected < b->connected;
                                        }))
                         ->peer);
    }
    keep(kept);
  }
  // Each rule sees only what the earlier ones left, so a peer that excels in two ways does not use
  // up two places. Here the most recent block counts, next the most recent transaction, then the
  // lowest ping.
  protect(
      4, [](const Candidate& c) { return c.block.has_value(); },
      [](const Candidate& a, const Candidate& b) { return *a.block > *b.block; });
  protect(
      4, [](const Candidate& c) { return c.tx.has_value(); },
      [](const Candidate& a, const Candidate& b) { return *a.tx > *b.tx; });
  protect(
      8, [](const Candidate& c) { return c.ping.has_value(); },
      [](const Candidate& a, const Candidate& b) { return *a.ping < *b.ping; });
  // The half is rounded down: of 5 candidates 2 are protected, and of 1 none. Whenever a candidate
  // gets this far, there is therefore a victim.
  protect(
      candidates.size() / 2, [](const Candidate&) { return true; },
      [](const Candidate& a, const Candidate& b) { return a.connected < b.connected; });
  if (candidates.empty()) return nullptr;

  // The largest group gives up its youngest connection.
  const auto groups = by_group();
  const Candidate* victim = nullptr;
  size_t largest = 0;
  for (auto& [group, members] : groups) {
    const Candidate* youngest = *std::max_element(
        members.begin(), members.end(),
        [](const Candidate* a, const Candidate* b) { return a->connected < b->connected; });
    // The first group has at least one member and so beats largest = 0, which sets victim before
    // the second test can read it. Between groups of equal size, the one with the younger newest
    // connection gives it up.
    if (members.size() > largest ||
        (members.size() == largest && youngest->connected > victim->connected)) {
      largest = members.size();
      victim = youngest;
    }
  }
  return victim->peer;
}

void PeerServer::Impl::misbehaving(const std::shared_ptr<Peer>& peer, std::string_view why) {
  // A peer can have more bad messages waiting when the first is judged; this keeps it from being
  // banned and logged again for each.
  if (peer->Disconnecting()) return;
  ban(peer->Addr(), why);
  peer->Disconnect();
}

void PeerServer::Impl::ban(const std::string& address, std::string_view why) {
  // The same key that admitInbound looks up; if the two differed, the ban would not be found when
  // the address comes back.
  bans.Ban(BanKey(address));
  ++banCount;
  Logf("[p2p] banning {} for {}: {}", address, util::FormatDuration(bans.Duration()), why);
}

// handshakes is lowered once, as soon as the wait is over. connections is lowered here only on the
// paths that stop before startPeer, which answers for it from then on. EnableV2 has its own time
// limit, so only the quit timer runs beside it.
asio::awaitable<void> PeerServer::Impl::setupInbound(std::shared_ptr<Peer> peer) {
  auto handshake = co_await (peer->EnableV2(false) ||
                             quitTimer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  --handshakes;
  std::erase_if(pendingHandshakes, [&](const std::weak_ptr<Peer>& p) {
    auto locked = p.lock();
    return !locked || locked == peer;
  });
  // Index 1 means that the server is stopping; there is no handshake result to read then, and
  // nothing is logged.
  if (handshake.index() != 0 || !std::get<0>(handshake)) {
    if (handshake.index() == 0) {
      serverLogs.Logf("handshake failed", "[p2p] v2 handshake with inbound {} failed: {}",
                      peer->Addr(), std::get<0>(handshake).error().message());
    }
    --connections;
    peer->Disconnect();
    co_return;
  }
  if (quit.load() || !makeRoomFor(peer)) {
    --connections;
    peer->Disconnect();
    co_return;
  }
  if (!startPeer(peer, true)) co_return;
  serverLogs.Logf("accepted", "[p2p] accepted inbound peer {} (v2 encrypted)", peer->Addr());
}

// Takes over the caller's share of connections: on false it has already been given back, on true
// the end callback will do so. A caller that lowered it again would make the count too small.
bool PeerServer::Impl::startPeer(const std::shared_ptr<Peer>& peer, bool inbound) {
  // Two seeds may name one node: a second live connection to the same address would run outside
  // the table, where nothing stops it.
  if (!addPeer(peer)) {
    --connections;
    peer->Disconnect();
    return false;
  }
  // Before Start, because the reader may deliver its first message right away.
  inbox.Add(peer);
  peer->Start(
      inbox,
      [this, weak = std::weak_ptr<Peer>(peer)] {
        if (auto p = weak.lock()) inbox.RoomAvailable(p);
      },
      [this, peer, inbound] {
        // Undoes the steps of startPeer once the reader has ended. The download's state belongs to
        // the message thread, so that part is posted.
        --connections;
        removePeer(peer->Addr(), peer.get());
        inbox.Remove(peer);
        if (peer->BrokeProtocol()) ban(peer->Addr(), "broke the transport protocol");
        if (inbound) {
          serverLogs.Logf("disconnected", "[p2p] inbound peer {} disconnected", peer->Addr());
        } else {
          Logf("[p2p] peer {} disconnected", peer->Addr());
        }
        // What the download asked of it goes to others.
        asio::post(msgIoc, [this, peer] { syncPeerGone(peer); });
      });
  return true;
}

// Either ends with the peer started and our version message queued, or returns the error that
// stopped it. It runs on ioc, whose quit timer and resolver it uses.
asio::awaitable<Status> PeerServer::Impl::connectPeer(std::string address) {
  if (co_await isSelfAddr(address))
    co_return Fail(Error::Format("refusing self-dial to {}", address));
  {
    // The table is keyed by the remote IP address and port, while address may hold a host name;
    // seedPeer remembers where that name led last time, so both are looked up. hasPeer takes mu
    // while seedMu is held, so no code may take the two in the opposite order.
    std::lock_guard lock(seedMu);
    auto it = seedPeer.find(address);
    if (hasPeer(address) || (it != seedPeer.end() && hasPeer(it->second))) {
      co_return Fail(Error::Format("already connected to {}", address));
    }
  }
  auto dial_error = [&](const std::string& why) {
    return Fail(Error::Wrapf(Error(why), "dial {}", address));
  };
  auto split = util::SplitHostPort(address);
  if (!split) co_return Fail(Error::Wrapf(split.error(), "dial {}", address));
  if (IsReservedInvalidName(split->host)) {
    co_return dial_error("lookup " + split->host + ": reserved name never resolves");
  }

  // A named local on purpose: the coroutine reaches its captures through the lambda object, which
  // has to live until the coroutine has ended.
  auto dial = [&]() -> asio::awaitable<Result<tcp::socket>> {
    tcp::resolver resolver(ioc);
    std::tuple<boost::system::error_code, tcp::resolver::results_type> resolved =
        co_await resolver.async_resolve(split->host, split->port,
                                        asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(resolved)) {
      co_return Fail(Error("lookup " + split->host + ": " + std::get<0>(resolved).message()));
    }
    tcp::socket conn(ioc);
    // Tries the resolved endpoints one after another until one connects.
    std::tuple<boost::system::error_code, tcp::endpoint> connected = co_await asio::async_connect(
        conn, std::get<1>(resolved), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(connected)) co_return Fail(Error(std::get<0>(connected).message()));
    co_return std::move(conn);
  };
  // One limit for the lookup and all connection attempts together; the handshake that follows has
  // its own.
  asio::steady_timer deadline(ioc, options.dialTimeout);
  auto dialled = co_await (dial() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           quitTimer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The index follows the order of the operands: 0 is the dial, 1 the deadline, 2 the quit timer.
  if (dialled.index() == 1) co_return dial_error("i/o timeout");
  if (dialled.index() == 2) co_return dial_error("peer server stopped");
  auto& conn = std::get<0>(dialled);
  if (!conn) co_return Fail(Error::Wrapf(conn.error(), "dial {}", address));

  auto peer = Peer::NewPeer(std::move(*conn), params, false, peerTimeouts());
  // An outbound connection counts towards the limit that inbound ones are tested against, but is
  // not tested itself.
  ++connections;
  auto handshake =
      co_await (peer->EnableV2(true) || quitTimer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (handshake.index() != 0 || !std::get<0>(handshake)) {
    --connections;
    peer->Disconnect();
    if (handshake.index() != 0)
      co_return Fail(Error::Format("dial {}: peer server stopped", address));
    co_return Fail(Error::Wrapf(std::get<0>(handshake).error(), "v2 handshake with {}", address));
  }
  // Stop may have gone through the table while the handshake was finishing; a peer started now
  // would have missed that round of disconnects.
  if (quit.load()) {
    --connections;
    peer->Disconnect();
    co_return Fail(Error::Format("dial {}: peer server stopped", address));
  }
  {
    std::lock_guard lock(seedMu);
    // Recorded before startPeer, so that it also holds when the node turns out to be connected
    // already: the seed loop then finds the live peer under this address and stops dialling.
    seedPeer[address] = peer->Addr();
  }
  if (!startPeer(peer, false)) {
    co_return Fail(Error::Format("already connected to {}", address));
  }
  const uint64_t height = bc.BestHeight();
  peer->SendVersion(kProtocolVersion, kServices, std::string(kUserAgent),
                    static_cast<int32_t>(height));
  Logf("[p2p] connected to outbound peer {} (v2 encrypted)", peer->Addr());
  co_return Status{};
}

void PeerServer::Impl::ConnectSeeds(const std::vector<std::string>& addresses) {
  std::vector<std::string> seen;
  for (const std::string& raw : addresses) {
    std::string seed = Trim(raw);
    // Compares the text only. Two spellings of one node both get a loop, and addPeer turns the
    // second connection away.
    if (seed.empty() || std::find(seen.begin(), seen.end(), seed) != seen.end()) continue;
    seen.push_back(seed);
    asio::co_spawn(ioc, seedReconnectLoop(seed), asio::detached);
  }
}

// The seed is taken by value because the coroutine goes on long after the caller's string is gone.
// A seed that leads back to this node ends the loop for good; any other is looked after until
// Stop.
asio::awaitable<void> PeerServer::Impl::seedReconnectLoop(std::string seed) {
  if (co_await isSelfAddr(seed)) {
    Logf("[p2p] skipping self-seed {}", seed);
    co_return;
  }
  while (!quit.load()) {
    auto backoff = options.seedBackoff;
    while (true) {
      bool connected;
      {
        std::lock_guard lock(seedMu);
        auto it = seedPeer.find(seed);
        connected = hasPeer(seed) || (it != seedPeer.end() && hasPeer(it->second));
      }
      if (connected) {
        if (co_await sleepOrQuit(options.seedRecheck)) co_return;
        break;  // back to a fresh back-off
      }
      Status st = co_await connectPeer(seed);
      if (quit.load()) co_return;
      // The outer loop then finds the peer in the table and only looks again every seedRecheck.
      // When the peer is lost, dialling starts over with the shortest pause.
      if (st) break;
      Logf("[p2p] seed {} dial failed: {} (retry in {})", seed, st.error().message(),
           util::FormatDuration(backoff));
      if (co_await sleepOrQuit(backoff)) co_return;
      // With a start of 1 s and a maximum of 60 s the pauses are 1, 2, 4, 8, 16, 32, 60, 60 and so
      // on.
      backoff = std::min(backoff * 2, options.seedBackoffMax);
    }
  }
}

asio::awaitable<void> PeerServer::Impl::pingLoop() {
  while (!co_await sleepOrQuit(options.pingInterval)) {
    uint64_t nonce = 0;
    (void)crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&nonce), sizeof nonce));
    // Clears the top bit, so the nonce is not negative when read as a signed 64-bit number.
    nonce &= 0x7FFFFFFFFFFFFFFFull;
    // Released at the end of each round: a lock held across the next sleep would shut writers out
    // of the table.
    std::shared_lock lock(mu);
    for (auto& [addr, peer] : peers) peer->SendPing(nonce);
  }
}

asio::awaitable<void> PeerServer::Impl::bufferLoop() {
  // Spelled out: GCC 12 built the `while (!co_await ...)` form of this loop into a coroutine that
  // trapped on its first resumption.
  while (true) {
    const bool stopped = co_await sleepOrQuit(options.bufferCheck);
    if (stopped) co_return;
    enforceBufferBudget();
  }
}

void PeerServer::Impl::enforceBufferBudget() {
  // Each peer's limits hold it to some 13 MiB; what is checked here is the sum over many peers,
  // which those limits alone let grow past a gigabyte.
  std::vector<std::pair<size_t, std::shared_ptr<Peer>>> costs;
  // The inbox total already covers what all peers have waiting there, so the loop adds only each
  // peer's send queue and read buffer to it.
  size_t total = inbox.TotalBytes();
  {
    std::shared_lock lock(mu);
    costs.reserve(peers.size());
    for (const auto& [addr, peer] : peers) {
      if (peer->Disconnecting()) continue;  // what it holds is on its way out
      const size_t own = peer->QueuedBytes() + peer->ReadBufferBytes();
      total += own;
      // The cost does include the peer's share of the inbox, because that is freed too when the
      // peer goes.
      costs.emplace_back(own + inbox.PeerBytes(peer), peer);
    }
  }
  if (total <= options.peerBuffersTotal) return;
  std::sort(costs.begin(), costs.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [cost, peer] : costs) {
    // The costliest go first, and only until the sum fits: with a limit of 100 and costs of 70, 40
    // and 20, dropping the first brings 130 down to 60 and the others stay.
    if (total <= options.peerBuffersTotal || cost == 0) break;
    serverLogs.Logf(
        "buffers",
        "[p2p] peers hold {} bytes of buffers, more than {}: disconnecting {}, which holds {}",
        total, options.peerBuffersTotal, peer->Addr(), cost);
    peer->Disconnect();
    // The figures are read at different moments, so a cost can exceed what is left of the total; a
    // plain subtraction would then wrap around to a huge number.
    total -= std::min(total, cost);
  }
}

// Any failure on the way counts as "not ourselves". The dial that follows meets the same trouble
// and reports it.
asio::awaitable<bool> PeerServer::Impl::isSelfAddr(const std::string& address) {
  auto split = util::SplitHostPort(address);
  if (!split) co_return false;
  std::string listen_port;
  {
    // In a scope of its own so that the mutex is released before the lookup suspends the
    // coroutine.
    std::lock_guard lock(listenMu);
    auto own = util::SplitHostPort(listenAddr);
    if (!own) co_return false;
    listen_port = own->port;
  }
  // The cheap test comes first: an address with another port cannot be this listener and costs no
  // lookup.
  if (split->port != listen_port) co_return false;
  if (IsReservedInvalidName(split->host)) co_return false;
  tcp::resolver resolver(ioc);
  std::tuple<boost::system::error_code, tcp::resolver::results_type> resolved =
      co_await resolver.async_resolve(split->host, split->port,
                                      asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(resolved)) co_return false;
  const auto& results = std::get<1>(resolved);
  auto interfaces = InterfaceAddresses();
  if (!interfaces) co_return false;
  for (const auto& entry : results) {
    const auto resolved = entry.endpoint().address();
    if (resolved.is_loopback()) co_return true;
    if (std::find(interfaces->begin(), interfaces->end(), resolved) != interfaces->end()) {
      co_return true;
    }
  }
  co_return false;
}

// Returns false, with the table unchanged, when a live peer holds the address. An entry that is
// closing is replaced; its own end callback comes later and must leave the new one alone, which
// removePeer sees to.
bool PeerServer::Impl::addPeer(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(mu);
  auto [it, added] = peers.try_emplace(peer->Addr(), peer);
  if (added) return true;
  if (!it->second->Disconnecting()) return false;
  it->second = peer;  // the earlier connection is on its way out
  return true;
}

// A null peer removes whatever is stored under the address. Otherwise the entry has to be that
// very object, so the late callback of an evicted or replaced connection does not take out its
// successor.
void PeerServer::Impl::removePeer(const std::string& address, const Peer* peer) {
  std::unique_lock lock(mu);
  auto it = peers.find(address);
  if (it != peers.end() && (peer == nullptr || it->second.get() == peer)) peers.erase(it);
}

bool PeerServer::Impl::hasPeer(const std::string& address) const {
  std::shared_lock lock(mu);
  return peers.contains(address);
}

size_t PeerServer::Impl::PeerCount() const {
  std::shared_lock lock(mu);
  return peers.size();
}

std::vector<PeerInfo> PeerServer::Impl::GetPeerInfo() const {
  std::shared_lock lock(mu);
  std::vector<PeerInfo> out;
  out.reserve(peers.size());
  for (const auto& [addr, peer] : peers) {
    // Takes the peer's own lock while mu is held, so code that holds a peer's lock must not reach
    // for the table.
    PeerVersion v = peer->Version();
    out.push_back({addr, peer->IsInbound(), v.userAgent, v.startHeight, kProtocolVersion,
                   peer->QueuedBytes()});
  }
  return out;
}

// source is the address of the peer that told us of the transaction; BroadcastTx names none, so no
// peer is passed over for it. Once txInvPending entries are waiting, a further one is silently
// left out of the announcements, though its short id is still recorded.
void PeerServer::Impl::queueTxInv(const Hash& txid, std::string source) {
  shortTxs.Add(txid);
  std::lock_guard lock(txInvMu);
  if (txInvQueue.size() < options.txInvPending) txInvQueue.emplace_back(txid, std::move(source));
}

// One message per peer and round rather than one per transaction and peer: at a steady stream of
// transactions, the per-message costs (sealing, a write, waking the receiver) were most of the
// work of relaying them.
asio::awaitable<void> PeerServer::Impl::txInvLoop() {
  while (!co_await sleepOrQuit(options.txInvInterval, /*messageThread=*/true)) {
    std::vector<std::pair<Hash, std::string>> batch;
    {
      std::lock_guard lock(txInvMu);
      // Takes the whole queue and leaves an empty one, so threads that add to it wait only for the
      // swap.
      batch.swap(txInvQueue);
    }
    if (batch.empty()) continue;
    // Which ids two transactions share (those go by txid) is asked once per transaction, not per
    // peer: the index takes a lock.
    std::vector<bool> ambiguous(batch.size());
    if (options.shortTxIds) {
      for (size_t i = 0; i < batch.size(); ++i) {
        ambiguous[i] = shortTxs.Ambiguous(ShortTxId(batch[i].first));
      }
    }
    std::shared_lock lock(mu);
    for (const auto& [addr, peer] : peers) {
      // 8 bytes a transaction to a peer that offered short ids, 36 to any other.
      const bool byShortId = options.shortTxIds && peer->shortInvPeer;
      InvMsg inv;
      ShortTxIdsMsg ids;
      // Sends whatever has gathered for this peer, as up to two messages, and empties both lists
      // so that filling can go on. With nothing gathered it sends nothing.
      const auto flush = [&] {
        if (!ids.Ids.empty()) peer->Send(Message(kCmdInvShort, ids.Encode()));
        if (!inv.Items.empty()) peer->Send(Message(kCmdInv, inv.Encode()));
        inv.Items.clear();
        ids.Ids.clear();
      };
      for (size_t i = 0; i < batch.size(); ++i) {
        const auto& [txid, source] = batch[i];
        // Not back to a peer that told us of it (a payment floods every link from both ends at
        // once; each announcement saved is a few dozen bytes per transaction and link).
        if (source == addr || peer->KnowsTx(txid)) continue;
        const uint64_t id = ShortTxId(txid);
        // A peer may be known to have the transaction by its short id alone, so the full id is not
        // enough to ask for.
        if (byShortId && peer->KnowsShortTx(id)) continue;
        // Noted as soon as it is picked, so that the same id in a later entry is not announced to
        // this peer again.
        peer->NoteKnownTx(txid);
        if (byShortId && !ambiguous[i]) {
          ids.Ids.push_back(id);
        } else {
          inv.Items.push_back({kInvTypeTx, txid});
        }
        // Both lists count together: with a txInvBatch of 1000, 600 short ids and 400 full items
        // trigger a flush.
        if (inv.Items.size() + ids.Ids.size() >= options.txInvBatch) flush();
      }
      flush();
    }
  }
}

// Starts from 0, so without peers the result is {0, 0}, and a negative height does not show.
std::pair<int32_t, size_t> PeerServer::Impl::BestPeerHeight() const {
  std::shared_lock lock(mu);
  int32_t best = 0;
  for (const auto& [addr, peer] : peers) best = std::max(best, peer->SyncHeight());
  return {best, peers.size()};
}

// --- The public face. ---

PeerServer::PeerServer(chain::Blockchain& chain, mempool::TxPool& pool,
                       mempool::OrphanPool& orphans, const chain::ChainParams& params,
                       PeerServerOptions options)
    : impl_(std::make_unique<Impl>(chain, pool, orphans, params, options)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it. Destroying it stops the
// server and joins its threads.
PeerServer::~PeerServer() = default;

Status PeerServer::Start(const std::string& listenAddr) { return impl_->Start(listenAddr); }
void PeerServer::Stop() { impl_->Stop(); }

// Blocks until the dial and the handshake have ended. It must not be called on the I/O thread,
// which would wait for itself, and it needs Start to have run, since nobody else drives ioc.
Status PeerServer::ConnectPeer(const std::string& address) {
  if (impl_->quit.load()) return Failf("dial {}: peer server stopped", address);
  auto done = asio::co_spawn(impl_->ioc, impl_->connectPeer(address), asio::use_future);
  return done.get();
}

void PeerServer::ConnectSeeds(const std::vector<std::string>& addresses) {
  impl_->ConnectSeeds(addresses);
}

void PeerServer::BroadcastBlock(const primitives::Block& block) {
  const Hash hash = block.Header.Hash();
  Logf("[p2p] broadcast block {} to {} peers", util::ToHex(hash), impl_->PeerCount());
  // A copy, because the posted work runs after this call has returned and the caller's block may
  // be gone. The plain impl pointer holds, since ~Impl joins the message thread first.
  auto shared = std::make_shared<const primitives::Block>(block);
  asio::post(impl_->msgIoc, [impl = impl_.get(), shared, hash] {
    impl->relayBlock(shared, hash, nullptr, /*early=*/false);
    // Our own block is the download's tip from now on.
    impl->noteChainTip();
  });
}

void PeerServer::BroadcastTx(const primitives::Transaction& tx) {
  impl_->queueTxInv(tx.TxID(), {});
}

size_t PeerServer::PeerCount() const { return impl_->PeerCount(); }
std::vector<PeerInfo> PeerServer::GetPeerInfo() const { return impl_->GetPeerInfo(); }
const Traffic& PeerServer::TrafficCounts() const { return impl_->traffic; }

PeerServerStats PeerServer::Stats() const {
  // Each counter is read on its own, so the three need not belong to the same instant.
  return {impl_->txChecks.load(), impl_->banCount.load(), impl_->evictions.load()};
}
std::pair<int32_t, size_t> PeerServer::BestPeerHeight() const { return impl_->BestPeerHeight(); }
std::vector<Hash> PeerServer::BlockLocator() const { return impl_->BlockLocator(); }

Status PeerServer::WaitForInitialSync(std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop) {
  return impl_->WaitForInitialSync(deadline, std::move(stop));
}

std::string PeerServer::ListenAddr() const {
  // Start writes the string under the same lock; the caller gets a copy.
  std::lock_guard lock(impl_->listenMu);
  return impl_->listenAddr;
}

}  // namespace dvnt::network
