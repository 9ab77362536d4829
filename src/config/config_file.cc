/*
 * Turns a configuration file into a flat list of settings, each with its line number and section,
 * and picks out those that hold on a network. ReadConfigFile loads the file and passes its text to
 * ParseConfigFile, which stops at the first bad line. Repeated names are all kept in order, and
 * the lookups take the last match. Failures go through BadFile, so callers can match them all with
 * ErrBadConfigFile.
 */
#include "config/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/text.h"

namespace dvnt::config {

const Error ErrBadConfigFile("bad configuration file");

namespace {

Error BadFile(std::string message) { return Error::Wrapping(std::move(message), ErrBadConfigFile); }

bool IsNameChar(char c) {
  return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

}  // namespace

std::vector<FileSetting> ConfigFile::For(std::string_view network) const {
  std::vector<FileSetting> out;
  for (const auto& s : settings) {
    if (s.section.empty()) out.push_back(s);
  }
  for (const auto& s : settings) {
    // The test for an empty section keeps an empty network from matching the top-level settings
    // and listing them twice.
    if (!s.section.empty() && s.section == network) out.push_back(s);
  }
  return out;
}

std::optional<std::string> ConfigFile::Get(std::string_view name, std::string_view network) const {
  std::optional<std::string> value;
  // Runs to the end instead of stopping at the first match, since the last entry has to win.
  for (const auto& s : For(network)) {
    if (s.name == name) value = s.value;
  }
  return value;
}

// Looks at the list directly because For needs the network that this call is meant to find.
std::optional<std::string> ConfigFile::Network() const {
  std::optional<std::string> value;
  for (const auto& s : settings) {
    if (s.section.empty() && s.name == "network") value = s.value;
  }
  return value;
}

Error ConfigFile::At(const FileSetting& setting, std::string_view problem) const {
  return BadFile(fmt::format("{}:{}: {}", path, setting.line, problem));
}

Result<ConfigFile> ParseConfigFile(std::string path, std::string_view text) {
  ConfigFile file;
  file.path = std::move(path);
  std::string section;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = util::TrimSpace(text.substr(0, end));
    // A last line without a newline gives npos: the whole rest was taken as the line, and emptying
    // text ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto fail = [&](std::string problem) {
      return Fail(BadFile(fmt::format("{}:{}: {}", file.path, number, problem)));
    };
    // A '#' starts a comment only at the start of a line, so that a value (a password) may hold
    // one.
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A lone "[" fails here as well, so the line has at least two characters below and size() -
      // 2 cannot wrap around.
      if (line.back() != ']')
        return fail(fmt::format("expected [section], got {}", util::Quote(line)));
      std::string_view name = util::TrimSpace(line.substr(1, line.size() - 2));
      if (name != "mainnet" && name != "testnet") {
        return fail(
            fmt::format("unknown section [{}] (use [mainnet] or [testnet])", util::Escape(name)));
      }
      // Holds until the next header; no header leads back to the top level, so top-level settings
      // must come first.
      section = name;
      continue;
    }
    // Only the first '=' separates, so "rpc-pass = a=b" gives the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return fail(fmt::format("expected name = value, got {}", util::Quote(line)));
    }
    std::string_view name = util::TrimSpace(line.substr(0, eq));
    if (name.empty()) return fail("a setting without a name");
    for (char c : name) {
      if (!IsNameChar(c)) return fail(fmt::format("bad setting name {}", util::Quote(name)));
    }
    // The network decides which section applies, so a section cannot be allowed to change it.
    if (name == "network" && !section.empty()) {
      return fail(fmt::format("network cannot be set inside [{}]", section));
    }
    file.settings.push_back(
        {std::string(name), std::string(util::TrimSpace(line.substr(eq + 1))), number, section});
  }
  return file;
}

Result<std::optional<ConfigFile>> ReadConfigFile(const std::string& path, bool optional) {
  auto unreadable = [&](int err) {
    return Fail(
        BadFile(fmt::format("cannot read configuration file {}: {}", path, std::strerror(err))));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A default file whose directory does not exist, or is not a directory, is missing too:
    // the data directory's own problem is for the store to report.
    if ((errno == ENOENT || errno == ENOTDIR) && optional) return std::optional<ConfigFile>();
    return unreadable(errno);
  }
  // Opening a directory for reading can succeed on Linux and fail only at the read, so it is
  // caught beforehand with a clear reason.
  if (S_ISDIR(st.st_mode)) return unreadable(EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in) return unreadable(errno);
  std::ostringstream text;
  // An empty file sets the fail bit on text, not on in; the string is then empty and parses to no
  // settings.
  text << in.rdbuf();
  if (in.bad()) return unreadable(EIO);
  auto file = ParseConfigFile(path, text.str());
  if (!file) return Fail(file.error());
  file->worldReadable = (st.st_mode & S_IROTH) != 0;
  return std::optional<ConfigFile>(std::move(*file));
}

}  // namespace dvnt::config
