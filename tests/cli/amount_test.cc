/*
 * Pins the conversion between DVNT text and int64_t atoms, at 100,000,000 atoms to one DVNT.
 * Separate tables cover text that must parse, text that must be refused with an exact message, and
 * the printed form, whose non-negative values are fed back into the parser.
 */
#include "cli/amount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace dvnt::cli {
namespace {

TEST(AmountTest, ParsesDecimalDvntExactlyToAtoms) {
  struct Case {
    std::string text;
    int64_t atoms;
  };
  // Digits may be missing on one side of the point, as in ".5" and "7.", but not on both: the next
  // test refuses ".".
  const Case cases[] = {
      {"1", 100'000'000},
      {"0.00000001", 1},
      {"0.1", 10'000'000},
      {".5", 50'000'000},
      {"7.", 700'000'000},
      {"0", 0},
      {"000012.34000000", 1'234'000'000},
      // Values a double cannot hold exactly still come out exact.
      {"21000000.00000001", 2'100'000'000'000'001},
      {"92233720368.54775807", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    auto got = ParseAmount(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.atoms) << c.text;
  }
}

TEST(AmountTest, RefusesAnythingButPlainDecimalText) {
  struct Case {
    std::string text;
    std::string why;
  };
  // A ninth decimal is refused, not rounded. 92233720368.54775808 is one atom above the int64_t
  // maximum that parses in the test above.
  const Case cases[] = {
      {"", "expected a decimal number of DVNT"},     {".", "expected a decimal number of DVNT"},
      {"-1", "expected a decimal number of DVNT"},   {"+1", "expected a decimal number of DVNT"},
      {"1e3", "expected a decimal number of DVNT"},  {" 1", "expected a decimal number of DVNT"},
      {"1,5", "expected a decimal number of DVNT"},  {"1.2.3", "expected a decimal number of DVNT"},
      {"0x10", "expected a decimal number of DVNT"}, {"0.000000001", "more than 8 decimals"},
      {"92233720368.54775808", "too large"},         {"99999999999999999999", "too large"},
  };
  for (const Case& c : cases) {
    auto got = ParseAmount(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), "invalid amount \"" + c.text + "\": " + c.why);
  }
}

TEST(AmountTest, PrintsAllEightDecimalsAndRoundTrips) {
  struct Case {
    int64_t atoms;
    std::string text;
  };
  const Case cases[] = {
      {0, "0.00000000"},
      {1, "0.00000001"},
      {100'000'000, "1.00000000"},
      {2'100'000'000'000'001, "21000000.00000001"},
      {-150'000'000, "-1.50000000"},
      {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
      {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatAmount(c.atoms), c.text);
    // The parser takes no sign, so negative amounts are checked in print alone. The minimum is
    // listed because its magnitude does not fit in int64_t.
    if (c.atoms >= 0) {
      EXPECT_EQ(ParseAmount(c.text), c.atoms) << c.text;
    }
  }
}

}  // namespace
}  // namespace dvnt::cli
