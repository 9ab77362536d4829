/*
 * Rebuilds a block in slots, one per position, filled in three steps. Start seats the prefilled
 * transactions and maps each short id to a free slot, Offer fills slots through that map, and Fill
 * puts the sender's answer into those still empty. Build comes last and is the step that holds the
 * result against the header.
 */
#include "network/relay/partial_block.h"

#include "primitives/merkle.h"

namespace dvnt::network {

const Error ErrReconstruction("compact block cannot be rebuilt");

Result<PartialBlock> PartialBlock::Start(const CmpctBlockMsg& msg) {
  PartialBlock p;
  p.header_ = msg.Header;
  p.key_.emplace(msg.Header, msg.Salt);
  p.slots_.resize(msg.TxCount());
  for (const PrefilledTx& pre : msg.Prefilled) p.slots_[pre.Index].tx = pre.Tx;
  p.byShortId_.reserve(msg.ShortIds.size());
  // With positions 0 and 2 prefilled, three short ids go to slots 1, 3 and 4.
  size_t next = 0;
  for (uint64_t id : msg.ShortIds) {
    while (p.slots_[next].tx) ++next;  // the decoder keeps prefilled indexes inside the count
    if (!p.byShortId_.emplace(id, static_cast<uint32_t>(next)).second) {
      return Fail(Error::Wrapf(ErrReconstruction, "duplicate short ids"));
    }
    ++next;
  }
  return p;
}

void PartialBlock::Offer(const dvnt::Hash& wtxid, const primitives::TxRef& tx) {
  auto it = byShortId_.find((*key_)(wtxid));
  if (it == byShortId_.end()) return;
  slot& s = slots_[it->second];
  if (s.ambiguous) return;
  if (!s.tx) {
    s.tx = tx;
    s.wtxid = wtxid;
    ++offered_;
  } else if (s.wtxid != wtxid) {
    // The mark outlives the emptied slot, so a later match cannot fill it again; offered_ takes
    // back the count of the first match.
    s.tx.reset();
    s.ambiguous = true;
    --offered_;
  }
}

std::vector<uint32_t> PartialBlock::Missing() const {
  std::vector<uint32_t> missing;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].tx) missing.push_back(static_cast<uint32_t>(i));
  }
  return missing;
}

size_t PartialBlock::MissingCount() const {
  size_t n = 0;
  for (const slot& s : slots_) n += s.tx ? 0 : 1;
  return n;
}

Status PartialBlock::Fill(const std::vector<primitives::TxRef>& txs) {
  const size_t missing = MissingCount();
  // Checked before the first write: a wrong count leaves the slots untouched, and next cannot run
  // past the end of txs.
  if (txs.size() != missing) {
    return Failf("blocktxn holds {} transactions for {} missing", txs.size(), missing);
  }
  auto next = txs.begin();
  for (slot& s : slots_) {
    if (!s.tx) s.tx = *next++;
  }
  return {};
}

Result<primitives::Block> PartialBlock::Build() const {
  primitives::Block block;
  block.Header = header_;
  block.Txs.reserve(slots_.size());
  for (const slot& s : slots_) {
    if (!s.tx) return Fail(Error::Wrapf(ErrReconstruction, "transactions still missing"));
    block.Txs.push_back(s.tx);
  }
  const primitives::TxIds ids = primitives::ComputeTxIds(block.Txs);
  bool mutated = false;
  // The root covers txids, which leave witness data out; the commitment below covers the wtxids,
  // so both have to match.
  const bool rootMatches =
      primitives::MerkleRootOfIds(ids.txids, mutated) == header_.MerkleRoot && !mutated;
  const auto commitment = primitives::ExtractWitnessCommitment(block.Txs.front());
  if (!rootMatches || !commitment || *commitment != primitives::WitnessCommitmentOfIds(ids.wtxids)) {
    return Fail(Error::Wrapf(ErrReconstruction, "rebuilt block does not match its header"));
  }
  return block;
}

}  // namespace dvnt::network
