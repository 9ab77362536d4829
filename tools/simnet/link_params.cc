/*
 * Turns the relay's JSON text into a RelayConfig and stops at the first thing wrong, so a caller
 * gets either a fully checked configuration or one error. Control runs from the top-level keys to
 * ParseLink for each list entry, then to the address and parameter checks, and errors gain their
 * position on the way back up. SetLinkParam holds the numeric bounds for both the configuration
 * and the relay's live "set" command, so the two cannot drift apart.
 */
#include "simnet/link_params.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "util/host_port.h"
#include "util/json_depth.h"

namespace dvnt::simnet {
namespace {

using Json = nlohmann::json;

// A numeric loopback address with a numeric port ("127.0.0.1:0", "[::1]:9000").
Status CheckLoopback(std::string_view addr) {
  auto split = util::SplitHostPort(addr);
  if (!split) return Fail(split.error());
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(split->host, ec);
  // make_address takes only numeric text, so a name such as "localhost" sets ec and is refused
  // without a lookup.
  if (ec || !ip.is_loopback()) {
    return Failf("address {}: host must be a numeric loopback address", addr);
  }
  const std::string& port = split->port;
  // The length and digit tests run before stoul, which therefore sees at most 99999 and cannot
  // throw. "70000" passes them and fails the 65535 bound; "00080" is accepted as 80.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return Failf("address {}: port must be a number from 0 to 65535", addr);
  }
  return {};
}

Result<std::string> AddressField(const Json& link, const char* key) {
  auto it = link.find(key);
  if (it == link.end() || !it->is_string()) return Failf("{}: missing or not a string", key);
  std::string addr = it->get<std::string>();
  if (auto ok = CheckLoopback(addr); !ok) return Fail(Error::Wrap(key, ok.error()));
  return addr;
}

Result<LinkConfig> ParseLink(const Json& link) {
  if (!link.is_object()) return Failf("not an object");
  LinkConfig out;
  auto id = link.find("id");
  if (id == link.end() || !id->is_string()) return Failf("id: missing or not a string");
  out.id = id->get<std::string>();
  // Ids are words of the control commands ("cut 3-7"): printable, without spaces.
  if (out.id.empty() || out.id.size() > 64 ||
      std::any_of(out.id.begin(), out.id.end(), [](char c) { return c <= ' ' || c > '~'; })) {
    return Failf("id: not 1 to 64 printable characters without spaces");
  }
  // Once the id is known, errors name the link. The earlier failures can only be placed by the
  // list index that ParseRelayConfig adds.
  auto fail = [&](const Error& e) { return Fail(Error::Wrapf(e, "link {}", out.id)); };
  auto listen = AddressField(link, "listen");
  if (!listen) return fail(listen.error());
  auto target = AddressField(link, "target");
  if (!target) return fail(target.error());
  out.listen = *listen;
  out.target = *target;
  if (auto bind = link.find("bind"); bind != link.end()) {
    if (!bind->is_string()) return fail(Error::Format("bind: not a string"));
    out.bind = bind->get<std::string>();
    boost::system::error_code ec;
    if (!boost::asio::ip::make_address(out.bind, ec).is_loopback() || ec) {
      return fail(Error::Format("bind: {} is not a numeric loopback address", out.bind));
    }
  }
  for (const char* key : {"delay_ms", "bandwidth_kbps", "loss"}) {
    auto it = link.find(key);
    // An absent key keeps the default from LinkParams: no delay, unlimited bandwidth, no loss.
    if (it == link.end()) continue;
    if (!it->is_number()) return fail(Error::Format("{}: not a number", key));
    if (auto ok = SetLinkParam(out.params, key, it->get<double>()); !ok) return fail(ok.error());
  }
  return out;
}

}  // namespace

Status SetLinkParam(LinkParams& params, std::string_view name, double value) {
  auto check = [&](double max) -> Status {
    // The isfinite test is needed for NaN, which compares false with both bounds and would
    // otherwise be stored.
    if (!std::isfinite(value) || value < 0 || value > max) {
      return Failf("{}: {} is not between 0 and {}", name, value, max);
    }
    return {};
  };
  if (name == "delay_ms") {
    if (auto ok = check(kMaxDelayMs); !ok) return ok;
    params.delayMs = value;
  } else if (name == "bandwidth_kbps") {
    if (auto ok = check(kMaxBandwidthKbps); !ok) return ok;
    params.bandwidthKbps = value;
  } else if (name == "loss") {
    if (auto ok = check(1.0); !ok) return ok;
    params.loss = value;
  } else {
    return Failf("unknown parameter {}", name);
  }
  return {};
}

Result<RelayConfig> ParseRelayConfig(std::string_view text) {
  // Depth is checked on the raw text, before a document is built from it.
  if (!util::JsonDepthWithin(text)) return Failf("config: nested too deeply");
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Failf("config: not valid JSON");
  if (!doc.is_object()) return Failf("config: not a JSON object");
  RelayConfig out;
  if (auto seed = doc.find("seed"); seed != doc.end()) {
    // The JSON library gives this type only to integers written without sign, fraction or exponent
    // that fit 64 bits, so -1 and 1.0 are both refused.
    if (!seed->is_number_unsigned()) {
      return Failf("config: seed: not a non-negative integer");
    }
    out.seed = seed->get<uint64_t>();
  }
  if (auto queue = doc.find("queue_bytes"); queue != doc.end()) {
    if (!queue->is_number_unsigned() || queue->get<uint64_t>() < 65536 ||
        queue->get<uint64_t>() > (uint64_t{1} << 32)) {
      return Failf("config: queue_bytes: not an integer from 65536 to 4294967296");
    }
    out.queueBytes = queue->get<uint64_t>();
  }
  auto links = doc.find("links");
  if (links == doc.end() || !links->is_array())
    return Failf("config: links: missing or not a list");
  std::set<std::string> ids;
  for (size_t i = 0; i < links->size(); ++i) {
    auto link = ParseLink((*links)[i]);
    if (!link) return Fail(Error::Wrapf(link.error(), "config: links[{}]", i));
    // Ids must be unique because the relay's commands look links up by id and its statistics use
    // the id as key.
    if (!ids.insert(link->id).second) {
      return Failf("config: links[{}]: duplicate id {}", i, link->id);
    }
    out.links.push_back(std::move(*link));
  }
  return out;
}

}  // namespace dvnt::simnet
