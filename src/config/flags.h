// A command-line flag set: typed flags bound to variables, parsed from the process arguments.
//
// Each flag is written with one or two leading dashes, its value either after '=' or as the next
// argument; a boolean flag given bare is true and never takes the next argument. Parsing stops at
// the first argument that is not a flag, or after a lone "--". A flag given twice keeps its last
// value. Integers are decimal unless prefixed 0x, 0o (or a bare leading 0) or 0b.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dvnt::config {

// -h or -help was given (and not defined as a flag): the caller prints the usage and exits 0.
extern const Error ErrHelp;
// Wrapped by every parse failure (unknown flag, bad value, missing value): the caller prints the
// error's message and the usage and exits 2.
extern const Error ErrBadCommandLine;
// FlagSet::Set was given a name that no flag has.
extern const Error ErrUnknownFlag;

class FlagSet {
 public:
  // Each call records the variable's current value as the default shown by Usage().
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  void Int(std::string name, int64_t* target, std::string help);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::string help);

  Status Parse(std::span<const std::string> args);

  // Sets the flag name to value as if given on the command line, for settings read elsewhere (a
  // configuration file). Fails with ErrUnknownFlag for a name no flag has, and with the value's
  // parse error otherwise.
  Status Set(std::string_view name, std::string_view value);

  // True when Parse met the flag (the default may have been given explicitly).
  bool Given(std::string_view name) const { return given_.contains(name); }

  // "Usage of <program>:" followed by each flag, sorted by name, with its help and its default
  // when that is not the zero value.
  std::string Usage(std::string_view program) const;

 private:
  struct Flag {
    std::string type_name;  // empty for booleans
    std::string help;
    std::string default_text;
    bool quoted_default = false;
    bool is_bool = false;
    std::function<Status(std::string_view)> set;
  };
  void Define(std::string name, Flag flag);
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> given_;
};

// Parses a signed 64-bit integer with an optional sign and base prefix (0x, 0o, 0b, or a leading
// 0 for octal); underscores may separate digits.
Result<int64_t> ParseInt(std::string_view text);

// Accepts 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

}  // namespace dvnt::config
