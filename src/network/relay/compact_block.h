// Compact block relay: the messages of the mode, their encoders and decoders, and the short
// transaction ids. A block travels as its header, a salt, six bytes per transaction that the
// receiver probably has pooled and the others in full; the receiver rebuilds it (PartialBlock)
// and asks for what it lacks by index. Peers use these messages only after both sides offered
// them with "sendcmpct". Pure functions and plain values, safe to share between threads.
//
// Every decoder sizes its lists by the bytes actually present and refuses counts and indexes
// beyond what a block within the weight limit can hold, before allocating for them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "network/transport/message.h"
#include "primitives/block.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::network {

// A getdata item asking for a block in compact form; only peers that offered the mode send it.
inline constexpr uint32_t kInvTypeCompactBlock = 4;
// The one version of the mode; an offer of another is ignored.
inline constexpr uint64_t kCompactVersion = 1;
inline constexpr size_t kShortIdSize = 6;
// No block within the weight limit holds more transactions (the smallest encodable one weighs 42)
// or more bytes (a block's size never exceeds its weight).
inline constexpr size_t kMaxCompactTxs = 4'000'000 / 40;
inline constexpr size_t kMaxCompactBytes = 4'000'000;

// "sendcmpct": 1 byte (1: push new blocks to me as cmpctblock without announcing them first;
// 0: announce them as before) and the 8-byte version.
struct SendCmpctMsg {
  bool Push = false;
  uint64_t Version = kCompactVersion;

  Bytes Encode() const;
  bool operator==(const SendCmpctMsg&) const = default;
};

// "sendcmpct msg must be 9 bytes" for any other length; "sendcmpct mode %d is neither 0 nor 1".
Result<SendCmpctMsg> DecodeSendCmpctMsg(ByteView payload);

struct PrefilledTx {
  uint32_t Index = 0;  // position in the block
  primitives::TxRef Tx;
};

// "cmpctblock": the 96-byte header, the 8-byte salt, a CompactSize count of short ids and 6 bytes
// each (little-endian), a CompactSize count of prefilled transactions and per one a CompactSize
// index difference (its index minus the previous one's minus one; the first is its index) and
// the transaction's full encoding. The short ids fill, in order, the positions the prefilled
// transactions leave free.
struct CmpctBlockMsg {
  primitives::BlockHeader Header;
  uint64_t Salt = 0;
  std::vector<uint64_t> ShortIds;
  std::vector<PrefilledTx> Prefilled;  // ascending index

  size_t TxCount() const { return ShortIds.size() + Prefilled.size(); }
  Bytes Encode() const;
};

// Errors: "cmpctblock msg truncated" (short of the header, salt or a count's items), the header's
// and the transaction decoder's errors as they are, "cmpctblock holds too many transactions"
// (past kMaxCompactTxs, or prefilled bytes past kMaxCompactBytes), "cmpctblock has no
// transaction", "cmpctblock index out of range" (a prefilled index at or past the count).
Result<CmpctBlockMsg> DecodeCmpctBlockMsg(ByteView payload);

// "getblocktxn": the 32-byte block hash, a CompactSize count and the indexes, each as a
// CompactSize difference as in cmpctblock (so they ascend strictly).
struct GetBlockTxnMsg {
  dvnt::Hash BlockHash{};
  std::vector<uint32_t> Indexes;

  Bytes Encode() const;
  bool operator==(const GetBlockTxnMsg&) const = default;
};

// Errors: "getblocktxn msg truncated", "getblocktxn asks for too many transactions" (past
// kMaxCompactTxs), "getblocktxn index out of range" (an index past kMaxCompactTxs).
Result<GetBlockTxnMsg> DecodeGetBlockTxnMsg(ByteView payload);

// "blocktxn": the 32-byte block hash, a CompactSize count and the transactions in full, in the
// order of the request's indexes.
struct BlockTxnMsg {
  dvnt::Hash BlockHash{};
  std::vector<primitives::TxRef> Txs;

  Bytes Encode() const;
};

// Errors: "blocktxn msg truncated", "blocktxn holds too many transactions", the transaction
// decoder's errors as they are.
Result<BlockTxnMsg> DecodeBlockTxnMsg(ByteView payload);

// The short id of a transaction in one compact block: SipHash-2-4 of its wtxid under a key made
// of the first 16 bytes of SHA3-256(header || salt), cut to its low 48 bits. The key changes with
// every block and every sender's salt, so nobody can make transactions that collide at many
// nodes or for blocks not yet made.
class ShortIdKey {
 public:
  ShortIdKey(const primitives::BlockHeader& header, uint64_t salt);
  uint64_t operator()(const dvnt::Hash& wtxid) const;

 private:
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};

// The compact form of block: the coinbase and the transactions at the positions in prefill
// (ascending, any that are out of range ignored) in full, the others as short ids of wtxids[i].
// wtxids holds one id per transaction of the block.
CmpctBlockMsg MakeCompactBlock(const primitives::Block& block, std::span<const dvnt::Hash> wtxids,
                               uint64_t salt, std::span<const uint32_t> prefill = {});

}  // namespace dvnt::network
