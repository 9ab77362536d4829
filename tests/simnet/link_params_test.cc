/*
 * Checks how the relay's JSON configuration becomes link settings, and how a single setting is
 * changed by name afterwards. ParseRelayConfig takes the whole text and returns either a
 * configuration or an error whose message names the offending field. SetLinkParam changes one
 * field of an existing LinkParams and reports failure the same way. The tests cover defaults,
 * range limits and the rule that a refused change leaves the old values in place.
 */
#include "simnet/link_params.h"

#include <gtest/gtest.h>

#include <string>

namespace dvnt::simnet {
namespace {

TEST(LinkParamsTest, ParsesAConfiguration) {
  // The first link spells out its parameters and adds an unknown key, which must be skipped; the
  // second gives only the required fields.
  auto config = ParseRelayConfig(R"({"seed": 9, "queue_bytes": 100000, "links": [
      {"id": "3-7", "listen": "127.0.0.1:0", "target": "127.0.0.1:20007", "delay_ms": 100,
       "bandwidth_kbps": 100000, "loss": 0.25, "note": "ignored"},
      {"id": "b", "listen": "[::1]:4000", "target": "127.0.0.2:1"}]})");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->seed, 9u);
  EXPECT_EQ(config->queueBytes, 100000u);
  ASSERT_EQ(config->links.size(), 2u);
  const auto& l = config->links[0];
  EXPECT_EQ(l.id, "3-7");
  EXPECT_EQ(l.listen, "127.0.0.1:0");
  EXPECT_EQ(l.target, "127.0.0.1:20007");
  EXPECT_EQ(l.params.delayMs, 100);
  EXPECT_EQ(l.params.bandwidthKbps, 100000);
  EXPECT_EQ(l.params.loss, 0.25);
  // Parameters left out are 0.
  const auto& d = config->links[1].params;
  EXPECT_EQ(d.delayMs, 0);
  EXPECT_EQ(d.bandwidthKbps, 0);
  EXPECT_EQ(d.loss, 0);
}

TEST(LinkParamsTest, RefusesBadConfigurations) {
  // Has neither braces nor an id, so each case below can wrap it and supply, omit or repeat the id
  // itself.
  const std::string link = R"("listen": "127.0.0.1:0", "target": "127.0.0.1:9")";
  const std::pair<std::string, std::string> cases[] = {
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {std::string(100, '[') + std::string(100, ']'), "nested too deeply"},
      {R"({"links": {}})", "links: missing"},
      {R"({"links": [{"id": "a", )" + link + R"(}], "seed": -1})", "seed"},
      {R"({"links": [], "queue_bytes": 10})", "queue_bytes"},
      {R"({"links": [{)" + link + "}]}", "id"},
      {R"({"links": [{"id": "a b", )" + link + "}]}", "id"},
      {R"({"links": [{"id": "a", )" + link + R"(}, {"id": "a", )" + link + "}]}", "duplicate id a"},
      {R"({"links": [{"id": "a", "listen": "0.0.0.0:0", "target": "127.0.0.1:9"}]})",
       "links[0]: link a: listen: address 0.0.0.0:0: host must be a numeric loopback address"},
      {R"({"links": [{"id": "a", "listen": "127.0.0.1:0", "target": "localhost:9"}]})", "target"},
      {R"({"links": [{"id": "a", "listen": "127.0.0.1:0", "target": "10.1.2.3:9"}]})", "target"},
      {R"({"links": [{"id": "a", "listen": "127.0.0.1:0", "target": "127.0.0.1:70000"}]})", "port"},
      {R"({"links": [{"id": "a", "listen": "127.0.0.1", "target": "127.0.0.1:9"}]})", "listen"},
      {R"({"links": [{"id": "a", )" + link + R"(, "delay_ms": -1}]})", "delay_ms"},
      {R"({"links": [{"id": "a", )" + link + R"(, "loss": 1.5}]})", "loss"},
      {R"({"links": [{"id": "a", )" + link + R"(, "bandwidth_kbps": "fast"}]})", "not a number"},
  };
  for (const auto& [text, want] : cases) {
    auto config = ParseRelayConfig(text);
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_NE(config.error().message().find(want), std::string::npos)
        << text << " -> " << config.error().message();
  }
}

TEST(LinkParamsTest, SetLinkParamChecksNameAndRange) {
  // The starting values differ from those set next, so the checks after them prove that each call
  // wrote its field. Delay 0 and loss 1 lie on the edge of their ranges and are allowed.
  LinkParams p{10, 20, 0.5};
  EXPECT_TRUE(SetLinkParam(p, "delay_ms", 0).has_value());
  EXPECT_TRUE(SetLinkParam(p, "bandwidth_kbps", 8000).has_value());
  EXPECT_TRUE(SetLinkParam(p, "loss", 1).has_value());
  EXPECT_EQ(p.delayMs, 0);
  EXPECT_EQ(p.bandwidthKbps, 8000);
  EXPECT_EQ(p.loss, 1);
  // NaN compares false with any bound, so a plain test for too small or too large would let it
  // through. The value 1 for jitter_ms is unremarkable, which leaves the unknown name as the
  // reason for refusal.
  for (auto [name, value] : std::initializer_list<std::pair<const char*, double>>{
           {"delay_ms", -0.5},
           {"delay_ms", kMaxDelayMs * 2},
           {"bandwidth_kbps", std::numeric_limits<double>::infinity()},
           {"loss", std::numeric_limits<double>::quiet_NaN()},
           {"jitter_ms", 1}}) {
    EXPECT_FALSE(SetLinkParam(p, name, value).has_value()) << name << "=" << value;
  }
  // Still the values from the accepted calls: a refusal must not write first and check later.
  EXPECT_EQ(p.delayMs, 0);
  EXPECT_EQ(p.bandwidthKbps, 8000);
  EXPECT_EQ(p.loss, 1);
}

}  // namespace
}  // namespace dvnt::simnet
