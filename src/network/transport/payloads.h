// The payload records of the protocol's messages with their encoders and decoders.
// Integers are little-endian; counts and lengths are CompactSize. Every decoder sizes its lists
// and strings by the bytes actually present, so no declared count, however large, makes it
// allocate more than its input; on malformed input it returns an error and no record. Pure
// functions and plain values, safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "primitives/block_header.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::network {

// "version": what a node tells about itself when a connection starts.
struct VersionMsg {
  uint32_t Version = 0;
  uint64_t Services = 0;
  int64_t Timestamp = 0;  // Unix seconds
  std::string AddrRecv;
  std::string AddrFrom;
  uint64_t Nonce = 0;
  std::string UserAgent;
  int32_t StartHeight = 0;

  // Version (4), Services (8), Timestamp (8), AddrRecv, AddrFrom (variable strings), Nonce (8),
  // UserAgent (variable string), StartHeight (4).
  Bytes Encode() const;
  bool operator==(const VersionMsg&) const = default;
};

// Errors in the order checked: "version msg too short" below 20 bytes; readVarString's errors for
// either address; "version msg truncated at nonce"; readVarString's errors for the user agent;
// "version msg truncated at start height". Bytes after StartHeight are ignored.
Result<VersionMsg> DecodeVersionMsg(ByteView payload);

// Inventory types; receivers ignore any other.
inline constexpr uint32_t kInvTypeTx = 1;     // Hash is a txid
inline constexpr uint32_t kInvTypeBlock = 2;  // Hash is a block hash
// The most headers one headers message carries: a full one means the sender has more.
inline constexpr size_t kMaxHeadersPerMessage = 2000;

struct InvVect {
  uint32_t Type = 0;
  dvnt::Hash Hash{};

  bool operator==(const InvVect&) const = default;
};

// "inv" and "getdata": a CompactSize count, then 36 bytes an item (Type, Hash).
struct InvMsg {
  std::vector<InvVect> Items;

  Bytes Encode() const;
  bool operator==(const InvMsg&) const = default;
};

// The CompactSize error when the count cannot be read; "inv msg truncated" when the bytes after
// it cannot hold that many items. Bytes after the last item are ignored.
Result<InvMsg> DecodeInvMsg(ByteView payload);

// "getblocks": a CompactSize count, that many 32-byte locator hashes (newest first), then the
// 32-byte stop hash (all zero: stop only at the count limit or the tip).
struct GetBlocksMsg {
  std::vector<dvnt::Hash> BlockLocator;
  dvnt::Hash StopHash{};

  Bytes Encode() const;
  bool operator==(const GetBlocksMsg&) const = default;
};

// "getheaders": the same layout as GetBlocksMsg.
struct GetHeadersMsg {
  std::vector<dvnt::Hash> BlockLocator;
  dvnt::Hash StopHash{};

  Bytes Encode() const;
  bool operator==(const GetHeadersMsg&) const = default;
};

// The CompactSize error when the count cannot be read; "getblocks msg truncated" when the bytes
// after it cannot hold that many hashes; "getblocks msg missing stop hash" when fewer than 32
// bytes follow them. Bytes after the stop hash are ignored.
Result<GetBlocksMsg> DecodeGetBlocksMsg(ByteView payload);
// Exactly DecodeGetBlocksMsg, messages included, into a GetHeadersMsg.
Result<GetHeadersMsg> DecodeGetHeadersMsg(ByteView payload);

// "headers": a CompactSize count, then per header its 96 bytes and a zero transaction count.
struct HeadersMsg {
  std::vector<primitives::BlockHeader> Headers;

  Bytes Encode() const;
  bool operator==(const HeadersMsg&) const = default;
};

// Reads the count ("headers msg truncated" up front when the bytes after it cannot hold that many
// 96-byte headers), then per header: "headers msg truncated" when fewer than 96 bytes remain, the
// header decoder's error as is, and, when any bytes remain, one CompactSize read and discarded
// (its error as is). The last header's trailing count may therefore be absent.
Result<HeadersMsg> DecodeHeadersMsg(ByteView payload);

// "tx": one transaction in its full serialisation.
struct TxMsg {
  primitives::Transaction Tx;

  Bytes Encode() const;
  bool operator==(const TxMsg&) const = default;
};

// The transaction decoder's error as is; bytes after the transaction are ignored.
Result<TxMsg> DecodeTxMsg(ByteView payload);

}  // namespace dvnt::network
