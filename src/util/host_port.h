// Listen addresses in host:port form, as given on the command line: "127.0.0.1:9332",
// "[::1]:9332", "localhost:9332" or ":9332" (an empty host).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace dvnt::util {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal; may be empty
  std::string port;
};

// Splits at the last colon; an IPv6 host must be bracketed. Errors: "address %s: missing port in
// address", "address %s: too many colons in address", "address %s: missing ']' in address",
// "address %s: unexpected '[' in address", "address %s: unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view addr);

// True for exactly "127.0.0.1", "::1" and "localhost": the hosts that only this machine reaches.
bool IsLocalHost(std::string_view host);

}  // namespace dvnt::util
