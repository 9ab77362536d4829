// Which requests of web browsers a local listener takes: the Host names it answers to and the
// origins it trusts.
#include "util/browser_guard.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace dvnt::util {
namespace {

// HostAllowed gets the raw Host value with any port still on it. It compares the whole name, so
// "localhost.evil.example" and "node.lan.evil.example" are refused although they begin with an
// accepted name.
TEST(BrowserGuardTest, HostNamesTheListener) {
  // Only these two names are listed; IP literals and localhost pass without an entry. The capitals
  // in the second one matter: "wallet.example" below must match it, so letter case is ignored on
  // the list's side as well.
  const std::vector<std::string> allowed = {"node.lan", "Wallet.Example"};
  const struct {
    std::string host;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:19332", true},
      {"192.168.1.20:9332", true},  // any IP literal: a page cannot rebind a name onto one
      {"[::1]:9332", true},
      {"[::1]", true},
      {"localhost", true},
      {"LocalHost:9332", true},
      {"localhost.:9332", true},
      {"node.lan:9332", true},
      {"wallet.example", true},
      {"evil.example:19332", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"node.lan.evil.example", false},
      {"", false},
      {":9332", false},
      {"localhost:93x2", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[evil.example]:80", false},
      {"2130706433", false},  // browsers rewrite numeric hosts to dotted form before sending
  };
  for (const auto& c : cases) {
    // Quote keeps the empty host visible in a failure message.
    EXPECT_EQ(HostAllowed(c.host, allowed), c.want) << Quote(c.host);
  }
}

// Origin and Host must both pass: a trusted origin that arrives under the name evil.example still
// ends as kForeignHost.
TEST(BrowserGuardTest, VerdictOnOriginAndHost) {
  using V = BrowserVerdict;
  const BrowserPolicy rpc{.allowedOrigins = {"http://127.0.0.1:8080"}, .allowedHosts = {}};
  // Turning checkHost off drops only the Host test. The name evil.example then passes, while a
  // foreign Origin is still refused.
  const BrowserPolicy with_credentials{
      .allowedOrigins = {}, .allowedHosts = {}, .checkHost = false};
  const BrowserPolicy metrics{.allowedHosts = {}, .allowSameOrigin = true};
  using Header = std::optional<std::string_view>;
  const struct {
    const char* name;
    const BrowserPolicy& policy;
    // No value means that the header was not sent, which differs from an empty one: {} is allowed,
    // "" is kForeignOrigin.
    Header origin;
    Header host;
    V want;
  } cases[] = {
      {"a tool: no Origin", rpc, {}, "127.0.0.1:9332", V::kAllowed},
      {"a tool without Host", rpc, {}, {}, V::kAllowed},
      {"a page of another origin", rpc, "http://evil.example", "127.0.0.1:9332", V::kForeignOrigin},
      {"an opaque origin", rpc, "null", "127.0.0.1:9332", V::kForeignOrigin},
      {"an empty Origin", rpc, "", "127.0.0.1:9332", V::kForeignOrigin},
      {"a trusted origin", rpc, "http://127.0.0.1:8080", "127.0.0.1:9332", V::kAllowed},
      {"the trusted origin on another port", rpc, "http://127.0.0.1:8081", "127.0.0.1:9332",
       V::kForeignOrigin},
      {"a rebound name", rpc, {}, "evil.example:9332", V::kForeignHost},
      {"a rebound name, trusted origin", rpc, "http://127.0.0.1:8080", "evil.example:9332",
       V::kForeignHost},
      {"credentials: any name", with_credentials, {}, "evil.example:9332", V::kAllowed},
      {"credentials: still no pages", with_credentials, "http://evil.example", "node:9332",
       V::kForeignOrigin},
      {"the status page itself", metrics, "http://127.0.0.1:9334", "127.0.0.1:9334", V::kAllowed},
      {"same origin, letter case", metrics, "http://LOCALHOST:9334", "localhost:9334", V::kAllowed},
      {"another page reading status", metrics, "http://127.0.0.1:8000", "127.0.0.1:9334",
       V::kForeignOrigin},
      {"https is another origin", metrics, "https://127.0.0.1:9334", "127.0.0.1:9334",
       V::kForeignOrigin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckBrowserRequest(c.policy, c.origin, c.host), c.want) << c.name;
  }
}

}  // namespace
}  // namespace dvnt::util
