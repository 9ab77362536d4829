/*
 * Converts the version, inventory, locator, headers and transaction messages to payload bytes and
 * back. Apart from the transaction one, the decoders move a Reader over the payload; its
 * fixed-size reads check nothing, so a test of Remaining() has to come before them, while its
 * VarInt and VarString report short input themselves. A declared count is compared with the bytes
 * present before it sizes a reservation, so a short payload cannot demand a large allocation.
 * These decoders ignore bytes left after the last field.
 */
#include "network/transport/payloads.h"

#include "network/transport/payload_reader.h"
#include "network/transport/var_string.h"
#include "primitives/varint.h"

namespace dvnt::network {
namespace {

constexpr size_t kInvItemSize = 4 + 32;

Bytes EncodeLocator(const std::vector<dvnt::Hash>& locator, const dvnt::Hash& stop) {
  Bytes out;
  // The extra 32 bytes are the stop hash: two locator hashes take 1 + 32 * 3 = 97 bytes.
  out.reserve(primitives::VarIntLen(locator.size()) + 32 * (locator.size() + 1));
  primitives::encodeVarInt(out, locator.size());
  for (const auto& h : locator) Append(out, h);
  Append(out, stop);
  return out;
}

// On failure locator may already be filled, so callers must drop it, as both do by returning the
// error alone.
Status DecodeLocator(ByteView payload, std::vector<dvnt::Hash>& locator, dvnt::Hash& stop) {
  Reader r(payload);
  auto count = r.VarInt();
  if (!count) return Fail(count.error());
  // Dividing instead of multiplying keeps a count near 2^64 from wrapping.
  if (*count > r.Remaining() / 32) return Failf("getblocks msg truncated");
  locator.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) locator.push_back(r.Hash32());
  // The count check covers the locator hashes only: a count of 2 with 64 bytes left passes it and
  // fails here.
  if (r.Remaining() < 32) return Failf("getblocks msg missing stop hash");
  stop = r.Hash32();
  return {};
}

}  // namespace

// The fields carry no tags, so their order and widths must match DecodeVersionMsg exactly.
Bytes VersionMsg::Encode() const {
  Bytes out;
  AppendLE(out, Version);
  AppendLE(out, Services);
  AppendLE(out, static_cast<uint64_t>(Timestamp));
  writeVarString(out, AddrRecv);
  writeVarString(out, AddrFrom);
  AppendLE(out, Nonce);
  writeVarString(out, UserAgent);
  AppendLE(out, static_cast<uint32_t>(StartHeight));
  return out;
}

Result<VersionMsg> DecodeVersionMsg(ByteView payload) {
  Reader r(payload);
  // Covers the three fixed fields read next: 4 + 8 + 8 = 20 bytes.
  if (r.Remaining() < 20) return Failf("version msg too short");
  VersionMsg m;
  m.Version = r.LE<uint32_t>();
  m.Services = r.LE<uint64_t>();
  m.Timestamp = static_cast<int64_t>(r.LE<uint64_t>());
  auto addr_recv = r.VarString();
  if (!addr_recv) return Fail(addr_recv.error());
  m.AddrRecv = std::move(*addr_recv);
  auto addr_from = r.VarString();
  if (!addr_from) return Fail(addr_from.error());
  m.AddrFrom = std::move(*addr_from);
  // The strings before it vary in length, so the first size check says nothing about what is left
  // here.
  if (r.Remaining() < 8) return Failf("version msg truncated at nonce");
  m.Nonce = r.LE<uint64_t>();
  auto user_agent = r.VarString();
  if (!user_agent) return Fail(user_agent.error());
  m.UserAgent = std::move(*user_agent);
  if (r.Remaining() < 4) return Failf("version msg truncated at start height");
  // Undoes the cast in Encode: a height of -1 travels as ff ff ff ff and comes back as -1.
  m.StartHeight = static_cast<int32_t>(r.LE<uint32_t>());
  return m;
}

Bytes InvMsg::Encode() const {
  Bytes out;
  out.reserve(primitives::VarIntLen(Items.size()) + kInvItemSize * Items.size());
  primitives::encodeVarInt(out, Items.size());
  for (const auto& item : Items) {
    AppendLE(out, item.Type);
    Append(out, item.Hash);
  }
  return out;
}

Result<InvMsg> DecodeInvMsg(ByteView payload) {
  Reader r(payload);
  auto count = r.VarInt();
  if (!count) return Fail(count.error());
  // Rounds down to whole 36-byte items: 71 bytes left allow a count of 1, 72 allow 2. This one
  // check covers all the reads in the loop.
  if (*count > r.Remaining() / kInvItemSize) return Failf("inv msg truncated");
  InvMsg m;
  m.Items.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    InvVect item;
    // The type is not checked here, so unknown values and repeated items reach the caller.
    item.Type = r.LE<uint32_t>();
    item.Hash = r.Hash32();
    m.Items.push_back(item);
  }
  return m;
}

Bytes GetBlocksMsg::Encode() const { return EncodeLocator(BlockLocator, StopHash); }
Bytes GetHeadersMsg::Encode() const { return EncodeLocator(BlockLocator, StopHash); }

Result<GetBlocksMsg> DecodeGetBlocksMsg(ByteView payload) {
  GetBlocksMsg m;
  if (auto ok = DecodeLocator(payload, m.BlockLocator, m.StopHash); !ok) return Fail(ok.error());
  return m;
}

Result<GetHeadersMsg> DecodeGetHeadersMsg(ByteView payload) {
  GetHeadersMsg m;
  if (auto ok = DecodeLocator(payload, m.BlockLocator, m.StopHash); !ok) return Fail(ok.error());
  return m;
}

Bytes HeadersMsg::Encode() const {
  Bytes out;
  out.reserve(primitives::VarIntLen(Headers.size()) +
              (primitives::kHeaderSize + 1) * Headers.size());
  primitives::encodeVarInt(out, Headers.size());
  for (const auto& header : Headers) {
    Append(out, header.Serialize());
    out.push_back(0x00);  // transaction count
  }
  return out;
}

Result<HeadersMsg> DecodeHeadersMsg(ByteView payload) {
  Reader r(payload);
  auto count = r.VarInt();
  if (!count) return Fail(count.error());
  // Counts headers without their transaction counts, so it is only a first bound and the loop must
  // check again.
  if (*count > r.Remaining() / primitives::kHeaderSize) return Failf("headers msg truncated");
  // No honest peer sends more, and each one costs a hash and a look-up.
  if (*count > kMaxHeadersPerMessage) {
    return Failf("headers msg holds {} headers, more than {}", *count, kMaxHeadersPerMessage);
  }
  HeadersMsg m;
  m.Headers.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    // Transaction counts use up bytes too: a count of 2 with exactly two headers' worth of bytes
    // passes the first bound, but after one header and its count less than a header remains.
    if (r.Remaining() < primitives::kHeaderSize) return Failf("headers msg truncated");
    auto header = primitives::DeserializeBlockHeader(r.Rest());
    if (!header) return Fail(header.error());
    m.Headers.push_back(*header);
    // Rest() does not move the cursor, so the header just parsed has to be stepped over by hand.
    r.Skip(primitives::kHeaderSize);
    // The last header may come without a transaction count; where one is present it must parse,
    // but its value is ignored.
    if (r.Remaining() > 0) {
      if (auto tx_count = r.VarInt(); !tx_count) return Fail(tx_count.error());
    }
  }
  return m;
}

Bytes TxMsg::Encode() const { return Tx.Serialize(); }

// The payload is the serialized transaction with nothing in front of it, so no Reader is needed
// and a parse error is passed on unchanged.
Result<TxMsg> DecodeTxMsg(ByteView payload) {
  auto tx = primitives::DeserializeTx(payload);
  if (!tx) return Fail(tx.error());
  return TxMsg{std::move(tx->Tx)};
}

}  // namespace dvnt::network
