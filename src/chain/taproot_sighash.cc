/*
 * Serializes the taproot signature message into a fixed stack buffer and returns it either raw or
 * as its tagged hash. The four public functions are thin wrappers around one builder, which checks
 * the arguments, takes the sub-hashes from the caller's cache or from a temporary one, and writes
 * the fields in order. Key spend and script spend share the first 174 bytes; a leaf hash pointer
 * decides the spend type and whether the script-path tail follows.
 */
#include "chain/taproot_sighash.h"

#include <array>
#include <cstring>
#include <string_view>

#include "crypto/hash.h"

namespace dvnt::chain {
namespace {

using primitives::Transaction;

constexpr uint8_t kEpoch = 0x00;
constexpr uint8_t kSpendTypeKey = 0x00;
constexpr uint8_t kSpendTypeScript = 0x02;  // script path, no annex
constexpr uint8_t kKeyVersion = 0x00;
constexpr uint32_t kNoCodeSeparator = 0xFFFFFFFF;

using Message = std::array<uint8_t, kTapScriptMsgSize>;

// Writes into a fixed buffer that is known to be large enough.
class Writer {
 public:
  // No write is bounds-checked. The longest message fills the buffer exactly: 174 shared bytes, 5
  // for spend type and index, 37 for the tail, 216 in all. A new field needs the size constant
  // raised with it.
  explicit Writer(Message& buf) : p_(buf.data()), begin_(buf.data()) {}
  void Byte(uint8_t b) { *p_++ = b; }
  // Shifting gives little-endian bytes on any host: 0x01020304 is written as 04 03 02 01.
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void Bytes32(const Hash& h) {
    std::memcpy(p_, h.data(), h.size());
    p_ += h.size();
  }
  size_t Size() const { return static_cast<size_t>(p_ - begin_); }

 private:
  uint8_t* p_;
  uint8_t* begin_;
};

// Builds either message into buf and returns its length. prefix names the hash in errors;
// tapLeafHash is null for the key spend.
Result<size_t> BuildMessage(std::string_view prefix, const Transaction& tx, size_t inputIndex,
                            std::span<const ByteView> spentScripts,
                            std::span<const int64_t> spentValues, uint8_t hashType,
                            const Hash* tapLeafHash, uint32_t net, SigHashCache* cache,
                            Message& buf) {
  if (inputIndex >= tx.Inputs.size()) {
    return Failf("{}: input index {} out of range", prefix, inputIndex);
  }
  // Both lists must cover all inputs, not just the signed one, because the amounts and scripts
  // hashes run over every spent output.
  if (spentScripts.size() != tx.Inputs.size() || spentValues.size() != tx.Inputs.size()) {
    return Failf("{}: prevout vectors must match input count", prefix);
  }
  // Types 0x00 and 0x01 select the same fields, but the type byte is itself in the message, so
  // their hashes differ.
  if (hashType > kSigHashAll) return Failf("{}: unsupported hash type 0x{:02x}", prefix, hashType);

  SigHashCache local(tx);  // computes nothing unless used
  // The match is by address, not by content: a cache built for an equal copy of tx is passed over
  // too, at the cost of computing the sub-hashes again.
  SigHashCache& c = (cache != nullptr && &cache->Tx() == &tx) ? *cache : local;
  const SigHashCache::SpentHashes& spent = c.Spent(spentScripts, spentValues);

  Writer w(buf);
  w.U32(net);
  w.Byte(kEpoch);
  w.Byte(hashType);
  w.U32(tx.Version);
  w.U32(tx.LockTime);
  w.Bytes32(c.ShaPrevouts());
  w.Bytes32(spent.Amounts);
  w.Bytes32(spent.ScriptPubKeys);
  w.Bytes32(c.ShaSequences());
  w.Bytes32(c.ShaOutputs());
  w.Byte(tapLeafHash ? kSpendTypeScript : kSpendTypeKey);
  w.U32(static_cast<uint32_t>(inputIndex));
  // The tail ties the signature to one leaf, so it cannot be reused for another script under the
  // same output key.
  if (tapLeafHash) {
    w.Bytes32(*tapLeafHash);
    w.Byte(kKeyVersion);
    w.U32(kNoCodeSeparator);
  }
  return w.Size();
}

constexpr std::string_view kKeySpend = "taproot sighash";
constexpr std::string_view kScriptSpend = "tapscript sighash";

}  // namespace

Result<Bytes> TaprootKeySpendSigMsg(const Transaction& tx, size_t inputIndex,
                                    std::span<const ByteView> spentScripts,
                                    std::span<const int64_t> spentValues, uint8_t hashType,
                                    uint32_t net, SigHashCache* cache) {
  // Left uninitialized: only the first n bytes, those the builder wrote, are read. A key spend
  // uses 179 of the 216.
  Message buf;
  auto n = BuildMessage(kKeySpend, tx, inputIndex, spentScripts, spentValues, hashType, nullptr,
                        net, cache, buf);
  if (!n) return Fail(n.error());
  return Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
}

Result<Hash> CalcTaprootKeySpendSigHash(const Transaction& tx, size_t inputIndex,
                                        std::span<const ByteView> spentScripts,
                                        std::span<const int64_t> spentValues, uint8_t hashType,
                                        uint32_t net, SigHashCache* cache) {
  Message buf;
  auto n = BuildMessage(kKeySpend, tx, inputIndex, spentScripts, spentValues, hashType, nullptr,
                        net, cache, buf);
  if (!n) return Fail(n.error());
  return crypto::TaggedHash("TapSighash", ByteView(buf.data(), *n));
}

Result<Bytes> TapScriptSigMsg(const Transaction& tx, size_t inputIndex,
                              std::span<const ByteView> spentScripts,
                              std::span<const int64_t> spentValues, uint8_t hashType,
                              const Hash& tapLeafHash, uint32_t net, SigHashCache* cache) {
  Message buf;
  auto n = BuildMessage(kScriptSpend, tx, inputIndex, spentScripts, spentValues, hashType,
                        &tapLeafHash, net, cache, buf);
  if (!n) return Fail(n.error());
  return Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
}

Result<Hash> CalcTapScriptSigHash(const Transaction& tx, size_t inputIndex,
                                  std::span<const ByteView> spentScripts,
                                  std::span<const int64_t> spentValues, uint8_t hashType,
                                  const Hash& tapLeafHash, uint32_t net, SigHashCache* cache) {
  Message buf;
  auto n = BuildMessage(kScriptSpend, tx, inputIndex, spentScripts, spentValues, hashType,
                        &tapLeafHash, net, cache, buf);
  if (!n) return Fail(n.error());
  // The tag is the same as for a key spend; the spend type byte and the tail keep the two kinds of
  // message apart.
  return crypto::TaggedHash("TapSighash", ByteView(buf.data(), *n));
}

}  // namespace dvnt::chain
