// Key files of the command-line client: one private key as 64 hexadecimal digits and a newline,
// readable by its owner only. The key never leaves these functions except to the signer: no
// message or error built here contains it.
#pragma once

#include <string>

#include "crypto/keys.h"
#include "util/error.h"

namespace dvnt::cli {

// Creates path with mode 0600 and writes the key. Never follows a symbolic link and never replaces
// an existing file. Errors: "create key file %s: %s" (with the system's reason), "write key file
// %s: %s".
Status WriteKeyFile(const std::string& path, const crypto::PrivateKey& key);

// Reads a key written by WriteKeyFile (surrounding white space is allowed). Refuses a file that
// group or others may read or write: "key file %s is accessible by others (mode %o); run chmod
// 600 on it". Other errors: "open key file %s: %s", "key file %s is not a regular file", "key file
// %s does not hold a 32-byte key in hexadecimal".
Result<crypto::PrivateKey> ReadKeyFile(const std::string& path);

}  // namespace dvnt::cli
