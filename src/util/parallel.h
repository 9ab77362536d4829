// Runs independent jobs on all cores: CPU-bound work such as the signature checks of a block.
#pragma once

#include <cstddef>
#include <functional>

namespace dvnt::util {

// Calls fn(i) for every i in [0, count), spread over up to the machine's logical processors (the
// calling thread included), and returns when all calls have returned. Calls may run in any order
// and concurrently, so fn must be safe for that, and must not throw. Small counts run on the
// calling thread alone, and so does all the work when no thread can be started.
void ParallelFor(size_t count, const std::function<void(size_t)>& fn);

}  // namespace dvnt::util
