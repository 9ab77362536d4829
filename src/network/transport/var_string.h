// Variable strings of the message payloads: a CompactSize byte count, then the bytes, with no
// terminator. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::network {

// Appends the count and the bytes of text to buffer.
void writeVarString(Bytes& buffer, std::string_view text);

// The string at the front of bytes and the bytes it used (prefix and text). A count that cannot
// be read fails with the CompactSize error ("invalid varint encoding"); a count larger than the
// bytes after it, however large, with "var string exceeds data length", before anything is
// allocated.
Result<std::pair<std::string, size_t>> readVarString(ByteView bytes);

}  // namespace dvnt::network
