#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace dvnt::crypto {

Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Reads may come back short for large requests or when a signal arrives; keep going.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("getrandom: {}", std::generic_category().message(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace dvnt::crypto
