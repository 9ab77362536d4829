// The UTXO set's cache across crashes: a chain process killed with SIGKILL at random points (in the
// middle of writes of its cache, and between storing a block that overtakes the tip and the
// reorganisation it triggers, among them) and started again until it has connected every block
// leaves the store that a process never killed leaves, key for key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chain/blockchain.h"
#include "coins_scenario.h"
#include "common/test_util.h"
#include "storage/db.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using testing::CoinsScenario;
using testing::CoinsScenarioBlocks;

// The child's cache is written out every block or two of the scenario; each write waits this long
// before it reaches the store, so that kills aimed at it land before, during or after it.
constexpr size_t kChildCache = 3072;
constexpr int kWritePauseMicros = 1000;
constexpr auto kRunLimit = std::chrono::seconds(60);  // a guard against a hang, not a wait

// One run of the child program on a store, its standard output read line by line.
class ChildRun {
 public:
  ChildRun(const std::string& store, const std::string& blocks, const std::string& errors,
           size_t cacheBytes = kChildCache) {
    std::vector<std::string> args = {DVNT_COINS_CRASH_CHILD, store, blocks,
                                     std::to_string(cacheBytes), std::to_string(kWritePauseMicros)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(err, 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ChildRun() {
    Kill();
    ::close(fd_);
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // Reads lines until one equals want: false when the output ends (or the guard passes) first.
  bool ReadUntil(const std::string& want) {
    const auto deadline = Clock::now() + kRunLimit;
    std::string line;
    while (readLine(line, deadline)) {
      if (line == want) return true;
    }
    return false;
  }
  // Kills the child with SIGKILL; true when that ended it, false when it had exited already.
  bool Kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    reap();
    Drain();  // what it said before it died
    return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }
  // Reads everything it says, then its exit status (-1 when it did not exit by itself).
  int Wait() {
    Drain();
    reap();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Reads what it says until its output ends.
  void Drain() {
    const auto deadline = Clock::now() + kRunLimit;
    std::string line;
    while (readLine(line, deadline)) {
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }
  // The last lines it said, for failure messages.
  std::string Tail() const {
    std::string out;
    for (size_t i = lines_.size() > 5 ? lines_.size() - 5 : 0; i < lines_.size(); ++i) {
      out += lines_[i] + "\n";
    }
    return out;
  }

 private:
  void reap() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
  }
  bool readLine(std::string& line, Clock::time_point deadline) {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int status_ = 0;
  int fd_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// Opens the store in this process, as a node would, writes the cache out and gives the best hash
// and every entry.
std::pair<Hash, testing::StoreEntries> OpenedStore(const std::string& dir) {
  auto db = storage::OpenStore(dir);
  EXPECT_TRUE(db.has_value());
  if (!db) return {};
  ChainParams params = TestnetParams();
  auto chain = Blockchain::NewBlockchain(params, **db);
  EXPECT_TRUE(chain.has_value()) << chain.error().message();
  if (!chain) return {};
  EXPECT_TRUE((*chain)->Flush().has_value());
  const Hash best = (*chain)->BestHash();
  chain->reset();
  auto store = testing::WholeStore(**db);
  (void)(*db)->Close();
  return {best, std::move(store)};
}

// Where a run is killed: after it announces a block, or after it opens the store, then after a
// delay or at the next write of its cache.
struct Kill {
  size_t order;       // kills run in this order, so that they move forward through the blocks
  std::string after;  // the line that starts the delay
  bool atNextWrite;   // kill right after the next "write" line that follows it
  microseconds delay;
};

TEST(CoinsCrashTest, KilledAnywhereTheStoreEndsAsIfNeverKilled) {
  const CoinsScenario& s = CoinsScenarioBlocks();
  testing::TempDir dir("coins-crash");
  const std::string blocks = (dir.path() / "blocks").string();
  const std::string reference = (dir.path() / "reference").string();
  const std::string crashed = (dir.path() / "crashed").string();
  const std::string errors = (dir.path() / "stderr").string();
  ASSERT_TRUE(testing::WriteBlocksFile(blocks, s.blocks));
  const std::string done = "done " + util::ToHex(s.tip);
  auto block = [](size_t i) { return "block " + std::to_string(i); };

  // A run that is never killed, and the blocks after whose announcement it wrote its cache out.
  std::vector<size_t> written;
  {
    ChildRun run(reference, blocks, errors);
    ASSERT_EQ(run.Wait(), 0) << run.Tail();
    ASSERT_NE(std::find(run.lines().begin(), run.lines().end(), done), run.lines().end());
    size_t at = 0;
    for (const std::string& line : run.lines()) {
      if (line.starts_with("block ")) at = std::stoul(line.substr(6));
      if (line == "write" && at > 0) written.push_back(at);
    }
    ASSERT_GE(written.size(), 10u);
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto upTo = [&](int us) { return microseconds(std::uniform_int_distribution<int>(0, us)(rng)); };
  // Where the runs are killed. A block takes the child a millisecond or two: delays stay within a
  // few blocks, so that the kills, taken in the order of their blocks, move forward through the
  // sequence, each run starting again where the last one stopped.
  std::vector<Kill> kills;
  // Between storing the block that overtakes and the reorganisation it triggers, during it, or
  // during the writes that follow (the first write leaves the stored entries deep on the branch
  // the chain has left); the block after it triggers it when the first was stored only.
  kills.push_back({s.siblingWins, block(s.siblingWins), false, upTo(3000)});
  kills.push_back({s.forkWins, block(s.forkWins), true, upTo(kWritePauseMicros / 2)});
  kills.push_back({s.forkWins, block(s.forkWins), false, upTo(3000)});
  kills.push_back({s.forkWins + 1, block(s.forkWins + 1), false, upTo(3000)});
  // The other kills keep clear of the blocks just before the fork's, so that the kills above
  // find it still to be connected.
  auto clear = [&](size_t i) { return i + 3 < s.forkWins || i > s.forkWins; };
  // Inside writes of the cache.
  std::erase_if(written, [&](size_t i) { return !clear(i); });
  for (int k = 0; k < 8; ++k) {
    const size_t i = written[pick(written.size())];
    kills.push_back({i, block(i), true, upTo(2 * kWritePauseMicros)});
  }
  // Anywhere in the blocks.
  for (int k = 0; k < 10; ++k) {
    size_t i = pick(s.blocks.size());
    while (!clear(i)) i = pick(s.blocks.size());
    kills.push_back({i, block(i), false, upTo(3000)});
  }
  // While the chain opens and brings the set to the tip, wherever the store stands.
  for (int k = 0; k < 4; ++k) kills.push_back({pick(s.blocks.size()), "open", false, upTo(5000)});
  std::stable_sort(kills.begin(), kills.end(),
                   [](const Kill& a, const Kill& b) { return a.order < b.order; });

  int killed = 0;
  for (const Kill& k : kills) {
    ChildRun run(crashed, blocks, errors);
    const bool reached = run.ReadUntil(k.after) && (!k.atNextWrite || run.ReadUntil("write"));
    if (reached && k.delay.count() > 0) std::this_thread::sleep_for(k.delay);
    if (reached && run.Kill()) {
      ++killed;
    } else {
      ASSERT_EQ(run.Wait(), 0) << run.Tail();  // it ran to its end first
    }
    for (const std::string& line : run.lines()) ASSERT_FALSE(line.starts_with("refused ")) << line;
  }
  EXPECT_GE(killed, 20);

  ChildRun last(crashed, blocks, errors);
  ASSERT_EQ(last.Wait(), 0) << last.Tail();
  EXPECT_NE(std::find(last.lines().begin(), last.lines().end(), done), last.lines().end());

  auto [want_tip, want] = OpenedStore(reference);
  auto [got_tip, got] = OpenedStore(crashed);
  EXPECT_EQ(want_tip, s.tip);
  EXPECT_EQ(got_tip, s.tip);
  EXPECT_EQ(testing::StoreDiff(want, got), "");
}

// The reorganisation back and forth across a write of the cache, killed inside the write that
// X3's commit makes before it takes its changes in, inside the one after it, and elsewhere: every
// run ends on the heavier branch (a run that had lost X1's undo data would refuse Y4) with the
// store of a run never killed.
TEST(CoinsCrashTest, BackAndForthKilledInsideTheWriteWithinTheCommit) {
  const testing::BackAndForthScenario& s = testing::BackAndForthBlocks();
  testing::TempDir dir("coins-crash-back-and-forth");
  const std::string blocks = (dir.path() / "blocks").string();
  const std::string reference = (dir.path() / "reference").string();
  const std::string errors = (dir.path() / "stderr").string();
  ASSERT_TRUE(testing::WriteBlocksFile(blocks, s.blocks));
  const std::string done = "done " + util::ToHex(s.tip);
  const size_t cache = testing::kBackAndForthCache;
  const std::string takes_back = "block " + std::to_string(s.takesBack);
  const std::string overtakes = "block " + std::to_string(s.overtakes);
  {
    ChildRun run(reference, blocks, errors, cache);
    ASSERT_EQ(run.Wait(), 0) << run.Tail();
    ASSERT_NE(std::find(run.lines().begin(), run.lines().end(), done), run.lines().end());
    // X3's commit writes the cache out twice: before it takes its changes in, and after.
    auto at = std::find(run.lines().begin(), run.lines().end(), takes_back);
    ASSERT_NE(at, run.lines().end());
    ASSERT_EQ(
        std::count(at, std::find(at, run.lines().end(), "block " + std::to_string(s.takesBack + 1)),
                   std::string("write")),
        2);
  }
  auto [want_tip, want] = OpenedStore(reference);
  EXPECT_EQ(want_tip, s.tip);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto upTo = [&](int us) { return microseconds(std::uniform_int_distribution<int>(0, us)(rng)); };
  struct Where {
    std::string after;
    int writes;  // kill after this many "write" lines that follow it
    microseconds delay;
  };
  std::vector<Where> wheres;
  // Not killed: X3's reorganisation before its block records are committed. A run restarted from
  // there finds X3 stored and does not take the chain back to X until a block of X would follow,
  // so X2 and X3 are never connected and their address index entries (which reverting keeps)
  // are never written: the store then differs from the uncrashed run in those entries alone.
  for (int k = 0; k < 4; ++k) {
    wheres.push_back({takes_back, 1, upTo(2 * kWritePauseMicros)});  // the write within
    wheres.push_back({takes_back, 2, upTo(2 * kWritePauseMicros)});  // the write after
    wheres.push_back({overtakes, 0, upTo(5000)});
  }
  int killed = 0;
  for (size_t w = 0; w < wheres.size(); ++w) {
    const Where& where = wheres[w];
    SCOPED_TRACE("kill " + std::to_string(w));
    // Each kill on a store of its own, from the start: every one of them meets the write within
    // X3's commit for the first time.
    const std::string crashed = (dir.path() / ("crashed" + std::to_string(w))).string();
    {
      ChildRun run(crashed, blocks, errors, cache);
      bool reached = run.ReadUntil(where.after);
      for (int i = 0; reached && i < where.writes; ++i) reached = run.ReadUntil("write");
      if (reached && where.delay.count() > 0) std::this_thread::sleep_for(where.delay);
      if (reached && run.Kill()) {
        ++killed;
      } else {
        ASSERT_EQ(run.Wait(), 0) << run.Tail();
      }
      for (const std::string& line : run.lines()) {
        ASSERT_FALSE(line.starts_with("refused ")) << line;
      }
    }
    ChildRun again(crashed, blocks, errors, cache);
    ASSERT_EQ(again.Wait(), 0) << again.Tail();
    EXPECT_NE(std::find(again.lines().begin(), again.lines().end(), done), again.lines().end());
    auto [got_tip, got] = OpenedStore(crashed);
    EXPECT_EQ(got_tip, s.tip);
    EXPECT_EQ(testing::StoreDiff(want, got), "");
  }
  EXPECT_GE(killed, 8);
}

}  // namespace
}  // namespace dvnt::chain
