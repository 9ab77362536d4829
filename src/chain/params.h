// The parameter record of each network. The process entry copies the record of the configured
// network once and hands that copy to every component; nothing changes it afterwards except
// GenesisHash, which the chain fills in when it opens.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/expected_bits.h"
#include "util/bytes.h"

namespace dvnt::chain {

struct ChainParams {
  std::string Name;
  uint32_t Net = 0;  // network magic; its big-endian bytes spell the network's letters
  std::string DefaultPort;
  std::string RPCPort;
  Hash GenesisHash{};
  uint32_t GenesisBits = 0;
  int64_t GenesisTimestamp = 0;
  int64_t InitialReward = 0;
  uint64_t HalvingInterval = 0;
  uint64_t RetargetInterval = 0;
  int64_t BlockTime = 0;
  uint32_t PowLimitBits = 0;
  bool AllowMinDifficultyBlocks = false;
  int64_t MaxBlockWeight = 0;
  std::string AdminAddress;
  int64_t AdminFeeAtoms = 0;
  std::string GenesisAddress;
  uint8_t AddressVersion = 0;
  std::string Bech32HRP;
  std::map<uint64_t, Hash> Checkpoints;
  std::vector<std::string> SeedPeers;

  // The four big-endian bytes of Net: the P2P message magic.
  std::array<uint8_t, 4> MagicBytes() const;
  // The P2PKH script that must receive the administration fee, or empty (fee rules off) when
  // there is no address, no fee, or the address does not decode to a 20-byte payload.
  Bytes AdminScript() const;
  // The P2PKH script of the genesis reward; P2PKH over 20 zero bytes when GenesisAddress is empty
  // or does not decode to a 20-byte payload.
  Bytes GenesisScript() const;
};

const ChainParams& MainnetParams();
const ChainParams& TestnetParams();

// What the difficulty rule reads of params.
inline consensus::RetargetRules RetargetRulesOf(const ChainParams& params) {
  return {params.GenesisBits, params.PowLimitBits, params.BlockTime,
          params.AllowMinDifficultyBlocks};
}

// The record of "mainnet" or "testnet"; nullopt for any other name.
std::optional<ChainParams> ParamsForNetwork(std::string_view name);

}  // namespace dvnt::chain
