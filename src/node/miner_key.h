// The miner's private key: from --miner-key, or a new one written to an owner-only file.
#pragma once

#include <string>

#include "crypto/keys.h"
#include "util/error.h"

namespace dvnt::node {

// Non-empty text: its 32 bytes of hexadecimal ("decode miner key hex: %w"; "miner key must be 32
// bytes, got %d"); the key is not otherwise checked here. Empty text: a new key pair ("generate
// miner key: %w"). Its public key goes to standard output, and the private key, as hexadecimal,
// to a new file in dataDir readable by the owner alone, whose path goes to standard output; the
// file is created exclusively, so no earlier key file is ever replaced ("write miner key file %s:
// %w"). The private key itself is never printed or logged.
Result<crypto::PrivateKey> resolveMinerKey(const std::string& text, const std::string& dataDir);

}  // namespace dvnt::node
