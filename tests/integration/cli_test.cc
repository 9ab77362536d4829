// The real dorvante-cli binary against a real node on 127.0.0.1: calls with every kind of
// parameter, errors and their exit statuses, a node that is down or not up yet, and payments from
// a key made by keygen, exact to the atom, on testnet and on a network with an administration fee.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "chain/params.h"
#include "chain/test_chain.h"
#include "common/http_endpoint.h"
#include "crypto/base58.h"
#include "integration/cli_process.h"
#include "integration/node_process.h"
#include "integration/spend.h"
#include "primitives/script.h"
#include "rpc/http_client.h"
#include "rpc/rpc_fixture.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using primitives::Block;
using rpc::Json;
using ::testing::HasSubstr;
using util::ToHex;

constexpr int64_t kCoin = 100'000'000;

// Atoms as the DVNT text the client reads.
std::string FormatCoins(int64_t atoms) {
  return fmt::format("{}.{:08}", atoms / kCoin, atoms % kCoin);
}

// A testnet node with RPC (and Basic authentication) on a free port of 127.0.0.1.
struct CliNode {
  explicit CliNode(uint16_t port = static_cast<uint16_t>(FreePort()))
      : rpcPort(port), data(MakeTempDir()) {}
  ~CliNode() {
    process.reset();
    std::filesystem::remove_all(data);
  }
  void Start() {
    process = std::make_unique<NodeProcess>(std::vector<std::string>{
        "--network", "testnet", "--data-dir", data, "--rpc-addr",
        "127.0.0.1:" + std::to_string(rpcPort), "--p2p-addr",
        "127.0.0.1:" + std::to_string(FreePort()), "--rpc-user", "alice", "--rpc-pass", "s3cret"});
    ASSERT_TRUE(process->WaitUntilSignalsHandled(60s)) << process->Stderr();
    client = std::make_unique<HttpClient>(rpcPort);
    client->SetAuthorization(BasicAuth("alice", "s3cret"));
  }
  // The client's flags that reach this node.
  std::vector<std::string> Flags() const {
    return {"-testnet", "-rpcport=" + std::to_string(rpcPort), "-rpcuser=alice", "-rpcpassword",
            "s3cret"};
  }

  uint16_t rpcPort;
  std::string data;
  std::unique_ptr<NodeProcess> process;
  std::unique_ptr<HttpClient> client;
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CliTest, CallsMethodsWithParametersOfEveryKindAndReportsErrors) {
  CliNode node;
  node.Start();
  const std::string address = crypto::Base58CheckEncode(111, Hash20{0x42});
  const std::string hash = node.client->Call("getblockhash", {0})["result"].get<std::string>();
  const Json info = node.client->Call("getblockchaininfo")["result"];

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // standard input
    int status;
    std::string out;  // exact standard output; checked when err is empty
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {"no parameter", {"getblockchaininfo"}, "", 0, info.dump(2) + "\n", ""},
      {"a number parameter, a string result printed plain",
       {"getblockhash", "0"},
       "",
       0,
       hash + "\n",
       ""},
      {"a string parameter, an object result indented by two",
       {"validateaddress", address},
       "",
       0,
       Json{{"address", address},
            {"ismine", false},
            {"isscript", false},
            {"isvalid", true},
            {"iswatchonly", false},
            {"scriptPubKey", ToHex(primitives::P2PKHScript(Hash20{0x42}))}}
               .dump(2) +
           "\n",
       ""},
      // Bytes that are not UTF-8 cannot go into JSON text as they are: they arrive replaced.
      {"a parameter that is not UTF-8",
       {"validateaddress", "\xff"},
       "",
       0,
       Json{{"address", "\xef\xbf\xbd"}, {"isvalid", false}}.dump(2) + "\n",
       ""},
      {"a string and a number", {"getaddresstransactions", address, "5"}, "", 0, "[]\n", ""},
      {"parameters from standard input, after the others",
       {"-stdin", "getaddressbalance"},
       address + "\n",
       0,
       Json{{"address", address}, {"balance", 0.0}, {"balance_atoms", 0}}.dump(2) + "\n",
       ""},
      // A JSON array or object goes over as one; the node then refuses it as not being a string.
      {"an array parameter",
       {"sendrawtransaction", "[\"00\"]"},
       "",
       1,
       "",
       "error code: -32602\nerror message:\nparameter must be a hex string\n"},
      {"an object parameter",
       {"sendrawtransaction", "{\"hex\": \"00\"}"},
       "",
       1,
       "",
       "error code: -32602\nerror message:\nparameter must be a hex string\n"},
      {"text that is not JSON stays a string",
       {"sendrawtransaction", "zz"},
       "",
       1,
       "",
       "error message:\ninvalid hex: "},
      {"an unknown method",
       {"nosuchmethod"},
       "",
       1,
       "",
       "error code: -32601\nerror message:\nmethod not found: nosuchmethod\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun run = RunCliBinary(Concat(node.Flags(), c.args), c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.err.empty()) {
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
  }

  // Wrong credentials, and usage errors, which never reach the node.
  CliRun denied = RunCliBinary({"-testnet", "-rpcport=" + std::to_string(node.rpcPort),
                                "-rpcuser=alice", "-rpcpassword=wrong", "getblockcount"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("authorization failed"));
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"-nosuchflag", "getblockcount"},
                                                                {"-rpcport=70000", "getblockcount"},
                                                                {"-rpcport"},
                                                                {"send", "-to", address},
                                                                {"keygen", "extra"}}) {
    CliRun run = RunCliBinary(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args) << run.err;
    EXPECT_THAT(run.err, HasSubstr("error: "));
  }
  CliRun help = RunCliBinary({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("-rpcconnect"));
}

TEST(CliTest, ANodeThatIsDownIsOneLineAndRpcwaitWaitsForIt) {
  const uint16_t port = static_cast<uint16_t>(FreePort());
  CliRun down = RunCliBinary({"-testnet", "-rpcport=" + std::to_string(port), "getblockcount"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, fmt::format("could not connect to the node at 127.0.0.1:{}: "
                                  "Connection refused\n",
                                  port));
  EXPECT_EQ(down.out, "");
  // The default port of each network, named in the message.
  CliRun wrongHost =
      RunCliBinary({"-testnet", "-rpcconnect=127.0.0.1", "-rpcport", "1", "getblockcount"});
  EXPECT_EQ(wrongHost.status, 1);
  EXPECT_THAT(wrongHost.err, HasSubstr("could not connect to the node at 127.0.0.1:1: "));

  // Started before the node, the waiting client answers once the node is up.
  CliNode node(port);
  CliProcess waiting(Concat(node.Flags(), {"-rpcwait", "getblockhash", "0"}));
  EXPECT_TRUE(waiting.Running());
  node.Start();
  CliRun run = waiting.Wait(60s);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, node.client->Call("getblockhash", {0})["result"].get<std::string>() + "\n");

  // A wait with a limit ends with the unreachable line once the limit passes.
  const uint16_t nobody = static_cast<uint16_t>(FreePort());
  CliRun gaveUp = RunCliBinary(
      {"-rpcport=" + std::to_string(nobody), "-rpcwait", "-rpcwaittimeout=1", "getblockcount"});
  EXPECT_EQ(gaveUp.status, 1);
  EXPECT_THAT(gaveUp.err, HasSubstr("could not connect to the node at 127.0.0.1:"));
}

// One configuration file in the home directory's data directory sets everything: the node starts
// with no flags at all, and the client, also with none, finds the node's address and credentials
// in it. The command line still wins, and a bad line stops both with the file and line named.
TEST(CliTest, NodeAndClientTakeTheirSettingsFromOneFile) {
  const std::string home = MakeTempDir();
  const std::string data = MakeTempDir();
  const std::string conf = home + "/.dorvante/dorvante.conf";
  std::filesystem::create_directories(home + "/.dorvante");
  const uint16_t rpcPort = static_cast<uint16_t>(FreePort());
  const std::string settings = fmt::format(
      "# the node of this test\n"
      "network = testnet\n"
      "data-dir = {}\n"
      "rpc-pass = wrong\n"
      "[mainnet]\n"
      "rpc-addr = 127.0.0.1:1\n"
      "[testnet]\n"
      "rpc-addr = 127.0.0.1:{}\n"
      "p2p-addr = 127.0.0.1:{}\n"
      "metrics-addr =\n"
      "rpc-user = alice\n"
      "rpc-pass = s3cret\n",
      data, rpcPort, FreePort());
  std::ofstream(conf) << settings;
  ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
  const std::vector<std::string> env{"HOME=" + home};

  NodeProcess node({}, env, /*localOnlyFlags=*/false);
  ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
  EXPECT_THAT(node.Stdout(), HasSubstr("Network:      testnet"));
  EXPECT_THAT(node.Stderr(), HasSubstr("Settings read from " + conf));
  EXPECT_THAT(node.Stderr(), ::testing::Not(HasSubstr("every user of this machine")));
  EXPECT_TRUE(std::filesystem::exists(data + "/testnet/chaindata"));

  CliRun count = RunCliBinary({"getblockchaininfo"}, "", "", env);
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_THAT(count.out, HasSubstr("\"chain\": \"testnet\""));
  // Named with -conf, from a home without a file.
  CliRun named = RunCliBinary({"-conf=" + conf, "getblockchaininfo"}, "", "", {"HOME=" + data});
  EXPECT_EQ(named.status, 0) << named.err;
  // The command line wins: another password is refused, another network is another port.
  CliRun wrongPass = RunCliBinary({"-rpcpassword=nope", "getblockchaininfo"}, "", "", env);
  EXPECT_EQ(wrongPass.status, 1);
  EXPECT_THAT(wrongPass.err, HasSubstr("authorization failed"));
  CliRun mainnet = RunCliBinary({"-testnet=0", "getblockcount"}, "", "", env);
  EXPECT_EQ(mainnet.status, 1);
  EXPECT_THAT(mainnet.err, HasSubstr("could not connect to the node at 127.0.0.1:1: "));
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(60s), 0);

  // A line the node does not know stops both programs, naming the file and the line.
  std::ofstream(conf, std::ios::app) << "rpcuser = bob\n";
  std::string out, err;
  EXPECT_EQ(RunNode({"--conf", conf}, &out, &err), 2);
  EXPECT_EQ(err, conf + ":13: unknown setting \"rpcuser\"\n");
  std::ofstream(conf, std::ios::app) << "[regtest]\n";
  CliRun broken = RunCliBinary({"getblockcount"}, "", "", env);
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.err, "error: " + conf +
                            ":14: unknown section [regtest] (use [mainnet] or "
                            "[testnet])\n");
  std::filesystem::remove_all(home);
  std::filesystem::remove_all(data);
}

// A node to pay through: how to reach it, how to call it and how to add a block to it.
// Whatever listens on the address may not be a node: an answer nested past any JSON-RPC answer's
// depth is refused before the parser sees it, and the client ends normally.
TEST(CliTest, DeeplyNestedAnswerIsRefusedNotParsed) {
  const std::string deep = "{\"id\":1,\"result\":" + std::string(100000, '[') + "}";
  dvnt::testing::HttpEndpoint endpoint(200, "OK", deep);
  CliRun run = RunCliBinary({"-rpcport=" + std::to_string(endpoint.port()), "getblockcount"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("the node's answer is not a JSON-RPC response (HTTP 200)"));
}

struct PaymentSetup {
  std::vector<std::string> flags;
  TestChain* tc;  // builds the blocks (the node's own chain, or a mirror of it)
  std::function<Json(const std::string&, Json)> call;
  std::function<void(const Block&)> submit;
};

// A block on the tip holding txs, its coinbase paying payTo when given.
Block MineBlock(PaymentSetup& s, std::vector<primitives::TxRef> txs = {},
                const Bytes* payTo = nullptr) {
  Block block = s.tc->BuildBlock(std::move(txs), nullptr, [&](Block& b) {
    if (!payTo) return;
    primitives::Transaction cb = *b.Txs[0];
    cb.Outputs[0].ScriptPubKey = *payTo;
    b.Txs[0] = std::make_shared<const primitives::Transaction>(std::move(cb));
  });
  s.submit(block);
  return block;
}

// "label: value" lines of the client's output.
std::map<std::string, std::string> Fields(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (auto colon = line.find(": "); colon != std::string::npos) {
      fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  return fields;
}

int64_t BalanceOf(PaymentSetup& s, const std::string& address) {
  return s.call("getaddressbalance", {address})["balance_atoms"].get<int64_t>();
}

// keygen, coins mined to its key (two mature coinbases and one that is not), refusals, a dry run,
// a payment mined into a block, and both sides' balances to the atom.
void PayFromAKeygenKey(PaymentSetup& s, const chain::ChainParams& params) {
  TempDir dir("cli-pay");
  CliRun made = RunCliBinary(Concat(s.flags, {"keygen"}), "", dir.str());
  ASSERT_EQ(made.status, 0) << made.err;
  auto key = Fields(made.out);
  const std::string keyFile = (dir.path() / key["key file"]).string();
  const std::string from = key["p2pkh address"];
  ASSERT_TRUE(key["key file"].starts_with("dvnt-key-")) << made.out;
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const auto decoded = crypto::Base58CheckDecode(from).value();
  EXPECT_EQ(decoded.Version, params.AddressVersion);
  // Only what send can spend is advertised: the node lists P2PKH outputs of an address alone.
  EXPECT_EQ(key.count("p2wpkh script"), 0u);
  std::ifstream keyText(keyFile);
  std::string privHex;
  keyText >> privHex;
  EXPECT_EQ(privHex.size(), 64u);
  EXPECT_THAT(made.out, ::testing::Not(HasSubstr(privHex)));  // the key is never printed
  // The key file is never replaced.
  CliRun again = RunCliBinary(Concat(s.flags, {"keygen", "-file", keyFile}));
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("File exists"));

  Hash20 fromHash;
  std::copy(decoded.Payload.begin(), decoded.Payload.end(), fromHash.begin());
  const Bytes fromScript = primitives::P2PKHScript(fromHash);
  const Hash20 toHash{0x70, 0x61, 0x79};
  const std::string to = crypto::Base58CheckEncode(params.AddressVersion, toHash);
  MineBlock(s, {}, &fromScript);
  MineBlock(s, {}, &fromScript);
  for (int i = 0; i < 100; ++i) MineBlock(s);
  MineBlock(s, {}, &fromScript);  // not mature before 99 more blocks
  const int64_t reward = s.call("getaddressbalance", {from})["balance_atoms"].get<int64_t>() / 3;
  ASSERT_GT(reward, 0);
  const int64_t before = BalanceOf(s, from);

  const auto send = [&](std::vector<std::string> args) {
    return RunCliBinary(Concat(Concat(s.flags, {"send", "-keyfile", keyFile}), args));
  };
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string other =
      crypto::Base58CheckEncode(params.AddressVersion == 111 ? 50 : 111, toHash);
  const Refusal refusals[] = {
      {"only the mature coinbases count",
       {"-to", to, "-amount", FormatCoins(2 * reward)},
       "error: insufficient funds: "},
      {"an address of the other network", {"-to", other, "-amount", "1"}, "is not a"},
      {"a malformed address", {"-to", to + "x", "-amount", "1"}, "invalid address"},
      {"a fee rate below the relay fee",
       {"-to", to, "-amount", "1", "-feerate", "0"},
       "below the node's relay fee of 1 atoms/vB"},
      {"an amount with nine decimals", {"-to", to, "-amount", "1.000000001"}, "more than 8"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    CliRun run = send(r.args);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_THAT(run.err, HasSubstr(r.err));
    EXPECT_EQ(run.out, "");
  }
  // A key file others may read is refused before anything is signed.
  ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
  CliRun exposed = send({"-to", to, "-amount", "1"});
  EXPECT_EQ(exposed.status, 1);
  EXPECT_THAT(exposed.err, HasSubstr("is accessible by others (mode 644)"));
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);

  // More than one coinbase holds: two inputs, change back to the key.
  const int64_t amount = reward + reward / 3 + 12'345;
  const std::vector<std::string> payArgs{"-to",      to, "-amount", FormatCoins(amount),
                                         "-feerate", "3"};
  CliRun dry = send(Concat(payArgs, {"-dryrun"}));
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(s.call("getrawmempool", Json::array()), Json::array());
  CliRun paid = send(payArgs);
  ASSERT_EQ(paid.status, 0) << paid.err;
  EXPECT_EQ(paid.out, dry.out.substr(0, paid.out.size()));  // the same signed transaction
  auto result = Fields(paid.out);
  const int64_t fee = std::stoll(result["fee"]);
  EXPECT_EQ(result["fee"], std::to_string(fee) + " atoms");
  EXPECT_EQ(s.call("getrawmempool", Json::array()), Json::array({result["txid"]}));
  // The pooled payment's outputs are not offered to a second one before it is mined.
  CliRun twice = send(payArgs);
  EXPECT_EQ(twice.status, 1);
  EXPECT_THAT(twice.err, HasSubstr("insufficient funds: 0.00000000 DVNT spendable"));

  // The payment is mined from the node's own template.
  Json tmpl = s.call("getblocktemplate", Json::array());
  std::vector<primitives::TxRef> txs;
  for (const Json& t : tmpl["transactions"]) {
    txs.push_back(std::make_shared<const primitives::Transaction>(
        primitives::DeserializeTx(Hex(t["data"].get<std::string>())).value().Tx));
  }
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(ToHex(txs[0]->TxID()), result["txid"]);
  const std::string admin = params.AdminScript().empty() ? "" : params.AdminAddress;
  const int64_t adminBefore = admin.empty() ? 0 : BalanceOf(s, admin);
  EXPECT_GE(fee, 3 * static_cast<int64_t>((txs[0]->Weight() + 3) / 4));
  MineBlock(s, txs);

  EXPECT_EQ(BalanceOf(s, to), amount);
  const int64_t adminFee = params.AdminScript().empty() ? 0 : params.AdminFeeAtoms;
  EXPECT_EQ(BalanceOf(s, from), before - amount - fee - adminFee);
  if (!admin.empty()) {
    // The block's coinbase pays the administration fee too.
    EXPECT_EQ(BalanceOf(s, admin), adminBefore + 2 * adminFee);
    return;
  }

  // A second payment spends the change; a block then confirms another spend of that change (the
  // key's owner paid twice from two wallets, say). The payment can never confirm now, and leaves
  // the pool with the block.
  const primitives::TxOutput change = txs[0]->Outputs.back();
  ASSERT_EQ(change.ScriptPubKey, fromScript);
  CliRun second = send({"-to", to, "-amount", FormatCoins(change.Value / 2)});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(s.call("getrawmempool", Json::array()), Json::array({Fields(second.out)["txid"]}));
  crypto::PrivateKey priv;
  const Bytes privBytes = Hex(privHex);
  std::copy(privBytes.begin(), privBytes.end(), priv.begin());
  const crypto::KeyPair pair{priv, crypto::PubKeyFromPrivKey(priv).value()};
  const primitives::OutPoint changeAt{txs[0]->TxID(),
                                      static_cast<uint32_t>(txs[0]->Outputs.size() - 1)};
  MineBlock(s, {std::make_shared<const primitives::Transaction>(
                   SignedSpend(pair, changeAt, change.Value, 1000, params.Net))});
  EXPECT_EQ(s.call("getrawmempool", Json::array()), Json::array());
}

TEST(CliTest, PaysFromAKeygenKeyOnTestnet) {
  CliNode node;
  node.Start();
  TestChain mirror(chain::TestnetParams());
  PaymentSetup s{node.Flags(), &mirror,
                 [&](const std::string& method, Json params) {
                   Json reply = node.client->Call(method, std::move(params));
                   EXPECT_TRUE(reply["error"].is_null()) << method << ": " << reply.dump();
                   return reply["result"];
                 },
                 [&](const Block& block) {
                   auto st = mirror.chain().ProcessBlock(block);
                   ASSERT_TRUE(st.has_value()) << st.error().message();
                   Json reply = node.client->Call("submitblock", {ToHex(block.Serialize())});
                   ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
                 }};
  PayFromAKeygenKey(s, chain::TestnetParams());
}

// The node binary runs mainnet only at mainnet's difficulty; the same RPC server, in this process,
// serves a chain with mainnet's parameters (its administration fee) on an easy target.
TEST(CliTest, PaysTheAdministrationFeeOnANetworkThatHasOne) {
  chain::ChainParams mainnetLike = chain::MainnetParams();
  mainnetLike.GenesisBits = mainnetLike.PowLimitBits = 0x207fffff;
  RpcHarness h({.params = mainnetLike});
  ASSERT_FALSE(mainnetLike.AdminScript().empty());
  PaymentSetup s{
      {"-rpcport=" + std::to_string(h.port())},
      &h.tc(),
      [&](const std::string& method, Json params) { return h.Result(method, std::move(params)); },
      [&](const Block& block) {
        auto st = h.chain().ProcessBlock(block);
        ASSERT_TRUE(st.has_value()) << st.error().message();
        // Mined transactions leave the pool as the node's block handling does.
        h.pool().RemoveBlock(block);
      }};
  PayFromAKeygenKey(s, mainnetLike);
}

}  // namespace
}  // namespace dvnt::testing
