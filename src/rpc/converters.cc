/*
 * Turns loosely typed JSON parameters into hashes, integers and flags, reporting a bad value as an
 * error result instead of throwing. toUint64 chooses by the JSON type, handing floats to
 * FloatToUint64 and text to ScanUint64, and toInt reinterprets what it returns. The functions
 * share no state.
 */
#include "rpc/converters.h"

#include <cmath>
#include <limits>

#include "util/hex.h"

namespace dvnt::rpc {
namespace {

constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kTwo63 = 9223372036854775808.0;

// The range is tested before each cast because converting an out-of-range double to an integer is
// undefined in C++. NaN gives 0, -0.5 truncates to zero and gives 0, and anything below -2^63
// gives the bit pattern of the smallest int64, 2^63.
uint64_t FloatToUint64(double f) {
  if (std::isnan(f)) return 0;
  const double t = std::trunc(f);
  if (t >= kTwo64) return std::numeric_limits<uint64_t>::max();
  if (t >= 0) return static_cast<uint64_t>(t);
  if (t < -kTwo63) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
  return static_cast<uint64_t>(static_cast<int64_t>(t));
}

// Skips leading whitespace and stops at the first non-digit, so " 12abc" gives 12; a sign is not a
// digit, so "-5" and "+5" fail.
Result<uint64_t> ScanUint64(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  if (i == s.size() || s[i] < '0' || s[i] > '9') return Failf("expected integer");
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Tested before multiplying, since v * 10 + digit could wrap: with v at 1844674407370955161, a
    // digit of 5 reaches exactly 2^64 - 1 and passes, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return Failf("value out of range");
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

Result<Hash> parseHash(const Json& value) {
  if (!value.is_string()) return Failf("expected string, got {}", TypeName(value));
  auto bytes = util::FromHex(value.get_ref<const std::string&>());
  if (!bytes) return Fail(Error::Wrap("invalid hex", bytes.error()));
  // The length must be settled before ToArray, which gets only a pointer and copies 32 bytes from
  // it.
  if (bytes->size() != 32) return Failf("expected 32-byte hash, got {} bytes", bytes->size());
  return ToArray<32>(bytes->data());
}

Result<uint64_t> toUint64(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case Json::value_t::number_integer:
      return static_cast<uint64_t>(value.get<int64_t>());
    case Json::value_t::number_float:
      return FloatToUint64(value.get<double>());
    case Json::value_t::string:
      return ScanUint64(value.get_ref<const std::string&>());
    default:
      return Failf("cannot convert {} to uint64", TypeName(value));
  }
}

Result<int64_t> toInt(const Json& value) {
  auto v = toUint64(value);
  if (!v) return Fail(v.error());
  // Undoes the two's-complement step, so -5 comes back as -5; results of 2^63 or more turn
  // negative.
  return static_cast<int64_t>(*v);
}

Result<bool> toBool(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0;
    default:
      return Failf("cannot convert {} to bool", TypeName(value));
  }
}

}  // namespace dvnt::rpc
