/*
 * Checks how configuration text becomes settings, first through ParseConfigFile on strings held in
 * memory, then through LoadConfig on real files combined with command-line arguments. The parser
 * tests fix each setting's name, value, line number and section, and the exact error texts. The
 * LoadConfig tests share a fixture that gives each test its own directory and points HOME at it,
 * so the default file location is under the test's control. They cover precedence between sources,
 * errors that carry a file and line, and the warning about a readable password.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/flags.h"

namespace dvnt::config {
namespace {

namespace fs = std::filesystem;

TEST(ConfigFileTest, ReadsSettingsSectionsAndComments) {
  auto file = ParseConfigFile("node.conf",
                              "# a comment\n"
                              "  rpc-user = alice  \n"
                              "\n"
                              "rpc-pass=p#ss = word\r\n"
                              "network = testnet\n"
                              "[testnet]\n"
                              "   # indented comment\n"
                              "rpc-addr = 127.0.0.1:7000\n"
                              "rpc-user =\n"
                              "[ mainnet ]\n"
                              "rpc-addr = 127.0.0.1:8000");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const std::vector<std::tuple<std::string, std::string, int, std::string>> want = {
      {"rpc-user", "alice", 2, ""},   {"rpc-pass", "p#ss = word", 4, ""},
      {"network", "testnet", 5, ""},  {"rpc-addr", "127.0.0.1:7000", 8, "testnet"},
      {"rpc-user", "", 9, "testnet"}, {"rpc-addr", "127.0.0.1:8000", 11, "mainnet"},
  };
  // A wrong count ends the test here, before the loop indexes settings by the positions of want.
  ASSERT_EQ(file->settings.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const FileSetting& s = file->settings[i];
    EXPECT_EQ(std::tie(s.name, s.value, s.line, s.section), want[i]) << i;
  }
  // A network's section wins over the top level; the other network's is not seen.
  EXPECT_EQ(file->Get("rpc-user", "testnet"), "");
  // The mainnet section sets no rpc-user, so the lookup falls back to the top level.
  EXPECT_EQ(file->Get("rpc-user", "mainnet"), "alice");
  EXPECT_EQ(file->Get("rpc-addr", "mainnet"), "127.0.0.1:8000");
  EXPECT_EQ(file->Get("rpc-pass", "testnet"), "p#ss = word");
  // A name set nowhere gives nullopt, which callers can tell apart from a setting that is present
  // with nothing after its =.
  EXPECT_EQ(file->Get("p2p-addr", "testnet"), std::nullopt);
  EXPECT_EQ(file->Network(), "testnet");
}

TEST(ConfigFileTest, LinesThatDoNotParseAreNamedWithTheirNumber) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"mine\n", "f.conf:1: expected name = value, got \"mine\""},
      {"# ok\n\n= 5\n", "f.conf:3: a setting without a name"},
      {"a b = 1\n", "f.conf:1: bad setting name \"a b\""},
      {"[testnet\n", "f.conf:1: expected [section], got \"[testnet\""},
      {"x = 1\n[regtest]\n", "f.conf:2: unknown section [regtest] (use [mainnet] or [testnet])"},
      {"[testnet]\nnetwork = mainnet\n", "f.conf:2: network cannot be set inside [testnet]"},
  };
  for (const auto& c : cases) {
    auto file = ParseConfigFile("f.conf", c.text);
    ASSERT_FALSE(file.has_value()) << c.text;
    EXPECT_EQ(file.error().message(), c.want);
    EXPECT_TRUE(Is(file.error(), ErrBadConfigFile));
  }
}

// LoadConfig over a file in a data directory of its own, with a known home directory.
class LoadConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("dvnt-conf-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const char* home = std::getenv("HOME");
    // The value is copied because setenv below may invalidate the pointer getenv returned. An
    // empty optional records that HOME was unset, so TearDown can unset it again.
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(dir_);
  }
  // Writes text to name under the test's directory with the given mode; returns its path.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // anything loads it. The mode is then set explicitly, since creation is subject to the umask
    // and rewriting an existing file keeps its old mode.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path.string();
  }
  // The arguments start at the first flag, with no program name in front.
  Result<Config> Load(std::vector<std::string> args) { return LoadConfig(args); }
  fs::path dir_;
  std::optional<std::string> saved_home_;
};

TEST_F(LoadConfigFileTest, CommandLineWinsOverSectionOverTopLevel) {
  const std::string data = (dir_ / "data").string();
  Write("data/dorvante.conf",
        "rpc-user = file-user\n"
        "rpc-pass = file-pass\n"
        "max-peers = 0x20\n"
        "mine = true\n"
        "sync-wait-timeout = 90s\n"
        "seeds = a:1, b:2\n"
        "[testnet]\n"
        "rpc-user = testnet-user\n"
        "p2p-addr = 127.0.0.1:5000\n");
  // With no network named, the first case runs as mainnet: it ignores the [testnet] lines and
  // keeps the default p2p address. The second takes rpc-user from [testnet] but rpc-pass from the
  // top level. Peers are 32 because 0x20 is read as hexadecimal, until --max-peers gives 3.
  const struct {
    std::vector<std::string> args;
    std::string network, user, pass, p2p;
    int64_t peers;
  } cases[] = {
      {{"--data-dir", data}, "mainnet", "file-user", "file-pass", "0.0.0.0:9333", 32},
      {{"--data-dir", data, "--network", "testnet"},
       "testnet",
       "testnet-user",
       "file-pass",
       "127.0.0.1:5000",
       32},
      {{"--data-dir", data, "--network=testnet", "--rpc-user", "cli", "--max-peers", "3"},
       "testnet",
       "cli",
       "file-pass",
       "127.0.0.1:5000",
       3},
      // --conf names the same file from anywhere; the data directory is then the default one.
      {{"--conf", data + "/dorvante.conf", "--rpc-pass="},
       "mainnet",
       "file-user",
       "",
       "0.0.0.0:9333",
       32},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.args);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Network, c.network);
    EXPECT_EQ(cfg->RPCUser, c.user);
    EXPECT_EQ(cfg->RPCPass, c.pass);
    EXPECT_EQ(cfg->P2PAddr, c.p2p);
    EXPECT_EQ(cfg->MaxPeers, c.peers);
    // These come from the top level and no case overrides them, so they hold for both networks.
    // The space after the comma in seeds is dropped.
    EXPECT_TRUE(cfg->Mine);
    EXPECT_EQ(cfg->SyncWaitTimeout, std::chrono::seconds(90));
    EXPECT_EQ(cfg->SeedPeers, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(cfg->ConfFile, data + "/dorvante.conf");
    EXPECT_TRUE(cfg->Warnings.empty());
  }
}

TEST_F(LoadConfigFileTest, TheFilesNetworkChoosesItsSectionAndTheDefaultPorts) {
  // HOME is the test's directory, so this is the file LoadConfig finds when given no arguments.
  Write(".dorvante/dorvante.conf",
        "network = testnet\n"
        "data-dir = " +
            (dir_ / "chain").string() +
            "\n"
            "[mainnet]\nrpc-user = never\n[testnet]\nrpc-user = t\n");
  auto cfg = Load({});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Network, "testnet");
  EXPECT_EQ(cfg->RPCUser, "t");
  EXPECT_EQ(cfg->RPCAddr, "127.0.0.1:19332");
  // The network's name is appended to the configured data directory.
  EXPECT_EQ(cfg->DataDir, (dir_ / "chain" / "testnet").string());
  // The command line's network wins, and with it that network's section.
  cfg = Load({"--network", "mainnet"});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->RPCUser, "never");
  EXPECT_EQ(cfg->RPCAddr, "127.0.0.1:9332");
}

TEST_F(LoadConfigFileTest, EveryProblemStopsTheStartNamingTheFileAndLine) {
  // This call serves to obtain the path; the loop rewrites the file before each load, with the
  // line under test always third.
  const std::string conf = Write("node.conf",
                                 "# settings\n"
                                 "rpc-user = a\n"
                                 "@@LINE@@\n");
  const struct {
    std::string line, want;
  } cases[] = {
      {"rpcuser = b", ":3: unknown setting \"rpcuser\""},
      {"max-peers = many", ":3: invalid value \"many\" for max-peers: parse error"},
      {"mine = yes", ":3: invalid boolean value \"yes\" for mine: parse error"},
      {"sync-wait-timeout = 5", ":3: invalid value \"5\" for sync-wait-timeout: "},
      {"conf = /etc/other.conf", ":3: conf cannot be set in a configuration file"},
      {"just words", ":3: expected name = value, got \"just words\""},
  };
  for (const auto& c : cases) {
    Write("node.conf", "# settings\nrpc-user = a\n" + c.line + "\n");
    auto cfg = Load({"--conf", conf});
    ASSERT_FALSE(cfg.has_value()) << c.line;
    // rfind with position 0 tests for a prefix, so a case may leave the end of the message open,
    // as the sync-wait-timeout one does.
    EXPECT_EQ(cfg.error().message().rfind(conf + c.want, 0), 0u) << cfg.error().message();
    EXPECT_TRUE(Is(cfg.error(), ErrBadConfigFile));
  }
  // A file named by --conf must exist; the default one need not.
  auto missing = Load({"--conf", (dir_ / "nope.conf").string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "cannot read configuration file " +
                                           (dir_ / "nope.conf").string() +
                                           ": No such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrBadConfigFile));
  // The first path does not exist and the second is a regular file, so neither can contain a
  // configuration file; both must load without error.
  for (const std::string& data : {(dir_ / "empty").string(), Write("plain", "x")}) {
    auto none = Load({"--data-dir", data});
    ASSERT_TRUE(none.has_value()) << data << ": " << none.error().message();
    EXPECT_EQ(none->ConfFile, "");
  }
  // Command-line problems are still the command line's.
  auto bad = Load({"--conf", conf, "--nope"});
  // The file still holds "just words" from the last loop case, so this also shows that the unknown
  // flag is reported ahead of the file's own error.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrBadCommandLine));
}

TEST_F(LoadConfigFileTest, APasswordEveryUserCanReadIsWarnedOf) {
  // The read bit for others decides: 0644 and 0604 warn, while 0640, readable by the group, does
  // not. A password inside the active network's section counts too, and a file without one is not
  // warned of whatever its mode.
  const struct {
    std::string text;
    mode_t mode;
    bool warned;
  } cases[] = {
      {"rpc-pass = s3cret\n", 0644, true},  {"[mainnet]\nrpc-pass = s3cret\n", 0604, true},
      {"rpc-pass = s3cret\n", 0640, false}, {"rpc-pass = s3cret\n", 0600, false},
      {"rpc-user = a\n", 0644, false},
  };
  for (const auto& c : cases) {
    const std::string conf = Write("pass.conf", c.text, c.mode);
    auto cfg = Load({"--conf", conf});
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    ASSERT_EQ(cfg->Warnings.size(), c.warned ? 1u : 0u) << c.text << c.mode;
    if (c.warned) {
      EXPECT_EQ(cfg->Warnings[0], "Configuration file " + conf +
                                      " holds rpc-pass and every user of this machine can read "
                                      "it (chmod o-r " +
                                      conf + ")");
      // The warning names the setting but must not repeat its value.
      EXPECT_EQ(cfg->Warnings[0].find("s3cret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace dvnt::config
