/*
 * Lifts the soft descriptor limit as far as the process may without privileges.
 */
#include "util/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace dvnt::util {

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Failf("getrlimit: {}", std::strerror(errno));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise is not an error: limit keeps the old soft value, and that is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace dvnt::util
