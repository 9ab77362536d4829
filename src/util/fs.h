// File-system helpers for the data directory.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace dvnt::util {

// Creates the directory and every missing parent with the given permissions (less the umask).
// An existing directory is success; an existing non-directory fails with "mkdir <path>: ...".
Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace dvnt::util
