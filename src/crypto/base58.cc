/*
 * Converts between bytes and base-58 text by long multiplication on arrays of digits held least
 * significant first, so the cost grows with the square of the input length. The checksummed forms
 * wrap that core: encoding appends the checksum before converting, while decoding converts first
 * and then hashes everything ahead of the last four bytes. A bad character empties the raw
 * decoder's result, which the checked decoder reports through its length test.
 */
#include "crypto/base58.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/hash.h"

namespace dvnt::crypto {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Digit value of every byte, or -1 outside the alphabet.
constexpr std::array<int8_t, 256> kDigitOf = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}();

constexpr size_t kChecksumSize = 4;

}  // namespace

std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-58 digits of the remaining number, least significant first: each input byte multiplies
  // the number so far by 256 and adds itself.
  std::vector<uint8_t> digits;
  digits.reserve((data.size() - zeros) * 138 / 100 + 1);  // log(256) / log(58) < 1.38
  for (size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    // Bytes 01 00 show the carry: the first leaves digits {1}, the second makes 1 * 256 = 256,
    // stored as 24 with carry 4, giving {24, 4} and the text "5R".
    for (uint8_t& d : digits) {
      carry += unsigned{d} << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

Bytes Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes of the number, least significant first: each digit multiplies by 58 and adds itself.
  Bytes le;
  le.reserve(text.size() * 733 / 1000 + 1);  // log(58) / log(256) < 0.733
  // Leading '1's pass through here too, but a zero digit on an empty number pushes nothing, so
  // they count only through ones.
  for (char c : text) {
    // The cast keeps the index within 0 to 255 where char is signed.
    int digit = kDigitOf[static_cast<uint8_t>(c)];
    if (digit < 0) return {};
    unsigned carry = static_cast<unsigned>(digit);
    for (uint8_t& b : le) {
      carry += unsigned{b} * 58;
      b = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      le.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), le.rbegin(), le.rend());
  return out;
}

std::string Base58CheckEncode(uint8_t version, ByteView payload) {
  Bytes data;
  data.reserve(1 + payload.size() + kChecksumSize);
  data.push_back(version);
  Append(data, payload);
  Hash check = Hash256(data);
  data.insert(data.end(), check.begin(), check.begin() + kChecksumSize);
  return Base58Encode(data);
}

Result<Base58CheckData> Base58CheckDecode(std::string_view text) {
  Bytes data = Base58Decode(text);
  if (data.size() < 1 + kChecksumSize) return Failf("base58check: too short");
  // The length test above keeps this subtraction from wrapping.
  const size_t body = data.size() - kChecksumSize;
  Hash check = Hash256(ByteView(data).first(body));
  if (std::memcmp(check.data(), data.data() + body, kChecksumSize) != 0) {
    return Failf("base58check: invalid checksum");
  }
  // body includes the version byte: 25 decoded bytes give body 21 and a 20-byte payload.
  ByteView payload = ByteView(data).subspan(1, body - 1);
  return Base58CheckData{data[0], Bytes(payload.begin(), payload.end())};
}

Result<std::string> PubKeyToAddress(ByteView pub_key, uint8_t version) {
  if (pub_key.empty()) return Failf("public key bytes cannot be empty");
  return Base58CheckEncode(version, Hash160(pub_key));
}

}  // namespace dvnt::crypto
