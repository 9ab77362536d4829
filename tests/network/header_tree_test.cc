// The header tree's rules against a real stored chain: what a header must satisfy to be kept,
// that a failing batch leaves nothing behind, which branch is best, and how stored, invalid and
// weaker branches leave it.
#include "network/sync/header_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain/chain_work.h"
#include "chain/test_chain.h"
#include "consensus/expected_bits.h"
#include "consensus/median_time.h"
#include "util/clock.h"
#include "util/hex.h"

namespace dvnt::network {
namespace {

using dvnt::testing::TestChain;
using primitives::BlockHeader;

// Headers built in memory on a parent, with the bits the rules expect on their own branch (the
// chain below the branch's first header is the stored one).
class Branch {
 public:
  Branch(TestChain& tc, const BlockHeader& base) : tc_(tc), headers_{base} {}

  // The next header, spacing seconds after the last; change may alter it before it is mined,
  // spoil after (when no nonce could meet the change).
  BlockHeader Next(int64_t spacing, const std::function<void(BlockHeader&)>& change = nullptr,
                   const std::function<void(BlockHeader&)>& spoil = nullptr) {
    const BlockHeader& parent = headers_.back();
    BlockHeader h;
    h.Version = 1;
    h.PreviousHash = parent.Hash();
    h.Height = parent.Height + 1;
    h.Timestamp = parent.Timestamp + spacing;
    h.MerkleRoot[0] = static_cast<uint8_t>(salt_++);
    h.Bits = consensus::ExpectedBits(h.Height, &parent, h.Timestamp,
                                     chain::RetargetRulesOf(tc_.params()),
                                     [&](int count) { return Window(count); })
                 .value();
    if (change) change(h);
    TestChain::Mine(h);
    if (spoil) spoil(h);
    return h;
  }
  // Appends n headers spacing seconds apart and returns them.
  std::vector<BlockHeader> Grow(int n, int64_t spacing) {
    std::vector<BlockHeader> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(Next(spacing));
      headers_.push_back(out.back());
    }
    return out;
  }
  void Push(const BlockHeader& h) { headers_.push_back(h); }
  const BlockHeader& Tip() const { return headers_.back(); }

  // Up to count headers ending with the tip, through the stored chain below the base.
  Result<std::vector<BlockHeader>> Window(int count) {
    std::vector<BlockHeader> out(headers_.end() - std::min<long>(count, headers_.size()),
                                 headers_.end());
    while (static_cast<int>(out.size()) < count && out.front().Height > 0) {
      out.insert(out.begin(), tc_.chain().GetBlockHeader(out.front().PreviousHash).value());
    }
    return out;
  }

 private:
  TestChain& tc_;
  std::vector<BlockHeader> headers_;
  int salt_ = 1;
};

std::string ErrorText(const Result<HeaderTree::Added>& r) { return r ? "ok" : r.error().message(); }

// Each broken header, built on a valid branch of a few headers, is refused with its rule's
// message, and the whole batch it came in with is dropped.
TEST(HeaderTreeTest, RefusesHeadersThatBreakARule) {
  const int64_t now = util::UnixNow();
  struct Case {
    std::string name;
    std::function<void(BlockHeader&)> change;
    int64_t spacing = 241;  // more than two block times: the easiest target is expected
    std::string error;      // a part of the message
    std::function<void(BlockHeader&)> spoil = nullptr;
  };
  const std::vector<Case> cases = {
      {"bad pow", nullptr, 241, "does not meet its target",
       [](BlockHeader& h) { h.Bits = 0x03000001; }},
      {"wrong bits", [](BlockHeader& h) { h.Bits = 0x2000ffff; }, 241,
       "bits 2000ffff do not match expected 207fffff at height 13"},
      // The median of the last eleven timestamps: the sixth newest.
      {"median time", nullptr, -5 * 241, "not greater than median-time-past"},
      {"future", [now](BlockHeader& h) { h.Timestamp = now + 7201; }, 241,
       "is too far in the future"},
      {"height", [](BlockHeader& h) { h.Height += 1; }, 241,
       "invalid block height: expected 13, got 14"},
      {"unknown parent", [](BlockHeader& h) { h.PreviousHash[5] ^= 1; }, 241,
       "builds on an unknown block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestChain tc;
    tc.AddBlocks(2);
    HeaderTree tree(tc.chain(), 1000);
    Branch branch(tc, tc.chain().BestHeader());
    std::vector<BlockHeader> batch = branch.Grow(10, 241);
    // The median-time case needs the last header's timestamp to be old: the parent is far ahead.
    batch.push_back(branch.Next(c.spacing, c.change, c.spoil));
    auto added = tree.Add(batch, now);
    if (c.name == "unknown parent") {
      // Inside a batch it is a broken chain, but not one the sender can be blamed for: its view
      // of what is stored may differ from ours.
      EXPECT_EQ(ErrorText(added).find("headers do not connect") != std::string::npos, true)
          << ErrorText(added);
      EXPECT_TRUE(added.error().Is(ErrUnknownParent));
      EXPECT_TRUE(tree.Add(std::span(batch).last(1), now).error().Is(ErrUnknownParent));
    } else {
      EXPECT_NE(ErrorText(added).find(c.error), std::string::npos) << ErrorText(added);
    }
    if (c.name == "bad pow") {
      EXPECT_TRUE(added.error().Is(ErrHeaderPoW));
    }
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_EQ(tree.Best(), nullptr);
    // The same batch without its last header is fine.
    auto good = tree.Add(std::span(batch).first(10), now);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(good->added, 10u);
    EXPECT_EQ(tree.Best()->hash, batch[9].Hash());
    EXPECT_EQ(tree.Best()->header.Height, 12u);
  }
}

// Past height 60 the bits come from the retarget over the branch's own headers, which here live
// only in the tree: blocks closer together than the target spacing make the next target harder.
TEST(HeaderTreeTest, RetargetsOverTheBranchInMemory) {
  TestChain tc;
  tc.AddBlocks(1);
  HeaderTree tree(tc.chain(), 1000);
  Branch branch(tc, tc.chain().BestHeader());
  const std::vector<BlockHeader> first = branch.Grow(70, 60);
  ASSERT_TRUE(tree.Add(first, util::UnixNow()));
  ASSERT_NE(first.back().Bits, tc.params().PowLimitBits);  // the retarget did move

  BlockHeader easy = branch.Next(60, [&](BlockHeader& h) { h.Bits = tc.params().PowLimitBits; });
  auto refused = tree.Add(std::span(&easy, 1), util::UnixNow());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("do not match expected"), std::string::npos)
      << refused.error().message();
  BlockHeader right = branch.Next(60);
  EXPECT_TRUE(tree.Add(std::span(&right, 1), util::UnixNow()));
  EXPECT_EQ(tree.size(), 71u);
}

// The best header follows the most work; an invalid block takes its descendants out of the
// running; stored blocks leave the tree; weaker branches are dropped; the bound holds.
TEST(HeaderTreeTest, FollowsTheMostWorkAcrossBranches) {
  TestChain tc;
  const int64_t now = util::UnixNow();
  HeaderTree tree(tc.chain(), 1000);
  Branch a(tc, tc.chain().BestHeader());
  Branch b(tc, tc.chain().BestHeader());
  const auto on_a = a.Grow(3, 241);
  const auto on_b = b.Grow(4, 300);
  ASSERT_TRUE(tree.Add(on_a, now));
  EXPECT_EQ(tree.Best()->hash, on_a.back().Hash());
  auto added = tree.Add(on_b, now);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->last, on_b.back().Hash());
  EXPECT_EQ(tree.Best()->hash, on_b.back().Hash());
  EXPECT_EQ(tree.Best()->work, chain::getChainWork(tc.db(), tc.params().GenesisHash) +
                                   4 * chain::compactWork(tc.params().PowLimitBits));
  std::vector<Hash> branch;
  for (const auto* node : tree.BranchOf(tree.Best())) branch.push_back(node->hash);
  EXPECT_EQ(branch,
            (std::vector<Hash>{on_b[0].Hash(), on_b[1].Hash(), on_b[2].Hash(), on_b[3].Hash()}));

  // Sent again, known headers are skipped.
  added = tree.Add(on_b, now);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->added, 0u);

  // b's second block is invalid: b's tail with it; a leads again, and b's tail is refused.
  tree.Invalidate(on_b[1].Hash());
  EXPECT_EQ(tree.Best()->hash, on_a.back().Hash());
  BlockHeader more = b.Next(300);
  EXPECT_NE(ErrorText(tree.Add(std::span(&more, 1), now)).find("builds on invalid block"),
            std::string::npos);

  // a's first block is stored now: it leaves the tree, its child becomes a root.
  tree.Stored(on_a[0].Hash());
  EXPECT_EQ(tree.Find(on_a[0].Hash()), nullptr);
  EXPECT_EQ(tree.BranchOf(tree.Best()).front()->hash, on_a[1].Hash());

  // Nothing here beats work of 100 blocks: all of it goes but the invalid part of b, which is
  // remembered, and what it builds on.
  tree.PruneWeakerThan(100 * chain::compactWork(tc.params().PowLimitBits));
  EXPECT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree.Best()->hash, on_b[0].Hash());
  EXPECT_EQ(tree.Find(on_a[2].Hash()), nullptr);

  // The bound: headers past it are not looked at.
  HeaderTree small(tc.chain(), 2);
  Branch c(tc, tc.chain().BestHeader());
  added = small.Add(c.Grow(4, 241), now);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->added, 2u);
  EXPECT_TRUE(added->full);
  EXPECT_EQ(small.size(), 2u);
  // Forgotten without judgement: the branch goes, and can come back.
  const Hash first = small.BranchOf(small.Best()).front()->hash;
  small.Forget(first);
  EXPECT_EQ(small.size(), 0u);
  EXPECT_EQ(small.Best(), nullptr);
}

// A block stored beside the tip carries no work record of its own; headers that build on it
// connect all the same, with the work of their branch, whether they come after it in a batch or
// on their own.
TEST(HeaderTreeTest, HeadersOnAStoredSiblingOfTheTipConnect) {
  TestChain tc;
  tc.AddBlocks(2);
  const BlockHeader parent =
      tc.chain().GetBlockHeader(tc.chain().BestHeader().PreviousHash).value();
  const primitives::Block sibling = tc.BuildBlock({}, &parent, [](primitives::Block& b) {
    b.Header.Timestamp += 1;  // not the tip's twin
  });
  ASSERT_FALSE(tc.chain().ProcessBlock(sibling));  // stored, not connected
  ASSERT_TRUE(tc.chain().GetBlockHeader(sibling.Header.Hash()));
  ASSERT_EQ(chain::getChainWork(tc.db(), sibling.Header.Hash()), 0);

  Branch branch(tc, sibling.Header);
  std::vector<BlockHeader> batch{sibling.Header};
  for (const BlockHeader& h : branch.Grow(2, 241)) batch.push_back(h);
  HeaderTree tree(tc.chain(), 1000);
  auto added = tree.Add(batch, util::UnixNow());
  ASSERT_TRUE(added) << ErrorText(added);
  EXPECT_EQ(added->added, 2u);
  EXPECT_EQ(tree.Best()->work, tc.chain().ChainWork(tc.chain().BestHash()) +
                                   2 * chain::compactWork(tc.params().PowLimitBits));

  HeaderTree alone(tc.chain(), 1000);
  EXPECT_TRUE(alone.Add(std::span(batch).subspan(1), util::UnixNow()));
}

// A full tree takes a header that carries more work than its weakest branch in that branch's
// place, so a pile of cheap headers cannot keep the leading chain out; a header no heavier than
// everything there is not taken.
TEST(HeaderTreeTest, FullTreeMakesRoomForHeavierHeaders) {
  TestChain tc;
  tc.AddBlocks(3);
  const int64_t now = util::UnixNow();
  HeaderTree tree(tc.chain(), 4);
  // Four one-header branches from the genesis block: the weakest there can be.
  const BlockHeader genesis = tc.chain().GetBlockHeader(tc.params().GenesisHash).value();
  std::vector<Hash> cheap;
  for (int i = 0; i < 4; ++i) {
    Branch b(tc, genesis);
    const BlockHeader h = b.Next(241 + i);
    ASSERT_TRUE(tree.Add(std::span(&h, 1), now));
    cheap.push_back(h.Hash());
  }
  ASSERT_EQ(tree.size(), 4u);
  // Not heavier than the weakest: refused as full.
  Branch weak(tc, genesis);
  const BlockHeader no_better = weak.Next(300);
  auto added = tree.Add(std::span(&no_better, 1), now);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->full);
  EXPECT_EQ(tree.Find(no_better.Hash()), nullptr);

  // Three headers on the stored tip: each takes a cheap branch's place, and leads.
  Branch honest(tc, tc.chain().BestHeader());
  const auto on_tip = honest.Grow(3, 241);
  added = tree.Add(on_tip, now);
  ASSERT_TRUE(added) << ErrorText(added);
  EXPECT_EQ(added->added, 3u);
  EXPECT_FALSE(added->full);
  EXPECT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree.Best()->hash, on_tip.back().Hash());
  EXPECT_EQ(tree.BranchOf(tree.Best()).size(), 3u);

  // One source holds at most half the tree; another is not held back by it, and a source's
  // share comes back as its headers leave.
  HeaderTree shared(tc.chain(), 4);
  Branch mine(tc, tc.chain().BestHeader());
  const auto three = mine.Grow(3, 241);
  added = shared.Add(three, now, "a");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->added, 2u);
  EXPECT_TRUE(added->full);
  Branch theirs(tc, genesis);
  added = shared.Add(theirs.Grow(2, 241), now, "b");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->added, 2u);
  shared.Forget(three[1].Hash());
  added = shared.Add(std::span(three).subspan(1), now, "a");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->added, 1u);
}

}  // namespace
}  // namespace dvnt::network
