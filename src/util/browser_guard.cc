/*
 * Judges a request by its Host and Origin headers alone, keeping no state. CheckBrowserRequest
 * first has HostAllowed parse the Host value and then compares the Origin, so a listed origin does
 * not excuse a foreign host. The helpers above it do the ASCII case folding and the IP literal
 * test.
 */
#include "util/browser_guard.h"

#include <arpa/inet.h>

#include <algorithm>

namespace dvnt::util {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool IsIpLiteral(const std::string& text, int family) {
  // Sixteen bytes hold an IPv6 address, the larger of the two families.
  unsigned char out[16];
  return inet_pton(family, text.c_str(), out) == 1;
}

}  // namespace

bool OriginAllowed(const BrowserPolicy& policy, std::string_view origin) {
  return std::ranges::find(policy.allowedOrigins, origin) != policy.allowedOrigins.end();
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  if (host.starts_with('[')) {
    // An IPv6 literal, with or without a port after the bracket.
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    // For "[::1]:9332" close is 4, so the text between the brackets, "::1", is what gets parsed.
    return IsIpLiteral(std::string(host.substr(1, close - 1)), AF_INET6);
  }
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // An empty port passes, so "localhost:" is read as "localhost".
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  // DNS rebinding needs a name to re-point, which an address literal does not have.
  if (IsIpLiteral(std::string(host), AF_INET)) return true;
  // A fully qualified name may end in a dot; it names the same host.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (EqualFold(host, "localhost")) return true;
  return std::ranges::any_of(allowed,
                             [host](const std::string& name) { return EqualFold(host, name); });
}

BrowserVerdict CheckBrowserRequest(const BrowserPolicy& policy,
                                   std::optional<std::string_view> origin,
                                   std::optional<std::string_view> host) {
  // A request without Host comes from no browser (browsers always send one).
  if (policy.checkHost && host && !HostAllowed(*host, policy.allowedHosts)) {
    return BrowserVerdict::kForeignHost;
  }
  // The Host check has to come before this: a rebound page sends an Origin and a Host that agree,
  // which the same-origin test below would accept.
  if (!origin || OriginAllowed(policy, *origin)) return BrowserVerdict::kAllowed;
  if (policy.allowSameOrigin && host && EqualFold(*origin, "http://" + std::string(*host))) {
    return BrowserVerdict::kAllowed;
  }
  return BrowserVerdict::kForeignOrigin;
}

}  // namespace dvnt::util
