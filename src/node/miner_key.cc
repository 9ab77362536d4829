#include "node/miner_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/hex.h"
#include "util/path.h"

namespace dvnt::node {
namespace {

// Creates path (never an existing file) with mode 0600 and writes text to it.
Status WriteNewOwnerOnlyFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failf("{}", std::strerror(errno));
  // The mode is asked for above but a umask could only remove bits; set it exactly anyway.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t written = 0;
  while (ok && written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) return Failf("{}", std::strerror(saved));
  return {};
}

}  // namespace

Result<crypto::PrivateKey> resolveMinerKey(const std::string& text, const std::string& dataDir) {
  crypto::PrivateKey key{};
  if (!text.empty()) {
    auto bytes = util::FromHex(text);
    if (!bytes) return Fail(Error::Wrap("decode miner key hex", bytes.error()));
    if (bytes->size() != key.size()) {
      return Failf("miner key must be 32 bytes, got {}", bytes->size());
    }
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }

  auto pair = crypto::GenerateKeyPair();
  if (!pair) return Fail(Error::Wrap("generate miner key", pair.error()));
  const std::string pub_hex = util::ToHex(pair->PubKey);
  std::fputs(fmt::format("Miner public key:            {}\n", pub_hex).c_str(), stdout);
  // Named after the public key: unique per key, and telling which key the file holds.
  const std::string path = util::JoinPath({dataDir, "miner-key-" + pub_hex + ".hex"});
  if (auto st = WriteNewOwnerOnlyFile(path, util::ToHex(pair->PrivKey) + "\n"); !st) {
    return Fail(Error::Wrapf(st.error(), "write miner key file {}", path));
  }
  std::fputs(fmt::format("Miner private key saved to:  {}\n", path).c_str(), stdout);
  std::fflush(stdout);
  return pair->PrivKey;
}

}  // namespace dvnt::node
