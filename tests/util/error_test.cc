/*
 * Checks that errors gain context as they are wrapped yet are recognised by identity and not by
 * text, and that a Result holds either a value or such an error. The tests share one sentinel,
 * which they wrap, copy and then look for.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace dvnt {
namespace {

const Error kSentinel("key not found");

TEST(ErrorTest, WrapReadsAsContextThenInner) {
  Error inner = Error::Format("get block {}: {}", "ab", kSentinel.message());
  // The inner Wrap puts "store: " before the sentinel's text, and Wrapf puts its formatted text
  // before that; {:02x} turns 0xab into "ab".
  Error outer = Error::Wrapf(Error::Wrap("store", kSentinel), "load side block {:02x}", 0xab);
  EXPECT_EQ(outer.message(), "load side block ab: store: key not found");
  EXPECT_EQ(inner.message(), "get block ab: key not found");
}

TEST(ErrorTest, IdentitySurvivesAnyDepthOfWrappingAndCopies) {
  Error err = kSentinel;
  for (int depth = 0; depth < 10; ++depth) {
    // Even depths use Wrap and odd ones Wrapping, so the search must get through both kinds of
    // layer, mixed ten deep.
    err = depth % 2 == 0 ? Error::Wrap("layer", err) : Error::Wrapping("explicit message", err);
    Error copy = err;
    EXPECT_TRUE(Is(copy, kSentinel)) << "depth " << depth;
  }
  EXPECT_TRUE(err.Is(err));
}

TEST(ErrorTest, EqualTextIsNotIdentity) {
  Error lookalike("key not found");
  EXPECT_FALSE(Is(lookalike, kSentinel));
  EXPECT_FALSE(Is(Error::Wrap("ctx", lookalike), kSentinel));
  EXPECT_FALSE(Is(kSentinel, Error::Wrap("ctx", kSentinel)));  // identity looks inward only
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return Failf("odd number {}", n);
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd number 3");
}

}  // namespace
}  // namespace dvnt
