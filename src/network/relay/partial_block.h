// A block being rebuilt from its compact form: the prefilled transactions in their places, the
// candidates the receiver holds (pool, orphans, recently refused) matched to short ids, then the
// transactions the sender is asked for. Build gives the block only when it is exactly the one the
// header commits to, so a short id collision can never make a valid block look invalid.
// A plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "network/relay/compact_block.h"
#include "primitives/block.h"
#include "util/error.h"

namespace dvnt::network {

// The rebuilt block does not match its header: a short id collision can explain it, so the
// sender is not to blame; the block is fetched whole instead. Test with Is().
extern const Error ErrReconstruction;

class PartialBlock {
 public:
  // Places the prefilled transactions. Fails with ErrReconstruction ("duplicate short ids") when
  // two short ids are equal, which no lookup can resolve.
  static Result<PartialBlock> Start(const CmpctBlockMsg& msg);

  // Offers a transaction the receiver holds. A second, different transaction for the same
  // position leaves the position to be asked for: either could be the block's.
  void Offer(const dvnt::Hash& wtxid, const primitives::TxRef& tx);

  // Positions still empty, ascending: what to ask the sender for.
  std::vector<uint32_t> Missing() const;
  size_t MissingCount() const;
  // Positions filled by Offer (not prefilled): what the next receivers are likely to hold too.
  size_t Offered() const { return offered_; }

  // Puts the sender's answer into the missing positions, in order. "blocktxn holds %d
  // transactions for %d missing" when the counts differ: no honest sender answers so.
  Status Fill(const std::vector<primitives::TxRef>& txs);

  // The block, once nothing is missing, checked against the header's merkle root and the
  // coinbase's witness commitment; ErrReconstruction ("rebuilt block does not match its
  // header") when either differs.
  Result<primitives::Block> Build() const;

  const primitives::BlockHeader& Header() const { return header_; }

 private:
  struct slot {
    primitives::TxRef tx;
    dvnt::Hash wtxid{};  // of tx, when it came by Offer
    bool ambiguous = false;
  };

  primitives::BlockHeader header_;
  std::optional<ShortIdKey> key_;
  std::vector<slot> slots_;
  std::unordered_map<uint64_t, uint32_t> byShortId_;
  size_t offered_ = 0;
};

}  // namespace dvnt::network
