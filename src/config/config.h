// The node's configuration, built once from the command line by LoadConfig and read-only after.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dvnt::config {

struct Config {
  std::string DataDir;  // after LoadConfig: <expanded data dir>/<network>
  std::string Network;  // "mainnet" or "testnet"
  std::string RPCAddr;
  std::string RPCUser;                       // empty: no authentication
  std::string RPCPass;                       // empty: no authentication
  std::vector<std::string> RPCAllowOrigins;  // web page origins that may call the RPC server
  std::vector<std::string> RPCAllowHosts;    // Host names answered besides IPs and localhost
  std::string P2PAddr;
  std::string MetricsAddr;  // empty: no metrics endpoint or status page
  bool Mine = false;
  std::string MinerKey;  // 64 hex digits; empty: a new key is generated
  std::vector<std::string> SeedPeers;
  std::string LogLevel;     // accepted and stored; nothing reads it
  int64_t MaxPeers = 0;     // 0 or less: the peer server's own limit
  int64_t MaxMempool = 0;   // megabytes of pooled transactions; 0 or less: the pool's default
  int64_t DBCache = 0;      // megabytes of the UTXO cache; 0 or less: every change written at once
  int64_t MineThreads = 0;  // below 1: one thread
  bool GPU = false;
  std::string PayoutAddr;  // empty: no payout sweeper
  int64_t PayoutThresholdAtoms = 0;
  std::string HeartbeatURL;  // empty: no heartbeats
  std::string HeartbeatWorker;
  bool SyncBeforeMine = false;
  std::chrono::nanoseconds SyncWaitTimeout{0};  // 0: no wait
  std::chrono::nanoseconds BanTime{0};          // how long a misbehaving peer's address is refused
  bool CompactBlocks = false;                   // offer peers the compact relay of new blocks
  bool ShortTxIds = false;                      // offer peers transaction announcements by short id
  // The configuration file read (empty when there was none), and what to log of it once the log
  // is set up (a password file every user can read).
  std::string ConfFile;
  std::vector<std::string> Warnings;
};

// The configuration file's name in the data directory, where it is read when --conf is not given.
inline constexpr char kConfigFileName[] = "dorvante.conf";

Config DefaultConfig();

// <home>/.dorvante, or ".dorvante" when the home directory is unknown.
std::string defaultDataDir();

// A leading "~" or "~/" becomes the home directory (when known), then every $NAME and ${NAME}
// becomes that environment variable's value (empty when unset).
std::string expandPath(std::string_view path);

// Parses the arguments after the program name, over the settings of the configuration file
// (--conf, or dorvante.conf in the data directory when it exists), into a finished Config: the
// command line wins over the file, a network's section over the file's top level. Command-line
// problems fail with errors that match ErrHelp or ErrBadCommandLine (flags.h), problems with the
// file with ErrBadConfigFile (config_file.h); an unknown network fails with "unknown network %q
// (use mainnet or testnet)".
Result<Config> LoadConfig(std::span<const std::string> args);

// addr as a listener of network takes it: on testnet the mainnet default addresses of the RPC, P2P
// and metrics listeners become testnet's (127.0.0.1:9332 becomes 127.0.0.1:19332, and so on).
std::string ListenAddrFor(std::string_view network, std::string addr);

// The usage listing of every flag with its help text and default.
std::string Usage(std::string_view program);

}  // namespace dvnt::config
