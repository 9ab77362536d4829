// The network hash-rate estimate shared by getmininginfo and getnetworkhashps.
#pragma once

#include <cstdint>

namespace dvnt::chain {
class Blockchain;
}

namespace dvnt::rpc {

// Hashes per second over the last `blocks` blocks (all blocks above genesis when the chain is
// shorter; a count that is below 1 as a signed number means 120): the work of the blocks after the
// window's first, divided by the time from the first block's timestamp to the tip's. 0 on a chain
// of height 0, when a header cannot be read, or when the span is not positive.
double computeNetworkHashps(const chain::Blockchain& chain, uint64_t blocks);

}  // namespace dvnt::rpc
