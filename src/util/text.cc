/*
 * Escapes text for messages, and trims or splits it for parsing. Escape goes through the bytes
 * once and hands those from 0x80 up to DecodeUtf8, whose zero length marks a byte to be written as
 * hex; Quote only adds the quotes. SplitList runs each item through TrimSpace, which returns a
 * view into its argument, and copies what is left.
 */
#include "util/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace dvnt::util {
namespace {

// The code point and length of the well-formed UTF-8 sequence starting at s[i] (shortest form,
// no surrogates, at most U+10FFFF), or length 0 when there is none.
std::pair<uint32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = byte(0);
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  // The mask leaves the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F: cp goes
  // from 2 to 0x82 to 0x20AC.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {0, 0};
    cp = cp << 6 | (byte(k) & 0x3F);
  }
  // Indexed by sequence length. The lead byte alone does not rule out overlong forms: E0 80 80
  // gets this far with cp 0, below 0x800.
  constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out += Escape(text);
  out.push_back('"');
  return out;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      auto [cp, n] = DecodeUtf8(text, i);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        // Only the bad byte is consumed, so the text after it is decoded afresh: C3 41 becomes
        // \xc3A.
        ++i;
        continue;
      }
      // C1 controls, the no-break and zero-width spaces and the byte-order mark would be
      // invisible in a message.
      if (cp <= 0xA0 || cp == 0x200B || cp == 0xFEFF) {
        out += fmt::format("\\u{:04x}", cp);
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> items;
  for (;;) {
    const size_t comma = list.find(',');
    // Without a comma the count is npos, so substr takes the whole rest as the last item.
    const std::string_view item = TrimSpace(list.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace dvnt::util
