/*
 * Checks an Authorization header value in stages, and the first stage that fails ends the check
 * with false. CheckBasicAuth matches the scheme word, decodes the rest with DecodeBase64, splits
 * the text at its first colon and passes each half to ConstantTimeEqual. Nothing is kept between
 * calls.
 */
#include "rpc/auth.h"

#include <cctype>
#include <cstdint>
#include <optional>

namespace dvnt::rpc {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, strictly: whole quanta, '=' only at the end, no stray bits.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // Four characters carry 6 bits each and give three bytes: "YTpi" is 24, 19, 41, 34, which pack
  // into 0x613a62, "a:b". Empty input skips the loop and decodes to an empty string.
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = in[i + j];
      // An '=' anywhere else falls through to Base64Value, which returns -1 for it, so the input
      // is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Padding leaves unused low bits in the last real character, and they must be zero so that
    // each byte string has one spelling: "YTo=" is "a:", while "YTp=" leaves 0x40 and is refused.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return acc == 0;
}

bool CheckBasicAuth(std::string_view authorization, std::string_view user, std::string_view pass) {
  constexpr std::string_view kPrefix = "basic ";
  if (authorization.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kPrefix[i]) return false;
  }
  auto decoded = DecodeBase64(authorization.substr(kPrefix.size()));
  if (!decoded) return false;
  // The first colon splits, so a password may contain colons but a user name cannot: "a:b:c" is
  // user "a", password "b:c".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  const std::string_view given_user = std::string_view(*decoded).substr(0, colon);
  const std::string_view given_pass = std::string_view(*decoded).substr(colon + 1);
  if (!ConstantTimeEqual(given_user, user)) return false;
  return ConstantTimeEqual(given_pass, pass);
}

}  // namespace dvnt::rpc
