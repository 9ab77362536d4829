#include "chain/params.h"

#include "crypto/base58.h"
#include "primitives/script.h"

namespace dvnt::chain {
namespace {

// The administration and genesis receiver of mainnet. Its private key is held by the network's
// operators and is nowhere in this project.
constexpr std::string_view kMainnetAdminAddress = "MAB4iR3yw4uAffCjfHYLshMELBfLjbYijN";

ChainParams BuildMainnet() {
  ChainParams p;
  p.Name = "mainnet";
  p.Net = 0x44564E54;
  p.DefaultPort = "9333";
  p.RPCPort = "9332";
  p.GenesisBits = 0x1d00ffff;
  p.GenesisTimestamp = 1776732000;
  p.InitialReward = 5'000'000'000;
  p.HalvingInterval = 210'000;
  p.RetargetInterval = 2016;
  p.BlockTime = 120;
  p.PowLimitBits = 0x1e0ffff0;
  p.AllowMinDifficultyBlocks = true;
  p.MaxBlockWeight = 4'000'000;
  p.AdminAddress = kMainnetAdminAddress;
  p.AdminFeeAtoms = 10;
  p.GenesisAddress = kMainnetAdminAddress;
  p.AddressVersion = 50;
  p.Bech32HRP = "dvnt";
  // Until the network's seed nodes exist, the built-in seeds can never leave this machine: a
  // reserved never-resolving name and a loopback address.
  p.SeedPeers = {"seed.dorvant.invalid:9333", "127.0.0.2:9333"};
  return p;
}

ChainParams BuildTestnet() {
  ChainParams p;
  p.Name = "testnet";
  p.Net = 0x44566E74;
  p.DefaultPort = "19333";
  p.RPCPort = "19332";
  p.GenesisBits = 0x207fffff;
  p.GenesisTimestamp = 1745452800;
  p.InitialReward = 5'000'000'000;
  p.HalvingInterval = 210'000;
  p.RetargetInterval = 2016;
  p.BlockTime = 120;
  p.PowLimitBits = 0x207fffff;
  p.AllowMinDifficultyBlocks = true;
  p.MaxBlockWeight = 4'000'000;
  p.AdminFeeAtoms = 0;
  p.AddressVersion = 111;
  p.Bech32HRP = "tdvnt";
  return p;
}

}  // namespace

std::array<uint8_t, 4> ChainParams::MagicBytes() const {
  return {static_cast<uint8_t>(Net >> 24), static_cast<uint8_t>(Net >> 16),
          static_cast<uint8_t>(Net >> 8), static_cast<uint8_t>(Net)};
}

namespace {

// The P2PKH script of a Base58Check address with a 20-byte payload; the version byte is not
// compared with the network's.
std::optional<Bytes> P2PKHScriptOfAddress(std::string_view address) {
  auto decoded = crypto::Base58CheckDecode(address);
  if (!decoded || decoded->Payload.size() != 20) return std::nullopt;
  return primitives::P2PKHScript(ToArray<20>(decoded->Payload.data()));
}

}  // namespace

Bytes ChainParams::AdminScript() const {
  if (AdminAddress.empty() || AdminFeeAtoms <= 0) return {};
  return P2PKHScriptOfAddress(AdminAddress).value_or(Bytes{});
}

Bytes ChainParams::GenesisScript() const {
  return P2PKHScriptOfAddress(GenesisAddress).value_or(primitives::P2PKHScript(Hash20{}));
}

const ChainParams& MainnetParams() {
  static const ChainParams params = BuildMainnet();
  return params;
}

const ChainParams& TestnetParams() {
  static const ChainParams params = BuildTestnet();
  return params;
}

std::optional<ChainParams> ParamsForNetwork(std::string_view name) {
  if (name == "mainnet") return MainnetParams();
  if (name == "testnet") return TestnetParams();
  return std::nullopt;
}

}  // namespace dvnt::chain
