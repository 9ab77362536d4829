// What an external miner does with getblocktemplate, for the tests that drive a node over RPC.
#pragma once

#include <vector>

#include "chain/params.h"
#include "primitives/block.h"
#include "rpc/json.h"

namespace dvnt::testing {

// The template's block, solved: its own coinbase for coinbasevalue (then extra, zero-valued
// outputs a test wants in it), with the administration-fee output where the network has one (the
// answer does not mention it) and the default witness commitment, then the listed transactions,
// the merkle root and a nonce.
primitives::Block SolveTemplate(const rpc::Json& tmpl, const chain::ChainParams& params,
                                const std::vector<primitives::TxOutput>& extra = {});

}  // namespace dvnt::testing
