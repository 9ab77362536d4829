// Transactions received from peers: their fee from the outputs they spend, validation against the
// chain, admission to the pool, announcement to the other peers, and the orphans waiting for them.
// Runs on the transaction worker, one transaction of one peer at a time.
#include "chain/validation.h"
#include "network/peer_server_impl.h"
#include "util/hex.h"
#include "util/log.h"

namespace dvnt::network {

using util::Logf;

void RejectedTxs::resetIfMoved(const Hash& tip) {
  if (tip == tip_) return;
  tip_ = tip;
  set_.clear();
  order_.clear();
}

bool RejectedTxs::Contains(const Hash& wtxid, const Hash& tip) {
  std::lock_guard lock(mu_);
  resetIfMoved(tip);
  return set_.contains(wtxid);
}

void RejectedTxs::Add(const Hash& wtxid, const Hash& tip) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  resetIfMoved(tip);
  if (!set_.insert(wtxid).second) return;
  order_.push_back(wtxid);
  if (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

void PeerServer::Impl::handleTx(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeTxMsg(payload);
  if (!msg) {
    misbehaving(peer, "malformed tx");
    return;
  }
  auto tx = std::make_shared<const primitives::Transaction>(std::move(msg->Tx));
  // Nothing is checked twice for free: a pooled transaction, or one refused since the tip last
  // moved, goes no further (refusals are remembered by the hash of the full encoding, so a copy
  // with a broken witness cannot bar the genuine one).
  const Hash txid = tx->TxID();
  if (pool.Has(txid)) {
    // Pooled by a path that does not announce (a reorganisation's), or forgotten by the short id
    // index since: known again, it is asked for by short id no more.
    shortTxs.Add(txid);
    return;
  }
  if (orphans.Has(txid)) return;
  if (rejected.Contains(tx->WTxID(), bc.BestHash())) return;
  if (acceptOrOrphan(tx, txid, peer->Addr(), peer->logs)) peer->NoteTx();
}

std::optional<int64_t> PeerServer::Impl::computeFeeFromUTXO(
    const primitives::Transaction& tx) const {
  // In 128 bits: the values come from a peer's transaction and must not wrap.
  __extension__ __int128 in = 0, out = 0;
  for (const auto& input : tx.Inputs) {
    if (auto utxo = bc.utxoSet().Get(input.PreviousOutput)) {
      in += utxo->Value;
    } else if (auto pooled = pool.GetOutput(input.PreviousOutput)) {
      in += pooled->Value;
    } else {
      return std::nullopt;
    }
  }
  for (const auto& output : tx.Outputs) out += output.Value;
  if (in < out || in - out > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(in - out);
}

bool PeerServer::Impl::acceptOrOrphan(const primitives::TxRef& tx, const Hash& txid,
                                      const std::string& source, util::LogLimiter& logs) {
  auto fee = computeFeeFromUTXO(*tx);
  if (!fee) {
    orphans.Add(tx);
    recentTxs.Add(tx->WTxID(), tx);
    return false;
  }
  Hash tip;  // what the last check was made against
  auto admitted = pool.AddChecked(
      tx, *fee, [this] { return bc.TipVersion(); },
      [&]() -> Status {
        tip = bc.BestHash();
        ++txChecks;
        auto st = chain::ValidateTxForPool(*tx, bc.utxoSet(), bc.BestHeight() + 1, params);
        if (!st) {
          logs.Logf("tx rejected", "[p2p] tx {} rejected at admission: {}", util::ToHex(txid),
                    st.error().message());
        }
        return st;
      });
  if (!admitted) {
    const Hash wtxid = tx->WTxID();
    rejected.Add(wtxid, tip);
    recentTxs.Add(wtxid, tx);
    return false;
  }
  Logf("[p2p] accepted tx {} from {} (fee={} atoms)", util::ToHex(txid), source, *fee);
  queueTxInv(txid, source);
  for (const auto& released : orphans.Release(txid)) {
    acceptOrOrphan(released, released->TxID(), source, logs);
  }
  return true;
}

}  // namespace dvnt::network
