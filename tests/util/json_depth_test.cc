// The nesting scan that guards every JSON text read from outside.
#include "util/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace dvnt::util {
namespace {

// Writes all openers, then all closers, so depth 0 gives an empty text. With the object arguments
// the innermost "a" has no value, which is enough for a scan that only counts containers.
std::string Nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// The limit is inclusive: {"a":[{"b":[1]}]} opens four containers, so it fails at 3 and passes at
// 4. Closers without an opener must not push the count below zero; otherwise the eight stray ones
// would offset the three real levels after them and hide that these exceed 2.
TEST(JsonDepthTest, CountsOnlyOpenContainersOutsideStrings) {
  const struct Case {
    std::string name;
    std::string text;
    size_t maxDepth;
    bool within;
  } cases[] = {
      {"empty text", "", 0, true},
      {"scalar", "17", 0, true},
      {"one object", R"({"a":1})", 1, true},
      {"one object over zero", R"({"a":1})", 0, false},
      {"siblings do not add up", "[[],[],{}]", 2, true},
      {"mixed nesting", R"({"a":[{"b":[1]}]})", 3, false},
      {"mixed nesting at the limit", R"({"a":[{"b":[1]}]})", 4, true},
      {"brackets inside a string", R"(["[[[[{{{{"])", 1, true},
      {"escaped quote keeps the string open", R"(["\"[[[["])", 1, true},
      {"escaped backslash closes the string", R"(["\\",[[1]]])", 2, false},
      {"escaped backslash at the limit", R"(["\\",[[1]]])", 3, true},
      {"stray closers do not hide depth", "]]]]}}}}[[[1]]]", 2, false},
      {"at the default limit", Nested(kMaxJsonDepth), kMaxJsonDepth, true},
      {"one past the default limit", Nested(kMaxJsonDepth + 1), kMaxJsonDepth, false},
      {"objects one past the limit", Nested(kMaxJsonDepth, "{\"a\":", "}").insert(0, "["),
       kMaxJsonDepth, false},
      {"unclosed deep text", std::string(100'000, '['), kMaxJsonDepth, false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, as the texts can be 100,000 characters long.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonDepthWithin(c.text, c.maxDepth), c.within);
  }
}

}  // namespace
}  // namespace dvnt::util
