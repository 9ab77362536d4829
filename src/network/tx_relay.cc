// Transactions received from peers: their fee from the outputs they spend, validation against the
// chain, admission to the pool, announcement to the other peers, and the orphans waiting for them.
#include "chain/validation.h"
#include "network/peer_server_impl.h"
#include "util/hex.h"
#include "util/log.h"

namespace dvnt::network {

using util::Logf;

void PeerServer::Impl::handleTx(const std::shared_ptr<Peer>& peer, ByteView payload) {
  auto msg = DecodeTxMsg(payload);
  if (!msg) return;
  acceptOrOrphan(std::make_shared<const primitives::Transaction>(std::move(msg->Tx)), peer->Addr());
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

void PeerServer::Impl::acceptOrOrphan(const primitives::TxRef& tx, const std::string& source) {
  auto fee = computeFeeFromUTXO(*tx);
  if (!fee) {
    orphans.Add(tx);
    return;
  }
  const Hash txid = tx->TxID();
  if (auto st = chain::ValidateTxForPool(*tx, bc.utxoSet(), bc.BestHeight() + 1, params); !st) {
    Logf("[p2p] tx {} rejected at admission: {}", util::ToHex(txid), st.error().message());
    return;
  }
  if (!pool.Add(tx, *fee)) return;
  Logf("[p2p] accepted tx {} from {} (fee={} atoms)", util::ToHex(txid), source, *fee);
  InvMsg inv;
  inv.Items.push_back({kInvTypeTx, txid});
  broadcastExcept(kCmdInv, inv.Encode(), source);
  for (const auto& released : orphans.Release(txid)) acceptOrOrphan(released, source);
}

}  // namespace dvnt::network
