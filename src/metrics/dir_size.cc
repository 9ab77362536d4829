#include "metrics/dir_size.h"

#include <filesystem>

namespace dvnt::metrics {

uint64_t DirectorySize(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t total = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    // A file the store deletes between the listing and this call is simply not counted.
    const uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

uint64_t CachedDirectorySize::Get() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!known_ || now - taken_ >= maxAge_) {
    bytes_ = DirectorySize(path_);
    taken_ = now;
    known_ = true;
  }
  return bytes_;
}

}  // namespace dvnt::metrics
