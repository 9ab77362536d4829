/*
 * Builds the node's settings in layers, where whatever writes a field last wins. LoadConfig parses
 * the command line once by itself to learn which file to read and for which network, then starts
 * again from the defaults, applies the file through FlagSet::Set and parses the command line over
 * that. Register ties the flag names to fields by pointer, so parsing fills Config and ExtraFlags
 * directly. Only when the layers are complete are the lists split, the listener addresses moved to
 * testnet's ports, the network name checked and the data directory completed. Usage registers the
 * same table over plain defaults.
 */
#include "config/config.h"

#include <cstdlib>
#include <thread>

#include "config/config_file.h"
#include "config/flags.h"
#include "util/path.h"
#include "util/text.h"

namespace dvnt::config {
namespace {

// The home directory from $HOME, or empty when it cannot be determined.
std::string HomeDir() {
  // A std::string cannot be built from a null pointer, hence the test. A HOME that is set but
  // empty gives the same result as an unset one.
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

// Values that the flag set binds beside the Config fields.
struct ExtraFlags {
  // Used from the first pass only, to find the file; the second pass fills it again and nobody
  // reads it.
  std::string conf;
  std::string seeds;
  std::string rpc_allow_origin;
  std::string rpc_allow_host;
  std::string heartbeat_token;  // deprecated; read and discarded
};

// flags keeps pointers into c and extra, so both must stay in place for as long as flags is used.
// The value a field holds at this moment becomes the default in the usage listing, so c must
// already carry the defaults.
void Register(FlagSet& flags, Config& c, ExtraFlags& extra) {
  flags.String("conf", &extra.conf,
               "Configuration file of name = value lines under these flags' long names (default: "
               "dorvante.conf in the data directory, when it exists); flags given here win over "
               "it");
  flags.String("data-dir", &c.DataDir, "Directory for blockchain data and database");
  flags.String("network", &c.Network, "Network to use: mainnet or testnet");
  flags.String("rpc-addr", &c.RPCAddr, "JSON-RPC server listen address (must be localhost)");
  flags.String("rpc-user", &c.RPCUser, "Username for RPC HTTP Basic Auth (empty = no auth)");
  flags.String("rpc-pass", &c.RPCPass, "Password for RPC HTTP Basic Auth (empty = no auth)");
  flags.String("rpc-allow-origin", &extra.rpc_allow_origin,
               "Comma-separated origins (scheme://host[:port]) of web pages allowed to call the "
               "RPC server; requests from any other web page are refused, so that a page opened "
               "in a browser on this machine cannot drive the node");
  flags.String("rpc-allow-host", &extra.rpc_allow_host,
               "Comma-separated host names the RPC server (when it runs without credentials) and "
               "the metrics listener answer to, besides IP addresses and localhost; requests "
               "naming other hosts are refused, against DNS rebinding");
  flags.String("p2p-addr", &c.P2PAddr, "P2P listen address");
  flags.String("metrics-addr", &c.MetricsAddr,
               "Listen address of the Prometheus metrics (/metrics) and the status page (/); "
               "empty = off");
  flags.Bool("mine", &c.Mine, "Enable CPU miner");
  flags.String("miner-key", &c.MinerKey,
               "Hex-encoded private key for mining rewards (generated if empty)");
  flags.String("seeds", &extra.seeds, "Comma-separated list of seed peer addresses (host:port)");
  flags.String("log-level", &c.LogLevel, "Log verbosity: debug, info, warn, error");
  flags.Int("max-peers", &c.MaxPeers, "Maximum number of simultaneous peer connections");
  flags.Int("max-mempool", &c.MaxMempool, "Maximum mempool size in megabytes");
  flags.Int("dbcache", &c.DBCache,
            "Memory for the UTXO cache in megabytes: changes to the set of unspent outputs wait "
            "there and are written to disk in large batches (0 writes them at once)");
  // The default listed is this machine's own count, since DefaultConfig has already put it in the
  // field.
  flags.Int("mine-threads", &c.MineThreads,
            "Number of parallel CPU mining threads (default: number of logical CPUs)");
  flags.Bool("gpu", &c.GPU,
             "Enable GPU mining (OpenCL; falls back to CPU-only if no device available)");
  flags.String("payout-addr", &c.PayoutAddr,
               "Optional destination address for auto-payout sweeps. When set, the node sweeps "
               "mined coins to this address whenever balance >= --payout-threshold");
  // ParseInt allows underscores between digits, so the number can be typed as the help writes it.
  // At 1000 DVNT for 100,000,000,000 atoms, one DVNT is 100,000,000 atoms.
  flags.Int("payout-threshold", &c.PayoutThresholdAtoms,
            "Sweep threshold in atoms (default 100_000_000_000 = 1000 DVNT). Ignored when "
            "--payout-addr is empty");
  flags.String(
      "heartbeat-url", &c.HeartbeatURL,
      "Explorer endpoint that receives miner status pings. When empty no heartbeats are "
      "sent. Auth uses the pubkey derived from --miner-key — no separate API token needed");
  // Stays registered so that a command line or file that still sets it is accepted instead of
  // failing as an unknown name.
  flags.String("heartbeat-token", &extra.heartbeat_token,
               "Deprecated: ignored. The node now authenticates with its pubkey derived from "
               "--miner-key");
  flags.String("heartbeat-worker", &c.HeartbeatWorker,
               "Optional worker identifier used when reporting to --heartbeat-url (e.g. "
               "\"gpu-rig-1\")");
  // Turning off a flag whose default is true takes the form -sync-before-mine=false; a separate
  // word "false" would not be read as its value.
  flags.Bool("sync-before-mine", &c.SyncBeforeMine,
             "When true (default), wait for the local chain to catch up to the best peer before "
             "starting the miner. Prevents a fresh install from mining an orphan fork on top of "
             "genesis");
  flags.Duration("sync-wait-timeout", &c.SyncWaitTimeout,
                 "Maximum time to wait for initial sync before starting the miner anyway (set to 0 "
                 "to skip the wait entirely). Only relevant when --mine and --sync-before-mine are "
                 "set");
  flags.Bool("compact-blocks", &c.CompactBlocks,
             "Relay new blocks in compact form to peers that offer it (a short id per pooled "
             "transaction instead of the whole block) and ask up to three of them to push new "
             "blocks at once; false relays blocks whole, as nodes without it do");
  flags.Bool("short-tx-ids", &c.ShortTxIds,
             "Announce transactions to peers that offer it by the first 8 bytes of their id "
             "instead of a 36-byte inventory item; false announces them with inv, as nodes "
             "without it do");
  flags.Duration("ban-time", &c.BanTime,
                 "How long the address of a peer that misbehaves (invalid blocks, malformed "
                 "messages) is refused (0 bans nobody)");
}

// Digits pass here, yet a name without braces cannot start with one, because VariableName tests
// IsSpecialVar first.
bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Each of these is a complete name by itself after a '$': "$1abc" is the variable "1" followed by
// the text "abc".
bool IsSpecialVar(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

// The variable name after a '$' and how many bytes it spans. An empty name with a non-zero width
// is bad syntax ("${}", an unclosed "${") whose bytes are dropped; width 0 keeps the '$'.
std::pair<std::string_view, size_t> VariableName(std::string_view s) {
  // s must not be empty; ExpandEnv calls only when at least one byte follows the '$'.
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    size_t close = s.find('}', 1);
    // Only the brace is dropped and the text after it stays: "${HOME/x" becomes "HOME/x".
    if (close == std::string_view::npos) return {{}, 1};
    if (close == 1) return {{}, 2};
    // Anything between the braces counts as the name, not just name characters. The width includes
    // both braces: for "{HOME}" close is 5, the name has 4 bytes and the width is 6.
    return {s.substr(1, close - 1), close + 1};
  }
  if (IsSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t n = 0;
  while (n < s.size() && IsNameChar(s[n])) ++n;
  // When the first byte cannot be part of a name, n is 0 and the '$' survives, as in "$/x".
  return {s.substr(0, n), n};
}

// copied is the first byte of s not yet written to out; plain text is appended in one piece when
// the next variable is met. Values are not scanned again, so a '$' inside a variable's value stays
// as it is.
std::string ExpandEnv(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    // A '$' at the very end is ordinary text, which also ensures VariableName gets at least one
    // byte.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(copied, j - copied));
    auto [name, width] = VariableName(s.substr(j + 1));
    if (name.empty() && width == 0) {
      out.push_back('$');
    } else if (!name.empty()) {
      // getenv needs a terminated string, while name is only a view into the middle of s, so it is
      // copied first.
      const char* value = std::getenv(std::string(name).c_str());
      if (value != nullptr) out.append(value);
    }
    // In "a$HOME/b" the '$' is at 1 and the width is 4, so j moves to 5, the last byte of the
    // name, and copied to 6, the slash. The loop's own increment then continues at the slash.
    j += width;
    copied = j + 1;
  }
  // When s ends in a variable, copied equals s.size(); substr accepts that position and yields
  // nothing.
  out.append(s.substr(std::min(copied, s.size())));
  return out;
}

}  // namespace

// Without a home directory the path is relative, so it depends on the directory the program is
// started in.
std::string defaultDataDir() { return util::JoinPath({HomeDir(), ".dorvante"}); }

Config DefaultConfig() {
  Config c;
  c.DataDir = defaultDataDir();
  c.Network = "mainnet";
  // ListenAddrFor recognises this text and the next two addresses by exact comparison. Change a
  // default here and there together, or testnet will keep the mainnet port.
  c.RPCAddr = "127.0.0.1:9332";
  c.P2PAddr = "0.0.0.0:9333";
  c.MetricsAddr = "127.0.0.1:9334";
  c.LogLevel = "info";
  c.MaxPeers = 125;
  c.MaxMempool = 300;
  c.DBCache = 450;
  // hardware_concurrency may return 0 when the count cannot be determined; one thread is used
  // then.
  unsigned cpus = std::thread::hardware_concurrency();
  c.MineThreads = cpus > 0 ? cpus : 1;
  c.PayoutThresholdAtoms = 100'000'000'000;
  c.SyncBeforeMine = true;
  c.CompactBlocks = true;
  c.ShortTxIds = true;
  c.SyncWaitTimeout = std::chrono::minutes(5);
  c.BanTime = std::chrono::hours(24);
  return c;
}

// The tilde is handled before the variables, so one that comes out of a variable's value is not
// replaced. "~name/x" keeps its tilde too, as only "~" alone or before a slash counts.
std::string expandPath(std::string_view path) {
  std::string home = HomeDir();
  if (!home.empty()) {
    if (path == "~") return home;
    if (path.starts_with("~/")) {
      return ExpandEnv(util::JoinPath({home, path.substr(2)}));
    }
  }
  return ExpandEnv(path);
}

std::string ListenAddrFor(std::string_view network, std::string addr) {
  if (network != "testnet") return addr;
  if (addr == "127.0.0.1:9332") return "127.0.0.1:19332";
  if (addr == "0.0.0.0:9333") return "0.0.0.0:19333";
  if (addr == "127.0.0.1:9334") return "127.0.0.1:19334";
  return addr;
}

namespace {

// Applies the settings of file that hold on the network the command line (flags) or else the file
// names; "conf" has no meaning inside a file.
Status ApplyFile(const ConfigFile& file, const FlagSet& cmdline, const Config& given,
                 FlagSet& flags, Config& c) {
  // c still holds plain defaults here, so c.Network is the last resort when neither the command
  // line nor the file names a network.
  const std::string network =
      cmdline.Given("network") ? given.Network : file.Network().value_or(c.Network);
  bool password = false;
  // For lists the top-level settings before the section's, so setting them in this order lets the
  // section overwrite.
  for (const FileSetting& s : file.For(network)) {
    // conf is a registered flag that Set would accept, so it has to be refused before that call.
    if (s.name == "conf") return Fail(file.At(s, "conf cannot be set in a configuration file"));
    // Only the message text is carried over: At wraps it in ErrBadConfigFile, and ErrUnknownFlag
    // can no longer be matched.
    if (auto st = flags.Set(s.name, s.value); !st) return Fail(file.At(s, st.error().message()));
    // Stays true after the first non-empty rpc-pass, even if a later entry empties it, because the
    // password still stands in the file.
    password = password || (s.name == "rpc-pass" && !s.value.empty());
  }
  c.ConfFile = file.path;
  if (password && file.worldReadable) {
    c.Warnings.push_back(fmt::format(
        "Configuration file {} holds rpc-pass and every user of this machine can read it "
        "(chmod o-r {})",
        file.path, file.path));
  }
  return {};
}

}  // namespace

Result<Config> LoadConfig(std::span<const std::string> args) {
  // The command line alone first: it says where the file is and for which network to read it.
  Config given = DefaultConfig();
  ExtraFlags given_extra;
  FlagSet cmdline;
  Register(cmdline, given, given_extra);
  // Bad arguments and a request for help end the call here, before any file is opened.
  if (auto st = cmdline.Parse(args); !st) return Fail(st.error());
  const bool named = cmdline.Given("conf");
  // given holds just defaults and command line, so a data-dir inside the file does not change
  // where the file is looked for. The network's name is not yet appended either: one default file
  // serves both networks.
  const std::string path = named ? expandPath(given_extra.conf)
                                 : util::JoinPath({expandPath(given.DataDir), kConfigFileName});
  // Only the default file may be missing; one named with --conf must exist.
  auto file = ReadConfigFile(path, !named);
  if (!file) return Fail(file.error());

  // Then the defaults, the file over them and the command line over both.
  Config c = DefaultConfig();
  ExtraFlags extra;
  FlagSet flags;
  Register(flags, c, extra);
  if (*file) {
    if (auto st = ApplyFile(**file, cmdline, given, flags, c); !st) return Fail(st.error());
  }
  // Must follow ApplyFile so that the command line overwrites it. Values are replaced whole:
  // -seeds here discards the file's list rather than adding to it.
  if (auto st = flags.Parse(args); !st) return Fail(st.error());

  // Without this test the loop below would add one empty peer when no seeds are set.
  if (!extra.seeds.empty()) {
    std::string_view rest = extra.seeds;
    while (true) {
      size_t comma = rest.find(',');
      // With "a:1, b:2" the first round stores "a:1" and leaves " b:2", which is trimmed and
      // stored in the second, where no comma remains. Empty parts are stored too: "a:1,,b:2" gives
      // three entries.
      c.SeedPeers.emplace_back(util::TrimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  c.RPCAllowOrigins = util::SplitList(extra.rpc_allow_origin);
  c.RPCAllowHosts = util::SplitList(extra.rpc_allow_host);
  // Needs the final network, so the three listener addresses are adjusted only after both layers
  // are in.
  c.RPCAddr = ListenAddrFor(c.Network, c.RPCAddr);
  c.P2PAddr = ListenAddrFor(c.Network, c.P2PAddr);
  c.MetricsAddr = ListenAddrFor(c.Network, c.MetricsAddr);
  // Checked on the merged value, whichever layer it came from, and before the name becomes part of
  // a path.
  if (c.Network != "mainnet" && c.Network != "testnet") {
    return Failf("unknown network {} (use mainnet or testnet)", util::Quote(c.Network));
  }
  // With home /home/u, "~/d" on testnet becomes /home/u/d/testnet, which keeps the two networks'
  // data apart.
  c.DataDir = util::JoinPath({expandPath(c.DataDir), c.Network});
  return c;
}

// Registers over fresh defaults, so the values listed do not depend on the arguments or file of
// this run.
std::string Usage(std::string_view program) {
  Config c = DefaultConfig();
  ExtraFlags extra;
  FlagSet flags;
  Register(flags, c, extra);
  return flags.Usage(program) +
         "\nNotes:\n"
         "  -gpu needs the OpenCL ICD loader (libOpenCL.so.1, Debian ocl-icd-libopencl1) and an\n"
         "    OpenCL driver registered with it: the graphics card vendor's driver, or\n"
         "    pocl-opencl-icd to search on the processor. Without one the miner says why and\n"
         "    mines on the CPU threads only.\n"
         "  The configuration file holds one setting per line, name = value, under the long\n"
         "    flag names (rpc-pass = secret, mine = true); lines starting with # are comments.\n"
         "    Settings under a [mainnet] or [testnet] line apply only on that network and win\n"
         "    over those above the first section. Flags on the command line win over the file.\n"
         "    An unknown name or a bad value stops the node with the file and line named.\n";
}

}  // namespace dvnt::config
