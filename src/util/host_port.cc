/*
 * Splits an address into host and port by bracket and colon positions, without checking that
 * either part is meaningful.
 */
#include "util/host_port.h"

namespace dvnt::util {
namespace {

std::unexpected<Error> AddrError(std::string_view addr, std::string_view why) {
  return Failf("address {}: {}", addr, why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view addr) {
  const size_t last = addr.rfind(':');
  if (last == std::string_view::npos) return AddrError(addr, "missing port in address");
  std::string_view host;
  size_t after_host = 0;  // where a stray bracket would begin to be unexpected
  if (!addr.empty() && addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return AddrError(addr, "missing ']' in address");
    // "[::1]" gets past the first colon test because of the colons inside the brackets, so the
    // absent port is caught here.
    if (end + 1 == addr.size()) return AddrError(addr, "missing port in address");
    if (end + 1 != last) {
      // Something other than the port follows the bracket.
      if (addr[end + 1] == ':') return AddrError(addr, "too many colons in address");
      return AddrError(addr, "missing port in address");
    }
    host = addr.substr(1, end - 1);
    after_host = end + 1;
  } else {
    host = addr.substr(0, last);
    // An unbracketed "::1" splits into ":" and "1"; the colon left in the host gives it away.
    if (host.find(':') != std::string_view::npos) {
      return AddrError(addr, "too many colons in address");
    }
  }
  // A bracketed address starts the search at 1 to pass over its own opening bracket, and the next
  // search starts beyond its closing one.
  if (addr.find('[', after_host == 0 ? 0 : 1) != std::string_view::npos) {
    return AddrError(addr, "unexpected '[' in address");
  }
  if (addr.find(']', after_host) != std::string_view::npos) {
    return AddrError(addr, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(last + 1))};
}

bool IsLocalHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

}  // namespace dvnt::util
