#include "crypto/keccak_lanes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "util/hex.h"

namespace dvnt::crypto {

void PrintTo(NonceLaneForm form, std::ostream* os) { *os << NonceLaneFormName(form); }

namespace {

using Header = std::array<uint8_t, 96>;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Header WithNonce(Header h, uint64_t nonce) {
  for (size_t i = 0; i < 8; ++i) h[kHeaderNonceOffset + i] = static_cast<uint8_t>(nonce >> (8 * i));
  return h;
}

// Fixed patterns, seeded random headers, and headers that differ from one of them in a single bit
// outside the nonce: a lane of the precomputed first round mixed up shows in one of those. The
// nonce bytes are left random, as the hasher must ignore them.
std::vector<Header> HeaderTable() {
  std::vector<Header> table;
  for (uint8_t byte : {0x00, 0xff, 0x80, 0x01}) {
    Header h;
    h.fill(byte);
    table.push_back(h);
  }
  Header counter;
  for (size_t i = 0; i < counter.size(); ++i) counter[i] = static_cast<uint8_t>(i);
  table.push_back(counter);

  std::mt19937_64 rng(20250301);
  for (int n = 0; n < 40; ++n) {
    Header h;
    for (uint8_t& b : h) b = static_cast<uint8_t>(rng());
    table.push_back(h);
  }
  const Header base = table.back();
  for (size_t bit = 0; bit < 8 * base.size(); bit += 3) {
    if (bit / 8 >= kHeaderNonceOffset && bit / 8 < kHeaderNonceOffset + 8) continue;
    Header h = base;
    h[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    table.push_back(h);
  }
  return table;
}

// First nonces of a batch: the start, lane boundaries, a carry out of the low 32 bits, the last
// batch before the nonce wraps and batches that run over the wrap to 0.
std::vector<uint64_t> FirstNonces(size_t lanes) {
  return {0,
          1,
          lanes - 1,
          lanes,
          0x00000000ffffffffu - 2,
          0x0123456789abcdefu,
          0x8000000000000000u - 1,
          kMax - (lanes - 1),
          kMax - 2,
          kMax};
}

// Each form is checked on its own against the one-lane reference and OpenSSL; a form this
// processor cannot run is reported as skipped, not passed.
class NonceLanesTest : public ::testing::TestWithParam<NonceLaneForm> {
 protected:
  void SetUp() override {
    if (!NonceLaneFormAvailable(GetParam())) {
      GTEST_SKIP() << "this processor (or its operating system) does not support the "
                   << NonceLaneFormName(GetParam()) << " instructions";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, NonceLanesTest,
                         ::testing::Values(NonceLaneForm::kScalar, NonceLaneForm::kAvx2,
                                           NonceLaneForm::kAvx512),
                         [](const auto& info) {
                           return std::string(NonceLaneFormName(info.param));
                         });

TEST_P(NonceLanesTest, EveryLaneMatchesTheReferenceAndOpenSsl) {
  constexpr uint64_t kUntouched = 0x5a5a5a5a5a5a5a5a;
  for (const Header& header : HeaderTable()) {
    const HeaderNonceHasher hasher(header, GetParam());
    ASSERT_EQ(hasher.form(), GetParam());
    const size_t lanes = hasher.lanes();
    ASSERT_EQ(lanes, NonceLaneCount(GetParam()));
    for (uint64_t first : FirstNonces(lanes)) {
      NonceLaneDigests out;
      for (auto& word : out.words) std::fill(std::begin(word), std::end(word), kUntouched);
      hasher.Hash(first, out);
      for (size_t lane = 0; lane < lanes; ++lane) {
        const Header h = WithNonce(header, first + lane);  // wraps modulo 2^64, as the lanes do
        SCOPED_TRACE(testing::Message() << util::ToHex(h) << " lane " << lane);
        const Hash got = out.Get(lane);
        ASSERT_EQ(util::ToHex(got), util::ToHex(DoubleSHA3256Header(h)));
        ASSERT_EQ(util::ToHex(got), util::ToHex(DoubleSHA3256(h)));
        uint64_t leading = 0;
        for (size_t i = 0; i < 8; ++i) leading = leading << 8 | got[i];
        ASSERT_EQ(out.Leading(lane), leading);
      }
      for (size_t lane = lanes; lane < kMaxNonceLanes; ++lane) {
        for (const auto& word : out.words) ASSERT_EQ(word[lane], kUntouched) << "lane " << lane;
      }
    }
  }
}

// A long run of consecutive batches, as the search makes them, against the reference.
TEST_P(NonceLanesTest, ConsecutiveBatchesMatchTheReference) {
  Header header;
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(3 * i + 1);
  const HeaderNonceHasher hasher(header, GetParam());
  NonceLaneDigests out;
  for (uint64_t first = 0; first < 4096; first += hasher.lanes()) {
    hasher.Hash(first, out);
    for (size_t lane = 0; lane < hasher.lanes(); ++lane) {
      ASSERT_EQ(out.Get(lane), DoubleSHA3256Header(WithNonce(header, first + lane)))
          << "nonce " << first + lane;
    }
  }
}

TEST(NonceLaneFormTest, FastestIsAvailableAndWidest) {
  const NonceLaneForm fastest = FastestNonceLaneForm();
  EXPECT_TRUE(NonceLaneFormAvailable(fastest));
  for (NonceLaneForm form :
       {NonceLaneForm::kScalar, NonceLaneForm::kAvx2, NonceLaneForm::kAvx512}) {
    if (NonceLaneFormAvailable(form)) {
      EXPECT_LE(NonceLaneCount(form), NonceLaneCount(fastest)) << NonceLaneFormName(form);
    }
  }
  EXPECT_TRUE(NonceLaneFormAvailable(NonceLaneForm::kScalar));
  EXPECT_EQ(HeaderNonceHasher(Header{}).form(), fastest);
}

}  // namespace
}  // namespace dvnt::crypto
