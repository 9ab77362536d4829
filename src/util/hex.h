// Lower-case hexadecimal, the form in which every hash and byte string is shown to users.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::util {

std::string ToHex(ByteView data);

// Accepts upper- and lower-case digits; fails on an odd length or a non-hex character.
Result<Bytes> FromHex(std::string_view text);

}  // namespace dvnt::util
