// One sequence of blocks for the tests of the UTXO set's cache, built once per process on a chain
// of its own and then fed unchanged to every chain under test: coinbases that mature, blocks of
// several transactions whose spends chain from block to block, a sibling that takes the tip over,
// and a deeper fork that overtakes the main chain and reverts blocks whose outputs were spent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "primitives/block.h"
#include "storage/db.h"
#include "util/bytes.h"

namespace dvnt::testing {

struct CoinsScenario {
  std::vector<primitives::Block> blocks;  // in the order they are fed
  // What ProcessBlock answers to each on a chain fed the blocks in order: "ok" or the refusal.
  std::vector<std::string> answers;
  size_t firstSpends = 0;  // the first block with transactions besides its coinbase
  size_t siblingWins = 0;  // the sibling that replaces the tip
  // The second block of the branch that the deeper fork abandons: entries written out at this
  // block stand two blocks deep on a branch the chain leaves later.
  size_t abandonedSecond = 0;
  size_t forkWins = 0;  // the fork block whose branch overtakes the main chain
  Hash tip{};           // the best block at the end
  // The miner, then two addresses that are paid but never spend.
  std::vector<Hash20> payees;
  // Every output that any block creates or spends, once each, for lookups.
  std::vector<primitives::OutPoint> outpoints;
};

const CoinsScenario& CoinsScenarioBlocks();

// A reorganisation back and forth across a write of the cache. Above a shared history, X1 is the
// tip; Y1-Y2 take over (X1 is reverted, its undo data now waits for removal); X2 ties and X3 takes
// the chain back, X3 with a coinbase of kWideCoinbaseOutputs outputs, so that its reorganisation
// outgrows a cache of kBackAndForthCache bytes that still holds changes, and the cache is written
// out inside that commit; then Y3 ties and Y4 takes over again, reverting X3, X2 and X1 with their
// undo data; Y5 extends it (and takes over in its stead for a run stopped after storing Y4 and
// before its reorganisation). Each branch block spends coins the other branch spends otherwise.
struct BackAndForthScenario {
  std::vector<primitives::Block> blocks;  // in the order they are fed
  std::vector<std::string> answers;       // as in CoinsScenario
  size_t takesBack = 0;                   // X3
  size_t overtakes = 0;                   // Y4
  Hash x1{};
  Hash tip{};  // Y5
};

inline constexpr size_t kWideCoinbaseOutputs = 3000;
inline constexpr size_t kBackAndForthCache = size_t{128} << 10;

const BackAndForthScenario& BackAndForthBlocks();

// Writes the blocks as a file of records (4-byte little-endian length, then the block's
// encoding); false when the file cannot be written.
bool WriteBlocksFile(const std::string& path, const std::vector<primitives::Block>& blocks);

using StoreEntries = std::map<Bytes, Bytes>;

// Every entry of the store.
StoreEntries WholeStore(storage::DB& db);
// The keys whose values differ between two sets of entries (a few of them, each as its text
// prefix and the hex of the rest), or "" when none does.
std::string StoreDiff(const StoreEntries& want, const StoreEntries& got);

}  // namespace dvnt::testing
