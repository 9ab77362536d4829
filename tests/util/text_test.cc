// Small text helpers: durations, hex, quoting and lexical paths.
#include "util/text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/duration.h"
#include "util/hex.h"
#include "util/path.h"

namespace dvnt::util {
namespace {

using namespace std::chrono_literals;

// From one second up, units start at the largest nonzero one and the smaller ones stay even when
// zero: 1h gives "1h0m0s". Below a second a single unit carries the fraction, so 1500us gives
// "1.5ms".
TEST(DurationTest, FormatsAsHoursMinutesSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {15s, "15s"},
      {5min, "5m0s"},
      {1min, "1m0s"},
      {90min, "1h30m0s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {12us, "12µs"},
      {7ns, "7ns"},
      {-90s, "-1m30s"},
      {100h + 1ns, "100h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// A bare "0" needs no unit, but "5" does. The sign belongs to the whole duration and may stand
// only in front, so "-2m" parses and "1h-5m" does not.
TEST(DurationTest, ParsesUnitsFractionsAndSigns) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0s},      {"90s", 90s}, {"1h30m", 90min}, {"1.5h", 90min}, {"300ms", 300ms},
      {"2us", 2us},   {"2µs", 2us}, {"5ns", 5ns},     {"-2m", -2min},  {"+3s", 3s},
      {".5s", 500ms}, {"1.s", 1s},  {"1m0s", 1min},   {"0s", 0s},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences d.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // The last two add up past the 64-bit range: refused, not wrapped round to a small value.
  for (const char* bad :
       {"", "5", "s", "1x", "1.5", "-", ".s", "1h-5m", "9999999999h",
        "9223372036854775808ns9223372036854775808ns", "9223372036854775807ns1ns"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("12").error().message(), "missing unit in duration \"12\"");
  EXPECT_EQ(ParseDuration("3d").error().message(), "unknown unit \"d\" in duration \"3d\"");
}

// Input may mix upper and lower case; output is lower case. An odd number of digits is refused,
// and "0g" shows that the second digit of a pair is checked too.
TEST(HexTest, RoundTripAndRefusals) {
  Bytes data = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(ToHex(data), "000fa5ff");
  EXPECT_EQ(FromHex("000FA5ff").value(), data);
  EXPECT_EQ(FromHex("").value(), Bytes{});
  EXPECT_FALSE(FromHex("abc").has_value());
  EXPECT_FALSE(FromHex("zz").has_value());
  EXPECT_FALSE(FromHex("0g").has_value());
}

TEST(QuoteTest, EscapesLikeGoQuoting) {
  EXPECT_EQ(Quote("Mainnet"), "\"Mainnet\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\tnl\n"), "\"tab\\tnl\\n\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  // Only well-formed UTF-8 passes through: stray, overlong and surrogate sequences are escaped
  // byte by byte, and characters that would be invisible are escaped as code points.
  EXPECT_EQ(Quote("x\xf9\x81\x82"), "\"x\\xf9\\x81\\x82\"");
  // An overlong form: three bytes that would decode to U+0000.
  EXPECT_EQ(Quote("\xe0\x80\x80"), "\"\\xe0\\x80\\x80\"");
  // Would decode to U+D800, the first surrogate.
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");
  // Would decode to U+110000, one past the last code point, U+10FFFF.
  EXPECT_EQ(Quote("\xf4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\"");
  EXPECT_EQ(Quote("\xc2\x85|\xe2\x80\x8b|\xef\xbb\xbf"), "\"\\u0085|\\u200b|\\ufeff\"");
  EXPECT_EQ(Quote("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");
}

// Cleaning works on the text alone. A ".." removes the part before it, vanishes at the root
// ("/../x" gives "/x") and stays when a relative path has nothing left to remove ("a/../.." gives
// "..").
TEST(PathTest, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},       {"/", "/"},        {"a//b/./c/", "a/b/c"},
      {"/../x", "/x"}, {"a/../..", ".."}, {"./a/b/../c", "a/c"},
      {"//x//", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"/home/u", ".dorvante"}), "/home/u/.dorvante");
  // Empty parts are skipped; a plain join with "/" would turn this into an absolute path.
  EXPECT_EQ(JoinPath({"", ".dorvante"}), ".dorvante");
  EXPECT_EQ(JoinPath({"/tmp/x/", "./testnet"}), "/tmp/x/testnet");
  // With nothing to join the result stays empty, unlike CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(TrimSpace("  a:1 \t"), "a:1");
}

TEST(TextTest, SplitListTrimsAndDropsEmptyItems) {
  EXPECT_EQ(SplitList(""), std::vector<std::string>{});
  // The empty items come from the double comma and from the comma at the end.
  EXPECT_EQ(SplitList(" a , b,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace dvnt::util
