// SipHash-2-4 against the reference implementation's published vectors.
#include "crypto/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/test_util.h"

namespace dvnt::crypto {
namespace {

using testing::Hex;

// Rows of the reference implementation's 64-entry table: key 00 01 .. 0f, message 00 01 .. (len-1),
// result as its 8 little-endian bytes.
TEST(SipHashTest, MatchesPublishedVectors) {
  struct Row {
    size_t len;
    const char* out;
  };
  const Row rows[] = {
      {0, "310e0edd47db6f72"},  {1, "fd67dc93c539f874"},  {2, "5a4fa9d909806c0d"},
      {7, "37d1018bf50002ab"},  {8, "6224939a79f5f593"},  {9, "b0e4a90bdf82009e"},
      {15, "e545be4961ca29a1"}, {16, "db9bc2577fcc2a3f"}, {63, "724506eb4c328a95"},
  };
  const uint64_t k0 = 0x0706050403020100ULL;
  const uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  for (const Row& row : rows) {
    Bytes msg(row.len);
    for (size_t i = 0; i < row.len; ++i) msg[i] = static_cast<uint8_t>(i);
    const Bytes want = Hex(row.out);
    ASSERT_EQ(want.size(), 8u);
    EXPECT_EQ(siphash24(k0, k1, msg), ReadLE<uint64_t>(want.data())) << "length " << row.len;
  }
}

}  // namespace
}  // namespace dvnt::crypto
