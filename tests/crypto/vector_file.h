// Reads the published known-answer files of the shared vectors folder, so that a test can skip
// cleanly when that folder is not next to the checkout.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dvnt::crypto::testing {

// The whole file, or nullopt when it cannot be opened.
inline std::optional<std::string> ReadVectorFile(std::string_view name) {
  std::ifstream in(std::filesystem::path(DVNT_VECTORS_DIR) / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rows of a simple CSV file (no quoted fields), the header row included; '\r' is dropped.
inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t comma = line.find(',', start);
      fields.push_back(line.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

}  // namespace dvnt::crypto::testing
