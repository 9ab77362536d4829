#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "util/hex.h"

namespace dvnt::crypto {

// Names the form in test names and failure messages.
std::string FormName(KeccakForm form) { return form == KeccakForm::kBaseline ? "Baseline" : "Bmi"; }
void PrintTo(KeccakForm form, std::ostream* os) { *os << FormName(form); }

namespace {

using Header = std::array<uint8_t, 96>;

Header Filled(uint8_t byte) {
  Header h;
  h.fill(byte);
  return h;
}

// Fixed patterns that stress every lane the same way, then seeded random headers; among those,
// some differ from a base header in one bit only, so a lane or byte mixed up in loading shows.
std::vector<Header> HeaderTable() {
  std::vector<Header> table = {Filled(0x00), Filled(0xff), Filled(0x80), Filled(0x01)};
  Header counter;
  for (size_t i = 0; i < counter.size(); ++i) counter[i] = static_cast<uint8_t>(i);
  table.push_back(counter);
  for (size_t i = 0; i < counter.size(); ++i) counter[i] = static_cast<uint8_t>(0xff - i);
  table.push_back(counter);

  std::mt19937_64 rng(20240611);
  for (int n = 0; n < 200; ++n) {
    Header h;
    for (uint8_t& b : h) b = static_cast<uint8_t>(rng());
    table.push_back(h);
  }
  const Header base = table.back();
  for (size_t bit = 0; bit < 8 * base.size(); bit += 5) {
    Header h = base;
    h[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    table.push_back(h);
  }
  return table;
}

// Each compiled form of the permutation is checked on its own; one this CPU cannot run is
// skipped, and the default entry points are checked as well.
class KeccakTest : public ::testing::TestWithParam<KeccakForm> {
 protected:
  void SetUp() override {
    if (!KeccakFormAvailable(GetParam())) GTEST_SKIP() << "form not available on this CPU";
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, KeccakTest,
                         ::testing::Values(KeccakForm::kBaseline, KeccakForm::kBmi),
                         [](const auto& info) { return FormName(info.param); });

TEST_P(KeccakTest, DoubleSha3HeaderMatchesOpenSsl) {
  for (const Header& h : HeaderTable()) {
    const std::string want = util::ToHex(SHA3256OpenSSL(SHA3256OpenSSL(h)));
    ASSERT_EQ(util::ToHex(DoubleSHA3256(h)), want) << util::ToHex(h);
    ASSERT_EQ(util::ToHex(DoubleSHA3256Header(GetParam(), h)), want) << util::ToHex(h);
    ASSERT_EQ(util::ToHex(DoubleSHA3256Header(h)), want) << util::ToHex(h);
  }
}

TEST_P(KeccakTest, Sha3ShortKnownAnswers) {
  EXPECT_EQ(util::ToHex(SHA3256Short(GetParam(), {})),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(util::ToHex(SHA3256Short(GetParam(), AsBytes("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

// Every message length puts the domain byte at a different place in its lane; at 135 it shares
// the last byte of the block with the final padding bit, and from 136 on the input no longer fits
// one block.
TEST_P(KeccakTest, Sha3ShortMatchesOpenSslAtEveryLength) {
  std::mt19937_64 rng(7);
  Bytes data(3 * kSHA3256Rate);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (size_t length = 0; length <= data.size(); ++length) {
    const ByteView message(data.data(), length);
    const std::string want = util::ToHex(SHA3256OpenSSL(message));
    ASSERT_EQ(util::ToHex(SHA3256(message)), want) << "length " << length;
    ASSERT_EQ(util::ToHex(SHA3256Short(GetParam(), message)), want) << "length " << length;
    ASSERT_EQ(util::ToHex(SHA3256Short(message)), want) << "length " << length;
  }
}

}  // namespace
}  // namespace dvnt::crypto
