/*
 * Runs a FlagSet through command lines it accepts and refuses, checking the values it stores, the
 * errors it reports and its help text. Each parse case builds a fresh Fixture, hands Parse an
 * argument list, then reads either the bound variables or the returned error. ParseInt is also
 * called directly for the ends of the 64-bit range and for digit separators.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dvnt::config {
namespace {

// A small flag set of every kind, with the values it ends up with.
struct Fixture {
  // These initial values double as the defaults: they remain when a flag is not given, and the
  // usage test expects them in its text.
  std::string name = "default";
  bool on = false;
  bool on_by_default = true;
  int64_t count = 7;
  std::chrono::nanoseconds wait = std::chrono::minutes(5);
  FlagSet flags;
  // The flags keep the addresses of this object's members, and Parse writes through them, so the
  // Fixture must stay in place while its flags are in use.
  Fixture() {
    flags.String("name", &name, "a name");
    flags.Bool("on", &on, "switch");
    flags.Bool("keep", &on_by_default, "on unless =false");
    flags.Int("count", &count, "a count");
    flags.Duration("wait", &wait, "how long");
  }
};

TEST(FlagSetTest, AcceptedForms) {
  using namespace std::chrono_literals;
  // Each row lists the state of all five variables, so a flag that wrongly changes another one's
  // value is caught too.
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool on;
    bool keep;
    int64_t count;
    std::chrono::nanoseconds wait;
  } cases[] = {
      {{}, "default", false, true, 7, 5min},
      {{"-name", "x"}, "x", false, true, 7, 5min},
      {{"--name=x"}, "x", false, true, 7, 5min},
      {{"-name=", "-on"}, "", true, true, 7, 5min},
      {{"--name", "-on"}, "-on", false, true, 7, 5min},  // a string takes the next argument
      {{"-on", "-keep=false"}, "default", true, false, 7, 5min},
      {{"-keep", "false", "-on"}, "default", false, true, 7, 5min},  // "false" ends the flags
      {{"-on=T", "-keep=0"}, "default", true, false, 7, 5min},
      {{"-count", "0x1F"}, "default", false, true, 31, 5min},
      {{"-count=0o17"}, "default", false, true, 15, 5min},
      {{"-count=017"}, "default", false, true, 15, 5min},
      {{"-count=0b101"}, "default", false, true, 5, 5min},
      {{"-count=-12"}, "default", false, true, -12, 5min},
      {{"-count=100_000"}, "default", false, true, 100000, 5min},
      {{"-count=0"}, "default", false, true, 0, 5min},
      {{"-wait=1.5h"}, "default", false, true, 7, 90min},
      {{"-wait", "0"}, "default", false, true, 7, 0s},
      {{"-name=a", "--name=b"}, "b", false, true, 7, 5min},  // last value wins
      {{"x", "-on"}, "default", false, true, 7, 5min},       // stops at the first non-flag
      {{"-", "-on"}, "default", false, true, 7, 5min},       // a lone dash is not a flag
      {{"--", "-on"}, "default", false, true, 7, 5min},      // stops after a lone --
  };
  for (const auto& c : cases) {
    // Parse changes the variables, so reusing one Fixture would carry values from one row into the
    // next.
    Fixture f;
    auto st = f.flags.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(st.has_value()) << label << ": " << st.error().message();
    EXPECT_EQ(f.name, c.name) << label;
    EXPECT_EQ(f.on, c.on) << label;
    EXPECT_EQ(f.on_by_default, c.keep) << label;
    EXPECT_EQ(f.count, c.count) << label;
    EXPECT_EQ(f.wait, c.wait) << label;
  }
}

// Unknown flags are reported with one dash however many were typed, while syntax errors quote the
// argument unchanged. In the integer rows, 08 fails because a leading 0 selects octal, and
// 9223372036854775808 is one above INT64_MAX.
TEST(FlagSetTest, RefusedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-count", "abc"}, "invalid value \"abc\" for flag -count: parse error"},
      {{"-count=0x"}, "invalid value \"0x\" for flag -count: parse error"},
      {{"-count=08"}, "invalid value \"08\" for flag -count: parse error"},
      {{"-count=_1"}, "invalid value \"_1\" for flag -count: parse error"},
      {{"-count=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-wait=5"}, "invalid value \"5\" for flag -wait: missing unit in duration \"5\""},
      {{"---on"}, "bad flag syntax: ---on"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.flags.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(Is(st.error(), ErrBadCommandLine));
  }
  // The Fixture registers no help flag, yet these spellings must give ErrHelp instead of the error
  // for an undefined flag.
  for (const char* help : {"-h", "--help", "-help"}) {
    Fixture f;
    auto st = f.flags.Parse(std::vector<std::string>{help});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrHelp)) << help;
  }
}

TEST(FlagSetTest, IntegerLimits) {
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseInt("0x7fffffffffffffff").value(), INT64_MAX);
  // This is 2^64, which would wrap to 0 in unsigned 64-bit arithmetic, so overflow must be noticed
  // while digits accumulate.
  EXPECT_FALSE(ParseInt("18446744073709551616").has_value());
  EXPECT_FALSE(ParseInt("").has_value());
  EXPECT_FALSE(ParseInt("1__0").has_value());
  EXPECT_FALSE(ParseInt("10_").has_value());
  // One underscore may follow the base prefix or sit between digits, but not be doubled or
  // trailing; here 1 * 16 + 15 = 31.
  EXPECT_EQ(ParseInt("0x_1F").value(), 31);
}

TEST(FlagSetTest, UsageListsEveryFlagWithHelpAndNonZeroDefault) {
  Fixture f;
  std::string usage = f.flags.Usage("node");
  // Flags come out sorted by name, not in the order registered, and a false default is left out,
  // as for -on.
  EXPECT_EQ(usage,
            "Usage of node:\n"
            "  -count int\n    \ta count (default 7)\n"
            "  -keep\n    \ton unless =false (default true)\n"
            "  -name string\n    \ta name (default \"default\")\n"
            "  -on\n    \tswitch\n"
            "  -wait duration\n    \thow long (default 5m0s)\n");
}

}  // namespace
}  // namespace dvnt::config
