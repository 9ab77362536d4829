/*
 * Keeps a table of named flags, each with a setter that parses text and stores the result in the
 * caller's variable. Parse walks a command line and Set applies a single name and value, as from a
 * configuration file; both use the same setters and so accept the same values. A setter writes its
 * variable only after the text has parsed, so a bad value leaves the earlier one in place. The
 * value a variable has when its flag is defined is kept as text for Usage.
 */
#include "config/flags.h"

#include <limits>

#include "util/duration.h"
#include "util/text.h"

namespace dvnt::config {

const Error ErrHelp("flag: help requested");
const Error ErrBadCommandLine("invalid command line");
const Error ErrUnknownFlag("unknown flag");

namespace {

Error BadCommandLine(std::string message) {
  return Error::Wrapping(std::move(message), ErrBadCommandLine);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's check against the base also rejects characters
  // that are no digits.
  return 99;
}

}  // namespace

// The base follows from the prefix: "0x1f" is 31, "010" is octal 8 and "08" is an error. A sign
// comes before the prefix, as in "-0x10".
Result<int64_t> ParseInt(std::string_view text) {
  auto syntax = [&] { return Failf("parse error"); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  int base = 10;
  bool prefixed = false;  // a 0x/0o/0b prefix counts as a digit before an underscore
  if (s.size() > 1 && s[0] == '0') {
    // Setting this bit turns an upper-case letter into lower case, so 0X, 0O and 0B work too.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
      if (s.empty()) return syntax();
    } else {
      // The leading 0 stays in s, being a harmless octal digit. A single "0" does not get here and
      // is read in base 10.
      base = 8;
    }
  }
  // Underscores only between digits, or between a prefix and a digit.
  bool prev_digit = prefixed;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  bool overflow = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Refuses a leading, doubled or trailing underscore: "1_000" and "0x_1f" pass, "_1", "1__0"
      // and "1_" do not.
      if (!prev_digit || i + 1 == s.size()) return syntax();
      prev_digit = false;
      continue;
    }
    int d = DigitValue(s[i]);
    if (d >= base) return syntax();
    prev_digit = true;
    // Tested by division before the multiplication, which could wrap unnoticed. The loop goes on
    // after an overflow, so a bad character further on is still reported as a parse error and not
    // as a range error.
    if (value > (kMax - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  if (overflow || value > (neg ? kLimit : kLimit - 1)) return Failf("value out of range");
  // Negating while still unsigned avoids signed overflow for the smallest value, whose positive
  // counterpart does not fit in int64_t.
  return neg ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Only these exact spellings count; "yes", "on" or "tRUE" are errors.
Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Failf("parse error");
}

// Defining a name again replaces the earlier flag.
void FlagSet::Define(std::string name, Flag flag) { flags_[std::move(name)] = std::move(flag); }

void FlagSet::String(std::string name, std::string* target, std::string help) {
  Define(std::move(name), Flag{"string", std::move(help), *target, true, false,
                               [target](std::string_view v) -> Status {
                                 *target = std::string(v);
                                 return {};
                               }});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  // A false default is stored as empty text, which makes Usage leave it out; Int and Duration do
  // the same for zero.
  Define(std::move(name), Flag{"", std::move(help), *target ? "true" : "", false, true,
                               [target](std::string_view v) -> Status {
                                 auto b = ParseBool(v);
                                 if (!b) return Fail(b.error());
                                 *target = *b;
                                 return {};
                               }});
}

void FlagSet::Int(std::string name, int64_t* target, std::string help) {
  Define(std::move(name), Flag{"int", std::move(help), *target == 0 ? "" : std::to_string(*target),
                               false, false, [target](std::string_view v) -> Status {
                                 auto n = ParseInt(v);
                                 if (!n) return Fail(n.error());
                                 *target = *n;
                                 return {};
                               }});
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target, std::string help) {
  Define(std::move(name), Flag{"duration", std::move(help),
                               target->count() == 0 ? "" : util::FormatDuration(*target), false,
                               false, [target](std::string_view v) -> Status {
                                 auto d = util::ParseDuration(v);
                                 if (!d) return Fail(d.error());
                                 *target = *d;
                                 return {};
                               }});
}

Status FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" ends the flags as well. Whatever follows is left unread and no error is returned
    // for it.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    // One dash and two mean the same: -mine and --mine name one flag.
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // a lone "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(BadCommandLine(fmt::format("bad flag syntax: {}", arg)));
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=', so a value may contain more of them. "-name=" counts as an empty
    // value, not as a missing one.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is defined, so a set that defines its own "h" or
      // "help" takes precedence.
      if (name == "h" || name == "help") return Fail(ErrHelp);
      return Fail(BadCommandLine(fmt::format("flag provided but not defined: -{}", name)));
    }
    // Recorded even if the value turns out to be bad. LoadConfig asks for this to tell a typed
    // value from a default.
    given_.insert(it->first);
    const Flag& flag = it->second;
    if (flag.is_bool) {
      // A boolean never takes the next argument: "-mine false" sets mine to true, and then "false"
      // ends the parsing.
      if (!has_value) value = "true";
      if (auto st = flag.set(value); !st) {
        return Fail(BadCommandLine(fmt::format("invalid boolean value {} for -{}: {}",
                                               util::Quote(value), name, st.error().message())));
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      // The next argument is taken whatever it looks like, so "-max-peers -1" works, but
      // "-rpc-user -mine" makes "-mine" the user name.
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      return Fail(BadCommandLine(fmt::format("flag needs an argument: -{}", name)));
    }
    if (auto st = flag.set(value); !st) {
      return Fail(BadCommandLine(fmt::format("invalid value {} for flag -{}: {}",
                                             util::Quote(value), name, st.error().message())));
    }
  }
  return {};
}

// Does not mark the name as given, so a value from a file is not mistaken for one from the command
// line.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    return Fail(
        Error::Wrapping(fmt::format("unknown setting {}", util::Quote(name)), ErrUnknownFlag));
  }
  if (auto st = it->second.set(value); !st) {
    return Failf("invalid {}value {} for {}: {}", it->second.is_bool ? "boolean " : "",
                 util::Quote(value), name, st.error().message());
  }
  return {};
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& [name, flag] : flags_) {
    out += fmt::format("  -{}", name);
    if (!flag.type_name.empty()) out += " " + flag.type_name;
    out += "\n    \t" + flag.help;
    if (!flag.default_text.empty()) {
      // String defaults are quoted to set them apart from numbers and durations.
      out += fmt::format(" (default {})",
                         flag.quoted_default ? util::Quote(flag.default_text) : flag.default_text);
    }
    out += "\n";
  }
  return out;
}

}  // namespace dvnt::config
