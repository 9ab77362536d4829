#include "cli/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <istream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <tuple>

#include "chain/params.h"
#include "chain/sign.h"
#include "chain/validation.h"
#include "cli/amount.h"
#include "cli/key_file.h"
#include "cli/payment.h"
#include "cli/rpc_client.h"
#include "config/config.h"
#include "config/config_file.h"
#include "crypto/base58.h"
#include "crypto/hash.h"
#include "primitives/script.h"
#include "primitives/transaction.h"
#include "util/hex.h"
#include "util/json_depth.h"
#include "util/path.h"
#include "util/text.h"

namespace dvnt::cli {
namespace {

// Members keep the node's order when printed.
using Json = nlohmann::ordered_json;

constexpr char kUsage[] =
    R"(Usage: dorvante-cli [options] <method> [params...]
       dorvante-cli [options] keygen [-file F]
       dorvante-cli [options] send -keyfile F -to ADDRESS -amount DVNT [-feerate N] [-dryrun]

Calls a method of a running dorvante-node and prints its result: a string as it is, anything else
as indented JSON. Each parameter is read as JSON when it parses as JSON, as a string otherwise.

Options:
  -rpcconnect=HOST     node to call (default 127.0.0.1)
  -rpcport=PORT        its RPC port (default 9332, 19332 with -testnet)
  -rpcuser=USER        user name for the node's RPC authentication
  -rpcpassword=PASS    password for the node's RPC authentication
  -rpcwait             wait until the node answers instead of failing at once
  -rpcwaittimeout=N    give up waiting after N seconds (default 0: wait without limit)
  -testnet             the test network: its RPC port and its addresses
  -conf=FILE           the node's configuration file to take the address, credentials and
                       network from (default: dorvante.conf in the data directory, else
                       /etc/dorvante/dorvante.conf, the installed node's, when readable)
  -datadir=DIR         the node's data directory (default ~/.dorvante)
  -stdin               read further parameters from standard input, one per line
  -help                print this text

Options on the command line win over the configuration file; of the file the client reads only
rpc-addr, rpc-user, rpc-pass and network, from the network's section where it has one.

keygen writes a new private key (hexadecimal, owner-only file that is never overwritten; default
name dvnt-key-<hash>.hex in the current directory) and prints its P2PKH address, where send finds
the key's coins. The key itself is never printed.

send pays AMOUNT (DVNT, at most 8 decimals) to ADDRESS from the outputs of the key in file F,
signed here, and submits the transaction to the node (-dryrun prints it instead). -feerate is in
atoms per virtual byte (default and minimum: the node's relay fee). Change goes back to the key.
)";

constexpr auto kCallTimeout = std::chrono::seconds(300);
constexpr auto kWaitRetry = std::chrono::milliseconds(250);
// How much address history is read to tell coinbase outputs from others; outputs beyond it are
// treated as coinbases, which only delays spending a young one until it is mature.
constexpr int kHistoryLimit = 1000;

struct UsageError {
  std::string message;
};

// The flags as given: "-name=value", "-name value" for options that take a value, "-name" for
// switches (also "-name=1" / "-name=0"). One or two leading dashes.
class Flags {
 public:
  Flags(std::set<std::string> valued, std::set<std::string> switches)
      : valued_(std::move(valued)), switches_(std::move(switches)) {}

  // Reads flags from args starting at pos, up to the first argument that is not a flag.
  std::optional<UsageError> Parse(const std::vector<std::string>& args, size_t& pos) {
    while (pos < args.size() && args[pos].size() > 1 && args[pos][0] == '-') {
      std::string arg = args[pos++];
      arg.erase(0, arg.starts_with("--") ? 2 : 1);
      std::optional<std::string> value;
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
      }
      if (switches_.contains(arg)) {
        if (value && *value != "1" && *value != "0") {
          return UsageError{fmt::format("-{} takes no value (or 0 or 1)", arg)};
        }
        values_[arg] = value.value_or("1");
      } else if (valued_.contains(arg)) {
        if (!value) {
          if (pos >= args.size()) return UsageError{fmt::format("-{} needs a value", arg)};
          value = args[pos++];
        }
        values_[arg] = *value;
      } else {
        return UsageError{fmt::format("unknown option -{}", arg)};
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> Get(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }
  bool On(const std::string& name) const { return Get(name) == "1"; }

 private:
  std::set<std::string> valued_;
  std::set<std::string> switches_;
  std::map<std::string, std::string> values_;
};

// JSON text that never throws: bytes that are not UTF-8 (a parameter can hold any) are replaced.
std::string Dump(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// An error for standard error: the line of an unreachable node stands alone, others get a prefix.
void Report(std::ostream& err, const Error& e) {
  err << (Is(e, ErrUnreachable) ? "" : "error: ") << e.message() << "\n";
}

// An unsigned decimal integer of at most max; nullopt for anything else.
std::optional<uint64_t> ParseUnsigned(const std::string& text, uint64_t max) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

// The node's answer to one call: its result, or the error it reported.
struct Answer {
  Json result;
  std::optional<std::pair<int64_t, std::string>> error;
};

class Client {
 public:
  Client(Endpoint endpoint, bool wait, std::chrono::seconds waitTimeout)
      : conn_(std::move(endpoint)), wait_(wait), waitTimeout_(waitTimeout) {}

  // Errors: ErrUnreachable's; the transport's; "authorization failed: ..."; "the node's answer is
  // not a JSON-RPC response (HTTP %d)".
  Result<Answer> Call(const std::string& method, Json params) const {
    const std::string body =
        Dump(Json{{"id", 1}, {"method", method}, {"params", std::move(params)}});
    const auto deadline = std::chrono::steady_clock::now() + waitTimeout_;
    Result<HttpAnswer> http = conn_.Post(body, kCallTimeout);
    while (!http && wait_ && Is(http.error(), ErrUnreachable) &&
           (waitTimeout_.count() == 0 || std::chrono::steady_clock::now() < deadline)) {
      std::this_thread::sleep_for(kWaitRetry);
      http = conn_.Post(body, kCallTimeout);
    }
    if (!http) return Fail(http.error());
    // The answer's nesting is checked before the parser (which recurses) sees it: whatever listens
    // on the address given may not be a node.
    // The parser would also stop at a NUL byte and ignore what follows; JSON text holds none.
    Json envelope = util::JsonDepthWithin(http->body) && http->body.find('\0') == std::string::npos
                        ? Json::parse(http->body, nullptr, /*allow_exceptions=*/false)
                        : Json(Json::value_t::discarded);
    if (envelope.is_discarded() || !envelope.is_object()) {
      if (http->status == 401) {
        return Failf(
            "authorization failed: the node refused the credentials (check -rpcuser "
            "and -rpcpassword)");
      }
      if (http->status == 403) {
        // The node names the reason (a host name it does not answer to) in a short text.
        return Failf("the node refused the request (HTTP 403): {}",
                     util::Escape(util::TrimSpace(std::string_view(http->body).substr(0, 200))));
      }
      return Failf("the node's answer is not a JSON-RPC response (HTTP {})", http->status);
    }
    Answer answer;
    answer.result = envelope.contains("result") ? envelope["result"] : Json();
    if (envelope.contains("error") && !envelope["error"].is_null()) {
      const Json& e = envelope["error"];
      const Json code = e.is_object() ? e.value("code", Json()) : Json();
      const Json message = e.is_object() ? e.value("message", Json()) : Json();
      answer.error = {code.is_number_integer() ? code.get<int64_t>() : 0,
                      message.is_string() ? message.get<std::string>() : Dump(e)};
    }
    return answer;
  }

  // A call whose error becomes a failure: "METHOD: error code N: MESSAGE".
  Result<Json> Must(const std::string& method, Json params) const {
    auto answer = Call(method, std::move(params));
    if (!answer) return Fail(answer.error());
    if (answer->error) {
      return Failf("{}: error code {}: {}", method, answer->error->first, answer->error->second);
    }
    return std::move(answer->result);
  }

 private:
  // Every call of one command goes over one connection (a payment asks for each pooled
  // transaction: a connection each would be slow, and could use up the local ports).
  mutable Connection conn_;
  bool wait_;
  std::chrono::seconds waitTimeout_;
};

void PrintRpcError(std::ostream& err, const std::pair<int64_t, std::string>& e) {
  err << "error code: " << e.first << "\nerror message:\n" << e.second << "\n";
}

int CallMethod(const Client& client, const std::string& method, const std::vector<std::string>& raw,
               std::ostream& out, std::ostream& err) {
  Json params = Json::array();
  for (const std::string& p : raw) {
    Json parsed = util::JsonDepthWithin(p) ? Json::parse(p, nullptr, /*allow_exceptions=*/false)
                                           : Json(Json::value_t::discarded);
    params.push_back(parsed.is_discarded() ? Json(p) : std::move(parsed));
  }
  auto answer = client.Call(method, std::move(params));
  if (!answer) {
    Report(err, answer.error());
    return kExitFailure;
  }
  if (answer->error) {
    PrintRpcError(err, *answer->error);
    return kExitFailure;
  }
  if (answer->result.is_string()) {
    out << answer->result.get<std::string>() << "\n";
  } else {
    out << Dump(answer->result, 2) << "\n";
  }
  return kExitOk;
}

int Keygen(const chain::ChainParams& params, const Flags& flags, std::ostream& out,
           std::ostream& err) {
  auto pair = crypto::GenerateKeyPair();
  if (!pair) {
    err << "error: " << pair.error().message() << "\n";
    return kExitFailure;
  }
  const Hash20 hash = crypto::Hash160(pair->PubKey);
  const std::string path = flags.Get("file").value_or(
      fmt::format("dvnt-key-{}.hex", util::ToHex(ByteView(hash).first(4))));
  if (auto st = WriteKeyFile(path, pair->PrivKey); !st) {
    err << "error: " << st.error().message() << "\n";
    return kExitFailure;
  }
  out << "key file: " << path << "\n";
  out << "p2pkh address: " << crypto::Base58CheckEncode(params.AddressVersion, hash) << "\n";
  return kExitOk;
}

// The 20-byte hash of an address of this network.
Result<Hash20> DecodeAddress(const std::string& text, const chain::ChainParams& params) {
  auto decoded = crypto::Base58CheckDecode(text);
  if (!decoded) return Fail(Error::Wrapf(decoded.error(), "invalid address \"{}\"", text));
  if (decoded->Payload.size() != Hash20{}.size()) {
    return Failf("invalid address \"{}\": expected a 20-byte key hash", text);
  }
  if (decoded->Version != params.AddressVersion) {
    return Failf("address \"{}\" is not a {} address (version {}, expected {})", text, params.Name,
                 decoded->Version, params.AddressVersion);
  }
  Hash20 hash;
  std::copy(decoded->Payload.begin(), decoded->Payload.end(), hash.begin());
  return hash;
}

// The outputs that pooled transactions spend. The address lists show confirmed outputs only, so
// without this a second payment before the first is mined would spend the same outputs again and
// either be refused or, at a higher fee, replace the first.
Result<std::set<std::pair<Hash, uint32_t>>> PendingSpends(const Client& client) {
  auto ids = client.Must("getrawmempool", Json::array());
  if (!ids) return Fail(ids.error());
  if (!ids->is_array()) return Failf("the node's pool list is not an array");
  std::set<std::pair<Hash, uint32_t>> spent;
  for (const Json& id : *ids) {
    if (!id.is_string()) continue;
    auto answer = client.Call("getrawtransaction", {id, false});
    if (!answer) return Fail(answer.error());
    // A transaction mined or evicted since the listing spends nothing pooled any more.
    if (answer->error || !answer->result.is_string()) continue;
    auto bytes = util::FromHex(answer->result.get<std::string>());
    if (!bytes) continue;
    auto tx = primitives::DeserializeTx(*bytes);
    if (!tx) continue;
    for (const auto& in : tx->Tx.Inputs) {
      spent.insert({in.PreviousOutput.TxID, in.PreviousOutput.Index});
    }
  }
  return spent;
}

// The key's outputs that a transaction in the next block may spend. The node's lists do not say
// which outputs come from a coinbase, so an output counts as one unless the address history
// shows its transaction as an ordinary one, and a coinbase counts only once mature.
Result<std::vector<Spendable>> FetchSpendable(const Client& client, const std::string& address,
                                              const Bytes& script) {
  auto utxos = client.Must("getaddressutxos", {address});
  if (!utxos) return Fail(utxos.error());
  auto history = client.Must("getaddresstransactions", {address, kHistoryLimit});
  if (!history) return Fail(history.error());
  if (!utxos->is_array() || !history->is_array()) {
    return Failf("the node's address lists are not arrays");
  }
  std::set<std::string> ordinary;
  for (const Json& h : *history) {
    if (h.is_object() && h.value("type", Json()) == "received" &&
        h.value("txid", Json()).is_string()) {
      ordinary.insert(h["txid"].get<std::string>());
    }
  }
  auto pending = PendingSpends(client);
  if (!pending) return Fail(pending.error());
  std::vector<Spendable> found;
  for (const Json& u : *utxos) {
    if (!u.is_object() || !u.value("txid", Json()).is_string() ||
        !u.value("vout", Json()).is_number_unsigned() ||
        !u.value("value_atoms", Json()).is_number_integer() ||
        !u.value("confirmations", Json()).is_number_integer()) {
      return Failf("the node listed an output in an unexpected form: {}", Dump(u));
    }
    const std::string txid = u["txid"].get<std::string>();
    auto id = util::FromHex(txid);
    const uint64_t vout = u["vout"].get<uint64_t>();
    const int64_t value = u["value_atoms"].get<int64_t>();
    const int64_t confirmations = u["confirmations"].get<int64_t>();
    if (!id || id->size() != Hash{}.size() || vout > UINT32_MAX || value <= 0) {
      return Failf("the node listed an output in an unexpected form: {}", Dump(u));
    }
    const bool mature = ordinary.contains(txid)
                            ? confirmations >= 1
                            : confirmations >= static_cast<int64_t>(chain::kCoinbaseMaturity);
    Spendable s;
    std::copy(id->begin(), id->end(), s.outPoint.TxID.begin());
    s.outPoint.Index = static_cast<uint32_t>(vout);
    if (!mature || pending->contains({s.outPoint.TxID, s.outPoint.Index})) continue;
    s.value = value;
    s.script = script;
    found.push_back(std::move(s));
  }
  return found;
}

int Send(const Client& client, const chain::ChainParams& params, const Flags& flags,
         std::ostream& out, std::ostream& err) {
  const auto fail = [&](const Error& e) {
    Report(err, e);
    return kExitFailure;
  };
  for (const char* required : {"keyfile", "to", "amount"}) {
    if (!flags.Get(required)) {
      err << "error: send needs -" << required << " (see -help)\n";
      return kExitUsage;
    }
  }
  auto amount = ParseAmount(*flags.Get("amount"));
  if (!amount) return fail(amount.error());
  if (*amount <= 0) return fail(Error("the amount must be more than 0"));
  auto dest = DecodeAddress(*flags.Get("to"), params);
  if (!dest) return fail(dest.error());
  std::optional<uint64_t> rate;
  if (auto text = flags.Get("feerate")) {
    rate = ParseUnsigned(*text, 1'000'000'000);
    if (!rate)
      return fail(Error::Format("invalid fee rate \"{}\": expected atoms per vbyte", *text));
  }
  auto priv = ReadKeyFile(*flags.Get("keyfile"));
  if (!priv) return fail(priv.error());
  auto pub = crypto::PubKeyFromPrivKey(*priv);
  if (!pub) return fail(pub.error());
  const crypto::KeyPair key{*priv, *pub};

  // The node's floor for relaying; a missing or odd answer is taken as the lowest rate, 1.
  auto info = client.Must("getmempoolinfo", Json::array());
  if (!info) return fail(info.error());
  int64_t minRate = 1;
  if (info->is_object() && info->value("minrelaytxfee", Json()).is_number_integer()) {
    minRate = std::max<int64_t>(1, (*info)["minrelaytxfee"].get<int64_t>());
  }
  if (rate && static_cast<int64_t>(*rate) < minRate) {
    return fail(Error::Format("fee rate {} atoms/vB is below the node's relay fee of {} atoms/vB",
                              *rate, minRate));
  }
  const int64_t feeRate = rate ? static_cast<int64_t>(*rate) : minRate;

  const Hash20 own = crypto::Hash160(key.PubKey);
  const std::string ownAddress = crypto::Base58CheckEncode(params.AddressVersion, own);
  auto coins = FetchSpendable(client, ownAddress, primitives::P2PKHScript(own));
  if (!coins) return fail(coins.error());
  auto payment = BuildPayment(std::move(*coins), key, primitives::P2PKHScript(*dest), *amount,
                              feeRate, params);
  if (!payment) return fail(payment.error());

  const std::string txid = util::ToHex(payment->tx.TxID());
  out << "fee: " << payment->fee << " atoms\n";
  out << "txid: " << txid << "\n";
  const std::string hex = util::ToHex(payment->tx.Serialize());
  if (flags.On("dryrun")) {
    out << hex << "\n";
    return kExitOk;
  }
  auto answer = client.Call("sendrawtransaction", {hex});
  if (!answer) return fail(answer.error());
  if (answer->error) {
    PrintRpcError(err, *answer->error);
    return kExitFailure;
  }
  return kExitOk;
}

// Where the installed node's unit reads its settings.
constexpr char kSystemConfigFile[] = "/etc/dorvante/dorvante.conf";

// The node's configuration file the client reads: -conf (which must exist), else dorvante.conf in
// -datadir or the default data directory, else the installed node's file. A default file that is
// missing or that this user may not read is passed over: the client then runs on its options.
Result<std::optional<config::ConfigFile>> FindConfigFile(const Flags& global) {
  if (auto named = global.Get("conf"))
    return config::ReadConfigFile(config::expandPath(*named), false);
  const auto dir = global.Get("datadir");
  std::vector<std::string> candidates{util::JoinPath(
      {config::expandPath(dir.value_or(config::defaultDataDir())), config::kConfigFileName})};
  if (!dir) candidates.emplace_back(kSystemConfigFile);
  for (const std::string& path : candidates) {
    if (::access(path.c_str(), R_OK) != 0) continue;
    auto file = config::ReadConfigFile(path, true);
    if (!file || *file) return file;
  }
  return std::optional<config::ConfigFile>();
}

// host:port of a listen address as a place to call: an unspecified host means this machine.
std::pair<std::string, std::string> SplitListenAddr(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? "" : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return {std::string(host), std::string(port)};
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err) {
  const auto usage = [&](const std::string& message) {
    err << "error: " << message << " (see dorvante-cli -help)\n";
    return kExitUsage;
  };
  Flags global(
      {"rpcconnect", "rpcport", "rpcuser", "rpcpassword", "rpcwaittimeout", "conf", "datadir"},
      {"rpcwait", "testnet", "stdin", "help"});
  size_t pos = 0;
  if (auto bad = global.Parse(args, pos)) return usage(bad->message);
  if (global.On("help")) {
    out << kUsage;
    return kExitOk;
  }
  if (pos >= args.size()) return usage("no method given");
  const std::string method = args[pos++];

  auto file = FindConfigFile(global);
  if (!file) {
    err << "error: " << file.error().message() << "\n";
    return kExitUsage;
  }
  const bool testnet =
      global.Get("testnet") ? global.On("testnet") : *file && (*file)->Network() == "testnet";
  const chain::ChainParams& params = testnet ? chain::TestnetParams() : chain::MainnetParams();
  // A setting of the file for this network, where the command line gives none.
  const auto setting = [&](const std::string& option,
                           std::string_view name) -> std::optional<std::string> {
    if (auto given = global.Get(option)) return given;
    if (*file) return (*file)->Get(name, params.Name);
    return std::nullopt;
  };
  Endpoint endpoint;
  std::string fileHost, filePort;
  if (*file) {
    if (auto addr = (*file)->Get("rpc-addr", params.Name)) {
      std::tie(fileHost, filePort) = SplitListenAddr(config::ListenAddrFor(params.Name, *addr));
    }
  }
  endpoint.host = global.Get("rpcconnect").value_or(fileHost.empty() ? "127.0.0.1" : fileHost);
  const std::string portText =
      global.Get("rpcport").value_or(filePort.empty() ? params.RPCPort : filePort);
  const auto port = ParseUnsigned(portText, 65535);
  if (!port || *port == 0) return usage(fmt::format("invalid -rpcport \"{}\"", portText));
  endpoint.port = static_cast<uint16_t>(*port);
  endpoint.user = setting("rpcuser", "rpc-user").value_or("");
  endpoint.password = setting("rpcpassword", "rpc-pass").value_or("");
  std::chrono::seconds waitTimeout{0};
  if (auto text = global.Get("rpcwaittimeout")) {
    auto seconds = ParseUnsigned(*text, 365ull * 24 * 3600);
    if (!seconds) return usage(fmt::format("invalid -rpcwaittimeout \"{}\"", *text));
    waitTimeout = std::chrono::seconds(*seconds);
  }
  const Client client(endpoint, global.On("rpcwait"), waitTimeout);

  if (method == "keygen" || method == "send") {
    Flags sub = method == "keygen" ? Flags({"file"}, {})
                                   : Flags({"keyfile", "to", "amount", "feerate"}, {"dryrun"});
    if (auto bad = sub.Parse(args, pos)) return usage(fmt::format("{}: {}", method, bad->message));
    if (pos < args.size()) {
      return usage(fmt::format("{}: unexpected argument \"{}\"", method, args[pos]));
    }
    return method == "keygen" ? Keygen(params, sub, out, err) : Send(client, params, sub, out, err);
  }

  std::vector<std::string> raw(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  if (global.On("stdin")) {
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      raw.push_back(std::move(line));
    }
  }
  return CallMethod(client, method, raw, out, err);
}

}  // namespace dvnt::cli
