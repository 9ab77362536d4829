// Which requests a local HTTP listener takes from web browsers. A listener on 127.0.0.1 is not
// private: any page the operator opens can POST to it (a text/plain body needs no preflight), and
// DNS rebinding can make a foreign name resolve to it so that the page's requests look
// same-origin. Browsers always say where a cross-origin request comes from (Origin) and which
// name they think they reach (Host); tools that are not browsers send no Origin. Pure functions,
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvnt::util {

struct BrowserPolicy {
  // Origin values (scheme://host[:port], compared exactly) whose pages may call the listener.
  std::vector<std::string> allowedOrigins{};
  // Host names the listener answers to besides IP literals and "localhost" (compared without
  // letter case and without the port).
  std::vector<std::string> allowedHosts{};
  // Whether the Host header is checked at all: a listener that asks for credentials a page cannot
  // supply may be reached under any name.
  bool checkHost = true;
  // Whether an Origin equal to "http://" + the Host header passes: a listener whose own page
  // reads it.
  bool allowSameOrigin = false;
};

enum class BrowserVerdict {
  kAllowed,        // no browser involved, or one the operator trusts
  kForeignOrigin,  // a page of another origin made the request
  kForeignHost,    // the request names a host the listener does not answer to (DNS rebinding)
};

// The verdict on a request with these headers (nothing when the header is absent; a header that
// is present but empty still counts as present).
BrowserVerdict CheckBrowserRequest(const BrowserPolicy& policy,
                                   std::optional<std::string_view> origin,
                                   std::optional<std::string_view> host);

// Whether an Origin value is one that policy trusts outright (listed in allowedOrigins).
bool OriginAllowed(const BrowserPolicy& policy, std::string_view origin);

// Whether a Host header value (host[:port], an IPv6 literal bracketed) names this listener: an
// IP literal, "localhost", or one of allowed.
bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed);

}  // namespace dvnt::util
