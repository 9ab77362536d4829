// The configuration of the link relay: the links it serves and the path each one models. Plain
// values; ParseRelayConfig checks them once so the engine can trust them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dvnt::simnet {

// What one direction of a link does to the bytes it carries. Both directions of a link share
// these values; they can change while the link runs.
struct LinkParams {
  double delayMs = 0;        // one-way delay; 0 delivers as soon as the wire lets go
  double bandwidthKbps = 0;  // 1 kbps = 1000 bit/s; 0 is unlimited
  double loss = 0;           // probability that a 1460-byte segment needs a retransmission
};

// Bounds on the values above: a value outside them is a mistake in the run's set-up, refused rather
// than clamped.
inline constexpr double kMaxDelayMs = 3'600'000;  // one hour
inline constexpr double kMaxBandwidthKbps = 1e9;  // one terabit/s

struct LinkConfig {
  std::string id;
  std::string listen;  // "127.0.0.1:0" picks a free port
  std::string target;  // the P2P port of the node behind the link
  LinkParams params;
  // The loopback address the relay dials from (no port), so the node behind the link sees each
  // dialling node at an address of its own; empty: the system's choice.
  std::string bind;
};

struct RelayConfig {
  std::vector<LinkConfig> links;
  uint64_t seed = 1;
  // Bytes one direction of one connection may hold before the relay stops reading from its source.
  uint64_t queueBytes = 4 << 20;
};

// Parses the relay's JSON configuration:
//   {"links":[{"id":"3-7","listen":"127.0.0.1:0","target":"127.0.0.1:20007","delay_ms":100,
//     "bandwidth_kbps":100000,"loss":0.0,"bind":"127.0.1.4"}],"seed":1,"queue_bytes":4194304}
// "seed", "queue_bytes" and each link's delay, bandwidth, loss and bind are optional. Ids must be
// unique words of 1 to 64 printable characters. Addresses are numeric loopback addresses with a
// port: the relay never listens on or dials anything another machine could reach. Keys it does not
// know are ignored.
Result<RelayConfig> ParseRelayConfig(std::string_view text);

// Checks one parameter given by name ("delay_ms", "bandwidth_kbps", "loss") and stores it in
// params. Errors name the parameter and say what is wrong; params is unchanged then.
Status SetLinkParam(LinkParams& params, std::string_view name, double value);

}  // namespace dvnt::simnet
