// Building the coinbase transaction of a new block: the height push and extra nonce in its
// signature script, one output paying the block's value. Callers add any further outputs.
#pragma once

#include <cstdint>
#include <string_view>

#include "primitives/transaction.h"
#include "util/bytes.h"

namespace dvnt::primitives {

// The message a height-0 coinbase carries after its height push and extra nonce (39 bytes).
inline constexpr std::string_view kGenesisCoinbaseMessage =
    "DVNT Genesis - The Dorvant coin begins.";

// The height as a script push: one length byte, then the height's little-endian bytes without
// trailing zeros, plus a 0x00 byte when the top bit of the last one is set (so the number reads
// as positive). Height 0 is 0x01 0x00; 1 is 0x01 0x01; 128 is 0x02 0x80 0x00; 256 is 0x02 0x00
// 0x01.
Bytes encodeScriptHeight(uint64_t height);

// Version 1; one input spending (32 zero bytes, 0xFFFFFFFF) with sequence 0xFFFFFFFF, no witness
// and the script signature encodeScriptHeight(height) || extra_nonce as 8 little-endian bytes ||
// (height 0 only) kGenesisCoinbaseMessage; one output of value to output_script; lock time 0.
Transaction NewCoinbaseTx(uint64_t height, int64_t value, ByteView output_script,
                          uint64_t extra_nonce);

}  // namespace dvnt::primitives
