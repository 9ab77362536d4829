// Transactions announced by a short id, the first eight bytes of their txid, instead of a 36-byte
// inventory item. On a network carrying a steady stream of payments every payment is announced
// over every link, from both ends at once: the announcements alone cost about a quarter of what
// the payments themselves do. Peers that both offered the mode ("sendinvshort") announce
// transactions to each other with "invshort" and ask for them with "getdatashort"; every other
// peer keeps the inv/getdata path.
//
// The ids are not keyed: finding a transaction whose id matches one not yet made takes 2^64
// tries. Two transactions made to share an id (2^32 tries) make the id stand for neither here
// (ShortTxIndex), and are announced with inv. A receiver that takes an announced id for a
// transaction it holds by accident (about 4*10^-8 a day) fetches the other one from an inv
// announcer or with the block.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "network/transport/payloads.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::network {

inline constexpr uint64_t kShortInvVersion = 1;
inline constexpr size_t kShortTxIdSize = 8;
// An item known only by its short id, in the in-flight table and the retry path: never on the
// wire as an inventory type (receivers ignore unknown types anyway).
inline constexpr uint32_t kInvTypeShortTx = 0x80000001;

// "sendinvshort": the 8-byte version. Sent after the handshake by the dialling side, answered
// by the other with its own.
struct SendInvShortMsg {
  uint64_t Version = kShortInvVersion;

  Bytes Encode() const;
  bool operator==(const SendInvShortMsg&) const = default;
};

// "sendinvshort msg must be 8 bytes" for any other length.
Result<SendInvShortMsg> DecodeSendInvShortMsg(ByteView payload);

// "invshort" and "getdatashort": a CompactSize count, then 8 bytes per short id.
struct ShortTxIdsMsg {
  std::vector<uint64_t> Ids;

  Bytes Encode() const;
  bool operator==(const ShortTxIdsMsg&) const = default;
};

// The CompactSize error when the count cannot be read; "short ids msg truncated" when the bytes
// after it cannot hold that many ids. Bytes after the last id are ignored.
Result<ShortTxIdsMsg> DecodeShortTxIdsMsg(ByteView payload);

// The short id of txid: its first eight bytes, little-endian.
inline uint64_t ShortTxId(const Hash& txid) { return ReadLE<uint64_t>(txid.data()); }

// The in-flight key of an item known by its short id only: the id's bytes, then 24 bytes of
// 0xFF, which no txid ends with in practice.
Hash ShortTxKey(uint64_t id);
// The short id in such a key.
inline uint64_t ShortTxKeyId(const Hash& key) { return ReadLE<uint64_t>(key.data()); }
// Whether hash has the form of such a key: an inv item of that form is no transaction's, only a
// peer's attempt to take the place of a short id's request, and is ignored.
bool IsShortTxKey(const Hash& hash);

// The txids of the transactions this node has lately pooled, by short id: what an announced id
// stands for, and which transaction a "getdatashort" asks for. Two transactions with one id (made
// so on purpose: 2^32 tries) make it ambiguous: it then stands for nothing here, is asked for
// whenever announced, and those transactions are announced with inv. Bounded: past capacity the
// oldest are forgotten (an id not found is only fetched again). Safe from any thread.
class ShortTxIndex {
 public:
  explicit ShortTxIndex(size_t capacity) : capacity_(capacity) {}

  void Add(const Hash& txid);
  // The txid of id; nothing when id is unknown or ambiguous.
  std::optional<Hash> Find(uint64_t id) const;
  bool Ambiguous(uint64_t id) const;

 private:
  struct Entry {
    Hash txid;
    bool ambiguous = false;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  boost::unordered_flat_map<uint64_t, Entry> byId_;
  std::deque<uint64_t> order_;
};

}  // namespace dvnt::network
