// The configuration file that the node and the client both read: one "name = value" setting per
// line under the long flag names, whole-line "#" comments, and optional [mainnet] and [testnet]
// sections whose settings apply only on that network and win over the top-level ones.
//
// The reader checks the syntax only; what a name means, and whether it is known, is the caller's
// (the node refuses names it has no flag for, the client takes the few it needs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dvnt::config {

// Wrapped by every problem with a configuration file: it cannot be read, a line does not parse, a
// name is unknown or a value is bad. The message names the file and, where there is one, the line
// ("<path>:<line>: ..."). The node exits with status 2 on it, as for a bad command line.
extern const Error ErrBadConfigFile;

struct FileSetting {
  std::string name;
  std::string value;
  int line = 0;
  std::string section;  // empty at the top level, else "mainnet" or "testnet"
};

struct ConfigFile {
  std::string path;
  std::vector<FileSetting> settings;  // in file order
  bool worldReadable = false;         // any user of the machine can read it

  // The settings that apply on network: the top-level ones, then that section's, so that a later
  // entry of a name wins.
  std::vector<FileSetting> For(std::string_view network) const;
  // The value of name that applies on network, if the file sets it.
  std::optional<std::string> Get(std::string_view name, std::string_view network) const;
  // The top-level "network" setting, if any (a section cannot set it).
  std::optional<std::string> Network() const;

  // "<path>:<line>: <problem>", wrapping ErrBadConfigFile.
  Error At(const FileSetting& setting, std::string_view problem) const;
};

// Parses the text of a configuration file read from path (which only names it in errors).
Result<ConfigFile> ParseConfigFile(std::string path, std::string_view text);

// Reads and parses the file at path. A file that does not exist yields nullopt when optional, an
// error otherwise; one that exists but cannot be read is always an error.
Result<std::optional<ConfigFile>> ReadConfigFile(const std::string& path, bool optional);

}  // namespace dvnt::config
