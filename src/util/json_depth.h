// How deeply a JSON text nests its arrays and objects, found without parsing it. Recursive
// parsers, encoders and destructors of a JSON value use stack in proportion to its depth, so every
// JSON text the node reads from outside is checked here before anything recursive touches it.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace dvnt::util {

// The deepest nesting of JSON text that the node accepts from outside: the outermost array or
// object counts as depth 1.
inline constexpr size_t kMaxJsonDepth = 64;

// True when no point of text lies inside more than maxDepth open arrays and objects. The scan
// reads each byte once and skips string contents (escapes included), so brackets inside strings do
// not count; it does not otherwise check that text is JSON: that is left to the parser, which may
// then refuse text this function accepted.
bool JsonDepthWithin(std::string_view text, size_t maxDepth = kMaxJsonDepth);

}  // namespace dvnt::util
