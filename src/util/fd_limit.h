// The process's limit on open descriptors.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace dvnt::util {

// Raises the soft limit on open descriptors to the hard limit and returns the new soft limit
// (unlimited comes back as UINT64_MAX).
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace dvnt::util
