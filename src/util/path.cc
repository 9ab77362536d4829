/*
 * Normalises slash-separated paths purely as text. CleanPath walks the elements once and keeps the
 * survivors as a stack of views into its argument, and JoinPath glues elements together before
 * passing them through it.
 */
#include "util/path.h"

#include <vector>

namespace dvnt::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be folded away: "a/../b" pops "a" and gives "b", while "../../a" keeps
      // both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    // Skipping a leading empty element keeps {"", "a"} relative, "a" rather than "/a".
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? "" : CleanPath(joined);
}

}  // namespace dvnt::util
