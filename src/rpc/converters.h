// The parameter converters shared by every method family. Each takes one decoded JSON value.
#pragma once

#include <cstdint>

#include "rpc/json.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::rpc {

// 32 bytes from hexadecimal of either letter case, in the order written (a hash that a method
// prints is accepted back unchanged). Errors: "expected string, got %T", "invalid hex: %w",
// "expected 32-byte hash, got %d bytes".
Result<Hash> parseHash(const Json& value);

// A number truncated toward zero (a negative one gives the two's-complement pattern of its
// truncated value, so -1 is 2^64 - 1; beyond the 64-bit range it saturates), or a string that
// starts with a decimal unsigned integer ("expected integer" when it does not, "value out of
// range" past 2^64 - 1). Anything else: "cannot convert %T to uint64".
Result<uint64_t> toUint64(const Json& value);

// toUint64 taken as a signed 64-bit integer, with the same errors.
Result<int64_t> toInt(const Json& value);

// A boolean as is, a number as "non-zero". Anything else, strings included, fails with
// "cannot convert %T to bool"; callers reading optional flags take that as false.
Result<bool> toBool(const Json& value);

}  // namespace dvnt::rpc
