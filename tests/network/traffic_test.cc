// The per-command traffic table: known commands count on their own row, anything a peer invents
// shares the one "other" row, so no peer can make the table (or the metrics built on it) grow.
#include "network/transport/traffic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "network/transport/message.h"

namespace dvnt::network {
namespace {

TEST(TrafficTest, KnownCommandsHaveARowAndEverythingElseSharesOne) {
  const auto names = Traffic::CommandNames();
  ASSERT_EQ(names.size(), Traffic::kCommands);
  EXPECT_EQ(names.back(), "other");
  for (std::string_view known : {kCmdVersion, kCmdVerAck, kCmdPing, kCmdPong, kCmdInv, kCmdGetData,
                                 kCmdBlock, kCmdTx, kCmdGetBlocks, kCmdGetHeaders, kCmdHeaders}) {
    const size_t at = Traffic::CommandIndex(known);
    ASSERT_LT(at, names.size() - 1) << known;
    EXPECT_EQ(names[at], known);
  }
  for (std::string_view unknown :
       {std::string_view(""), std::string_view("other"), std::string_view("Block"),
        std::string_view("block\0", 6), std::string_view("mempool"), std::string_view("blocks")}) {
    EXPECT_EQ(Traffic::CommandIndex(unknown), names.size() - 1) << unknown;
  }
}

TEST(TrafficTest, CountsByDirectionAndCommandFromManyThreads) {
  Traffic traffic;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        traffic.Count(Direction::kIn, kCmdBlock, 100);
        traffic.Count(Direction::kOut, "made-up", 7);
      }
    });
  }
  for (auto& t : threads) t.join();
  const size_t block = Traffic::CommandIndex(kCmdBlock);
  const size_t other = Traffic::kCommands - 1;
  EXPECT_EQ(traffic.Get(Direction::kIn, block).messages, 4000u);
  EXPECT_EQ(traffic.Get(Direction::kIn, block).bytes, 400000u);
  EXPECT_EQ(traffic.Get(Direction::kOut, block).messages, 0u);
  EXPECT_EQ(traffic.Get(Direction::kOut, other).messages, 4000u);
  EXPECT_EQ(traffic.Get(Direction::kOut, other).bytes, 28000u);
  EXPECT_EQ(traffic.Get(Direction::kIn, Traffic::kCommands).messages, 0u);  // out of range
}

}  // namespace
}  // namespace dvnt::network
