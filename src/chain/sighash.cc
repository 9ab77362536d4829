/*
 * Serializes the parts of a transaction that a signature commits to and hashes them. Digests that
 * are the same for every input are computed on first use and kept in SigHashCache, so a
 * transaction with many inputs does not serialize all of them again for each one. The cache reads
 * the transaction through a pointer, which must therefore stay alive and unchanged while the cache
 * is in use. Both message builders begin with the network number, so a signature made for one
 * network does not verify under another number.
 */
#include "chain/sighash.h"

#include <algorithm>

#include "crypto/hash.h"
#include "primitives/varint.h"

namespace dvnt::chain {
namespace {

using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;
using primitives::VarIntLen;

constexpr size_t kOutPointSize = 32 + 4;

// Must mirror AppendOutputs, as it sizes the buffers for it. An output with a 25-byte script
// counts 8 + 1 + 25 = 34 bytes.
size_t OutputsSize(const Transaction& tx) {
  size_t n = 0;
  for (const TxOutput& o : tx.Outputs) {
    n += 8 + VarIntLen(o.ScriptPubKey.size()) + o.ScriptPubKey.size();
  }
  return n;
}

void AppendOutPoint(Bytes& out, const TxInput& in) {
  Append(out, in.PreviousOutput.TxID);
  AppendLE(out, in.PreviousOutput.Index);
}

void AppendScript(Bytes& out, ByteView script) {
  primitives::encodeVarInt(out, script.size());
  Append(out, script);
}

// Writes no output count. calcSigHash puts one in front itself, while the cached Outputs digest is
// taken without it.
void AppendOutputs(Bytes& out, const Transaction& tx) {
  for (const TxOutput& o : tx.Outputs) {
    AppendLE(out, static_cast<uint64_t>(o.Value));
    AppendScript(out, o.ScriptPubKey);
  }
}

}  // namespace

const SigHashCache::SubHashes& SigHashCache::single() {
  if (!single_) {
    const Transaction& tx = *tx_;
    // One buffer serves all three messages in turn.
    Bytes buf;
    // The sequences need no term of their own: at 4 bytes per input they always fit where the
    // 36-byte outpoints did.
    buf.reserve(std::max(tx.Inputs.size() * kOutPointSize, OutputsSize(tx)));
    SubHashes h;
    for (const TxInput& in : tx.Inputs) AppendOutPoint(buf, in);
    h.Prevouts = crypto::SHA256(buf);
    buf.clear();
    for (const TxInput& in : tx.Inputs) AppendLE(buf, in.Sequence);
    h.Sequences = crypto::SHA256(buf);
    buf.clear();
    AppendOutputs(buf, tx);
    h.Outputs = crypto::SHA256(buf);
    single_ = h;
  }
  return *single_;
}

const SigHashCache::SubHashes& SigHashCache::dbl() {
  if (!double_) {
    const SubHashes& s = single();
    // Hashing each 32-byte digest once more gives the double SHA-256 of the same data without
    // serializing the transaction again.
    double_ = SubHashes{crypto::SHA256(s.Prevouts), crypto::SHA256(s.Sequences),
                        crypto::SHA256(s.Outputs)};
  }
  return *double_;
}

const Hash& SigHashCache::TemplateScriptSigs() {
  if (!scriptSigs_) {
    const Transaction& tx = *tx_;
    const bool any = std::any_of(tx.Inputs.begin(), tx.Inputs.end(),
                                 [](const TxInput& in) { return !in.ScriptSig.empty(); });
    // Stays zero when every scriptSig is empty. If at least one is not, all are hashed with their
    // lengths, the empty ones as a single 00 byte, so the position of each script counts.
    Hash h{};
    if (any) {
      crypto::Sha256Writer w;
      Bytes len;
      for (const TxInput& in : tx.Inputs) {
        len.clear();
        primitives::encodeVarInt(len, in.ScriptSig.size());
        w.Write(len).Write(in.ScriptSig);
      }
      h = w.Finish();
    }
    scriptSigs_ = h;
  }
  return *scriptSigs_;
}

const SigHashCache::SpentHashes& SigHashCache::Spent(std::span<const ByteView> spentScripts,
                                                     std::span<const int64_t> spentValues) {
  // Compares addresses and sizes, not contents. The caller must leave both arrays unchanged
  // between calls, as values edited in place would still get the old digests; different arrays
  // trigger a new computation.
  const bool same = spent_ && spentScripts.data() == spentScripts_.data() &&
                    spentScripts.size() == spentScripts_.size() &&
                    spentValues.data() == spentValues_.data() &&
                    spentValues.size() == spentValues_.size();
  if (!same) {
    Bytes buf;
    buf.reserve(spentValues.size() * 8);
    for (int64_t v : spentValues) AppendLE(buf, static_cast<uint64_t>(v));
    SpentHashes h;
    h.Amounts = crypto::SHA256(buf);
    crypto::Sha256Writer w;
    for (ByteView script : spentScripts) {
      buf.clear();
      // The length prefix keeps script boundaries in the digest, so moving bytes from one script
      // to its neighbour changes it.
      primitives::encodeVarInt(buf, script.size());
      w.Write(buf).Write(script);
    }
    h.ScriptPubKeys = w.Finish();
    spent_ = h;
    spentScripts_ = spentScripts;
    spentValues_ = spentValues;
  }
  return *spent_;
}

Hash calcSigHash(const Transaction& tx, size_t inputIndex, ByteView spentScript, uint32_t net) {
  // Every other input carries an empty script: its CompactSize length alone, one byte.
  size_t size = 4 + 4 + VarIntLen(tx.Inputs.size()) + tx.Inputs.size() * (kOutPointSize + 1 + 4) +
                VarIntLen(tx.Outputs.size()) + OutputsSize(tx) + 4 + 4;
  // The sum above counted one length byte for this input's empty script, hence the minus one. One
  // input, one output and 25-byte scripts give 93 + 1 + 25 - 1 = 118 bytes.
  if (inputIndex < tx.Inputs.size()) size += VarIntLen(spentScript.size()) + spentScript.size() - 1;

  Bytes buf;
  buf.reserve(size);
  AppendLE(buf, net);
  AppendLE(buf, tx.Version);
  primitives::encodeVarInt(buf, tx.Inputs.size());
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const TxInput& in = tx.Inputs[i];
    AppendOutPoint(buf, in);
    if (i == inputIndex) {
      AppendScript(buf, spentScript);
    } else {
      buf.push_back(0x00);
    }
    AppendLE(buf, in.Sequence);
  }
  primitives::encodeVarInt(buf, tx.Outputs.size());
  AppendOutputs(buf, tx);
  AppendLE(buf, tx.LockTime);
  // A constant is enough because the P2PKH and P2WPKH checks refuse any other hash type before
  // they ask for a hash. It takes four bytes here but one in the signature.
  AppendLE(buf, static_cast<uint32_t>(kSigHashAll));
  return crypto::Hash256(buf);
}

// inputIndex must be valid, as it is used without a test; executeP2WPKH checks it first.
Hash CalcSigHashWitnessV0(const Transaction& tx, size_t inputIndex, ByteView scriptCode,
                          int64_t spentValue, uint32_t net, SigHashCache* cache) {
  SigHashCache local(tx);  // computes nothing unless used
  // The cache is used only if it was built for this very object. Digests of another transaction
  // would give a wrong hash, and even an equal copy falls back to the local cache, which costs
  // time but not correctness.
  SigHashCache& c = (cache != nullptr && &cache->Tx() == &tx) ? *cache : local;
  const TxInput& in = tx.Inputs[inputIndex];

  Bytes buf;
  buf.reserve(4 + 4 + 32 + 32 + kOutPointSize + VarIntLen(scriptCode.size()) + scriptCode.size() +
              8 + 4 + 32 + 4 + 4);
  AppendLE(buf, net);
  AppendLE(buf, tx.Version);
  Append(buf, c.HashPrevouts());
  Append(buf, c.HashSequence());
  AppendOutPoint(buf, in);
  AppendScript(buf, scriptCode);
  // Commits to the amount being spent, so a signature made for a different amount fails to verify.
  AppendLE(buf, static_cast<uint64_t>(spentValue));
  AppendLE(buf, in.Sequence);
  Append(buf, c.HashOutputs());
  AppendLE(buf, tx.LockTime);
  AppendLE(buf, static_cast<uint32_t>(kSigHashAll));
  return crypto::Hash256(buf);
}

}  // namespace dvnt::chain
