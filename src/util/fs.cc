#include "util/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace dvnt::util {
namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error MkdirError(const std::string& path, int err) {
  return Error::Format("mkdir {}: {}", path, std::strerror(err));
}

}  // namespace

Status MakeDirs(const std::string& path, mode_t mode) {
  if (IsDir(path)) return {};
  // Create each prefix in turn; a prefix that already exists as a directory is fine.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0) {
      int err = errno;
      if (err == EEXIST && IsDir(prefix)) continue;
      return Fail(MkdirError(prefix, err == EEXIST ? ENOTDIR : err));
    }
  }
  return {};
}

}  // namespace dvnt::util
