// The consensus rules for headers, blocks and transactions. Stateless checks that read the UTXO
// set and write nothing; each returns the first rule that fails, rules tested in a fixed order.
#pragma once

#include <cstdint>

#include "chain/params.h"
#include "chain/utxo.h"
#include "primitives/block.h"
#include "util/error.h"

namespace dvnt::chain {

// InitialReward >> (height / HalvingInterval), and 0 from 64 halvings on.
int64_t BlockSubsidy(uint64_t height, const ChainParams& params);

// Proof of work, height and parent link, and timestamp against the parent and the clock (at most
// two hours ahead of now, Unix seconds). prevHeader is absent only for height 0.
Status ValidateBlockHeader(const primitives::Block& block,
                           const primitives::BlockHeader* prevHeader, const ChainParams& params);
Status ValidateBlockHeaderAt(const primitives::Block& block,
                             const primitives::BlockHeader* prevHeader, const ChainParams& params,
                             int64_t now);

// The header, then the block's structure (coinbase, weight, merkle root, reward, witness
// commitment, administration fee), then every other transaction against the UTXO set at the
// block's height.
Status ValidateBlock(const primitives::Block& block, const primitives::BlockHeader* prevHeader,
                     const UTXOLookup& utxos, const ChainParams& params);
Status ValidateBlockAt(const primitives::Block& block, const primitives::BlockHeader* prevHeader,
                       const UTXOLookup& utxos, const ChainParams& params, int64_t now);

// A non-coinbase transaction meant for a block at height: values, administration fee, spent
// outputs (existence, coinbase maturity, relative height lock), scripts, and fee >= 0.
Status ValidateTx(const primitives::Transaction& tx, const UTXOLookup& utxos, uint64_t height,
                  const ChainParams& params);

}  // namespace dvnt::chain
