// Lexical path handling for the data directory: no file-system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace dvnt::util {

// The shortest equivalent path: repeated separators and "." elements removed, "x/.." pairs folded,
// ".." above the root dropped, no trailing separator; an empty path is ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace dvnt::util
