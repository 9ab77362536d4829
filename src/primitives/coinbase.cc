/*
 * Builds coinbase transactions, whose input script carries the height push, then the extra nonce.
 * encodeScriptHeight returns the same push alone, through the same helper, so the two stay
 * identical.
 */
#include "primitives/coinbase.h"

namespace dvnt::primitives {
namespace {

constexpr size_t kMaxHeightPushSize = 1 + 9;  // length byte, 8 height bytes, sign byte

void AppendScriptHeight(Bytes& out, uint64_t height) {
  // The loop below would emit no bytes for zero, so it is written as one zero byte.
  if (height == 0) {
    out.insert(out.end(), {0x01, 0x00});
    return;
  }
  const size_t length_at = out.size();
  out.push_back(0);  // the length, filled in below
  for (uint64_t h = height; h != 0; h >>= 8) out.push_back(static_cast<uint8_t>(h));
  // A set top bit would mark the script number negative, so a zero byte follows: 127 gives 01 7F,
  // 128 gives 02 80 00.
  if ((out.back() & 0x80) != 0) out.push_back(0x00);
  // Measured from length_at because out may already hold other bytes.
  out[length_at] = static_cast<uint8_t>(out.size() - length_at - 1);
}

}  // namespace

Bytes encodeScriptHeight(uint64_t height) {
  Bytes push;
  push.reserve(kMaxHeightPushSize);
  AppendScriptHeight(push, height);
  return push;
}

Transaction NewCoinbaseTx(uint64_t height, int64_t value, ByteView output_script,
                          uint64_t extra_nonce) {
  Transaction tx;
  tx.Version = 1;
  TxInput& in = tx.Inputs.emplace_back();
  in.PreviousOutput.Index = 0xFFFFFFFF;
  in.Sequence = 0xFFFFFFFF;
  in.ScriptSig.reserve(kMaxHeightPushSize + 8 + (height == 0 ? kGenesisCoinbaseMessage.size() : 0));
  AppendScriptHeight(in.ScriptSig, height);
  AppendLE(in.ScriptSig, extra_nonce);
  if (height == 0) Append(in.ScriptSig, AsBytes(kGenesisCoinbaseMessage));
  tx.Outputs.push_back(TxOutput{value, Bytes(output_script.begin(), output_script.end())});
  return tx;
}

}  // namespace dvnt::primitives
