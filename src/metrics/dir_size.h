// The size on disk of a directory's files, for the store-size gauge. Walking the store's directory
// costs one stat per file (a few hundred at most: the store's table files are large), so the
// figure is kept for a short while and shared by the scrapes that come meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace dvnt::metrics {

// The sizes of the regular files under path, subdirectories included, added up; 0 for a path
// that cannot be read. Symbolic links are not followed.
uint64_t DirectorySize(const std::string& path);

// DirectorySize of one path, recomputed at most once per maxAge. Safe from any thread.
class CachedDirectorySize {
 public:
  explicit CachedDirectorySize(std::string path,
                               std::chrono::milliseconds maxAge = std::chrono::seconds(5))
      : path_(std::move(path)), maxAge_(maxAge) {}

  uint64_t Get();

 private:
  const std::string path_;
  const std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  bool known_ = false;
  uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point taken_;
};

}  // namespace dvnt::metrics
