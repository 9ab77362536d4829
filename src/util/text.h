// Small text helpers used in messages and parsing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dvnt::util {

// Double-quoted with Go-style escapes (\" \\ \n \t ..., \xNN for other control and invalid bytes);
// printable ASCII and valid UTF-8 sequences are kept.
std::string Quote(std::string_view text);

// Quote's escaping without the quotes: for text a remote party chose, so that it cannot forge or
// break up a log line. Ordinary printable text comes back unchanged.
std::string Escape(std::string_view text);

// Without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

// The items of a comma-separated list, each trimmed of white space; empty items are dropped.
std::vector<std::string> SplitList(std::string_view list);

}  // namespace dvnt::util
