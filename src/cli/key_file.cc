/*
 * Stores one private key as a text file and loads it back. Both directions do all their work
 * through a single open descriptor, so the mode and type checks apply to the very file whose bytes
 * are written or read. The writer creates a new file and flushes it before reporting success. The
 * reader checks the file before reading any content, then accepts only text that decodes to a key
 * from which a public key can be derived.
 */
#include "cli/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/hex.h"

namespace dvnt::cli {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  // A negative value means the open failed and there is nothing to close. The struct can be
  // copied, but two copies would close the same descriptor twice, so keep it as a local.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The key file is at most 64 digits and a little white space; anything much longer is not one.
constexpr size_t kMaxKeyFileSize = 256;

}  // namespace

Status WriteKeyFile(const std::string& path, const crypto::PrivateKey& key) {
  // O_EXCL makes the existence check and the creation one step, so an existing file is an error
  // and is left untouched. The restrictive mode is in place before any key byte is written.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return Failf("create key file {}: {}", path, std::strerror(errno));
  // The umask cannot widen 0600, but a narrower one must not leave the owner unable to read it.
  (void)::fchmod(f.fd, 0600);
  const std::string text = util::ToHex(key) + "\n";
  size_t done = 0;
  // A write may take only part of the 65 bytes (64 digits and the newline): after 40, the next
  // round offers the other 25. An interrupted call is repeated, and a return of 0 counts as
  // failure because retrying it could loop forever.
  while (done < text.size()) {
    const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failf("write key file {}: {}", path, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return Failf("write key file {}: {}", path, std::strerror(errno));
  return {};
}

Result<crypto::PrivateKey> ReadKeyFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return Failf("open key file {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Failf("open key file {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("key file {} is not a regular file", path);
  // The mask picks the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    return Failf("key file {} is accessible by others (mode {:o}); run chmod 600 on it", path,
                 st.st_mode & 0777);
  }
  // The buffer caps how much of a large file is read, at 257 bytes. Excess length has no error of
  // its own; the text goes on to the decoding and size checks below.
  std::string text(kMaxKeyFileSize + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("open key file {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  // For a file of white space only, the text is already empty here, so this is 0 and the substr
  // stays in range.
  const size_t first =
      static_cast<size_t>(std::find_if_not(text.begin(), text.end(), space) - text.begin());
  auto bytes = util::FromHex(std::string_view(text).substr(first));
  crypto::PrivateKey key{};
  if (!bytes || bytes->size() != key.size() || !crypto::PubKeyFromPrivKey(*bytes)) {
    return Failf("key file {} does not hold a 32-byte key in hexadecimal", path);
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  std::fill(bytes->begin(), bytes->end(), uint8_t{0});
  std::fill(text.begin(), text.end(), '\0');
  return key;
}

}  // namespace dvnt::cli
