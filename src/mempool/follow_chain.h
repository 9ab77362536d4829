// Keeps the transaction pool in step with the chain, as the node wires them.
#pragma once

#include "chain/blockchain.h"
#include "mempool/tx_pool.h"

namespace dvnt::mempool {

// Installs the chain's connect hook: every block that connects takes out of the pool what it
// confirms and what it makes impossible (TxPool::RemoveBlock); the transactions of blocks that a
// reorganisation takes off the main chain come back, oldest first, as far as they pass the pool's
// admission check at the new tip (those that spend outputs of other such transactions do not:
// the check looks at confirmed outputs only). All of it before block acceptance lets go of the
// chain's lock, so no reader of the new tip finds the pool behind it. chain and pool must outlive
// the hook.
void FollowChain(chain::Blockchain& chain, TxPool& pool);

}  // namespace dvnt::mempool
