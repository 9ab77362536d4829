#include "consensus/pow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "consensus/compact.h"
#include "crypto/keccak.h"
#include "util/hex.h"

namespace dvnt::crypto {
void PrintTo(NonceLaneForm form, std::ostream* os) { *os << NonceLaneFormName(form); }
}  // namespace dvnt::crypto

namespace dvnt::consensus {
namespace {

using primitives::BlockHeader;

Hash Filled(uint8_t byte) {
  Hash h;
  h.fill(byte);
  return h;
}

// The 32-byte big-endian form of a non-negative value below 2^256.
Hash BigEndian(const mpz_class& value) {
  Hash h{};
  size_t count = 0;
  const size_t bytes = (mpz_sizeinbase(value.get_mpz_t(), 2) + 7) / 8;
  if (value != 0) mpz_export(h.data() + 32 - bytes, &count, 1, 1, 1, 0, value.get_mpz_t());
  return h;
}

TEST(HashMeetsDifficultyTest, ComparesAsBigEndianNumber) {
  // 0x1d00ffff: bytes 0..3 are zero, then ff ff, then zeros.
  const mpz_class target = CompactToBig(0x1d00ffff);
  const Hash at = BigEndian(target);
  EXPECT_EQ(at[4], 0xff);
  EXPECT_EQ(at[5], 0xff);
  EXPECT_TRUE(HashMeetsDifficulty(0x1d00ffff, at));
  EXPECT_TRUE(HashMeetsDifficulty(0x1d00ffff, BigEndian(target - 1)));
  EXPECT_FALSE(HashMeetsDifficulty(0x1d00ffff, BigEndian(target + 1)));

  // Byte 0 is the most significant: a 1 in the last byte is small, in the first byte large.
  Hash low{};
  low[31] = 1;
  Hash high{};
  high[0] = 1;
  EXPECT_TRUE(HashMeetsDifficulty(0x1d00ffff, low));
  EXPECT_FALSE(HashMeetsDifficulty(0x1d00ffff, high));
}

TEST(HashMeetsDifficultyTest, ZeroNegativeAndOversizedTargets) {
  Hash one{};
  one[31] = 1;
  EXPECT_TRUE(HashMeetsDifficulty(0, Filled(0)));
  EXPECT_FALSE(HashMeetsDifficulty(0, one));
  EXPECT_FALSE(HashMeetsDifficulty(0x04923456, Filled(0)));    // negative: never met
  EXPECT_TRUE(HashMeetsDifficulty(0x21010000, Filled(0xff)));  // 2^256: above every hash
  // 0x2100ffff is 2^256 - 2^240, the largest target that fits 256 bits in shortest form.
  EXPECT_FALSE(HashMeetsDifficulty(0x2100ffff, Filled(0xff)));
  EXPECT_TRUE(HashMeetsDifficulty(0x2100ffff, BigEndian(CompactToBig(0x2100ffff))));
}

// The miner's precomputed byte comparison must agree with the big-integer test everywhere.
TEST(PowTargetTest, AgreesWithHashMeetsDifficulty) {
  const uint32_t all_bits[] = {0x1d00ffff, 0x207fffff, 0x2000ffff, 0x03000001, 0x01003456,
                               0,          0x04923456, 0x1d80ffff, 0x21010000, 0x2100ffff,
                               0x20ffffff, 0xff7fffff, 0x01800000, 0x22000001};
  std::vector<Hash> hashes = {Filled(0), Filled(0xff), Filled(0x7f), Filled(0x80)};
  for (uint32_t bits : all_bits) {
    const mpz_class target = CompactToBig(bits);
    if (target < 0 || mpz_sizeinbase(target.get_mpz_t(), 2) > 256) continue;
    hashes.push_back(BigEndian(target));
    if (target > 0) hashes.push_back(BigEndian(target - 1));
    if (target < (mpz_class(1) << 256) - 1) hashes.push_back(BigEndian(target + 1));
  }
  for (uint32_t bits : all_bits) {
    const PowTarget target(bits);
    for (const Hash& hash : hashes) {
      EXPECT_EQ(target.IsMetBy(hash), HashMeetsDifficulty(bits, hash))
          << std::hex << bits << " " << util::ToHex(hash);
      // The search's first test on the leading 8 bytes never turns a winner away.
      uint64_t leading = 0;
      for (size_t i = 0; i < 8; ++i) leading = leading << 8 | hash[i];
      if (target.IsMetBy(hash)) {
        EXPECT_LE(leading, target.LeadingBound()) << std::hex << bits << " " << util::ToHex(hash);
      }
    }
    // ... and lets through no more than it must: the bound followed by zeros wins where any
    // hash can.
    if (HashMeetsDifficulty(bits, Filled(0))) {
      Hash at_bound{};
      for (size_t i = 0; i < 8; ++i) {
        at_bound[i] = static_cast<uint8_t>(target.LeadingBound() >> (56 - 8 * i));
      }
      EXPECT_TRUE(target.IsMetBy(at_bound)) << std::hex << bits;
    }
  }
}

BlockHeader SampleHeader(uint32_t bits, uint8_t seed) {
  BlockHeader h;
  h.Version = 1;
  h.PreviousHash = Filled(seed);
  h.MerkleRoot = Filled(static_cast<uint8_t>(seed + 1));
  h.Timestamp = 1'700'000'000 + seed;
  h.Bits = bits;
  h.Nonce = 0xdeadbeef;  // the search starts from 0 whatever was there
  h.Height = 1000 + seed;
  return h;
}

// The search returns the first nonce that meets the target and touches no other field.
TEST(MineBlockTest, FindsTheFirstWinningNonce) {
  for (uint32_t bits : {0x207fffffu, 0x2000ffffu}) {
    for (uint8_t seed : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << std::hex << bits << " seed " << int(seed));
      BlockHeader header = SampleHeader(bits, seed);
      const BlockHeader before = header;
      ASSERT_TRUE(MineBlock(std::stop_token{}, header));
      EXPECT_TRUE(HashMeetsDifficulty(bits, header.Hash()));

      BlockHeader check = before;
      check.Nonce = header.Nonce;
      EXPECT_EQ(header, check);
      for (uint64_t n = 0; n < header.Nonce; ++n) {
        check.Nonce = n;
        EXPECT_FALSE(HashMeetsDifficulty(bits, check.Hash())) << "nonce " << n;
      }
    }
  }
}

TEST(MineBlockTest, CancelledBeforehandHashesNothing) {
  std::stop_source source;
  source.request_stop();
  // Every hash meets a target of 2^256, so any attempt would have succeeded.
  BlockHeader header = SampleHeader(0x21010000, 1);
  bool called = false;
  EXPECT_FALSE(MineBlock(source.get_token(), header, [&](uint64_t) { called = true; }));
  EXPECT_EQ(header.Nonce, 0u);
  EXPECT_FALSE(called);
}

TEST(MineBlockTest, StopsWhenAskedFromAnotherThread) {
  std::stop_source source;
  BlockHeader header = SampleHeader(0x04923456, 1);  // a negative target is never met
  std::jthread stopper([&source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    source.request_stop();
  });
  EXPECT_FALSE(MineBlock(source.get_token(), header));
  EXPECT_GT(header.Nonce, 0u);  // it did search
}

// Progress reports the next nonce about once a second; a stop requested from the callback takes
// effect before that nonce is hashed.
TEST(MineBlockTest, ReportsProgressAndStopsFromTheCallback) {
  std::stop_source source;
  BlockHeader header = SampleHeader(0x03000001, 2);  // target 1: out of reach
  std::vector<uint64_t> reports;
  const auto start = std::chrono::steady_clock::now();
  const bool found = MineBlock(source.get_token(), header, [&](uint64_t nonce) {
    reports.push_back(nonce);
    if (reports.size() == 2) source.request_stop();
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(found);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_GT(reports[0], 0u);
  EXPECT_GT(reports[1], reports[0]);
  EXPECT_EQ(header.Nonce, reports[1]);
  EXPECT_GE(elapsed, std::chrono::seconds(2));
}

// Every lane form of the search is held to the one-nonce-at-a-time reference below: the same
// winning nonce wherever it falls in a batch, the lowest when several lanes of a batch win, and no
// nonce beyond 2^64 - 1. A form this processor lacks is reported as skipped.
constexpr uint64_t kLastNonce = std::numeric_limits<uint64_t>::max();

// The first nonce from first to 2^64 - 1 (at most limit of them) whose header meets bits, by the
// one-lane header hash and the big-integer comparison.
std::optional<uint64_t> ReferenceSearch(BlockHeader header, uint64_t first, uint64_t limit) {
  for (uint64_t i = 0; i < limit; ++i) {
    header.Nonce = first + i;
    if (HashMeetsDifficulty(header.Bits, crypto::DoubleSHA3256Header(header.Serialize()))) {
      return header.Nonce;
    }
    if (header.Nonce == kLastNonce) break;
  }
  return std::nullopt;
}

class MineBlockFormTest : public ::testing::TestWithParam<crypto::NonceLaneForm> {
 protected:
  void SetUp() override {
    if (!crypto::NonceLaneFormAvailable(GetParam())) {
      GTEST_SKIP() << "this processor (or its operating system) does not support the "
                   << crypto::NonceLaneFormName(GetParam()) << " instructions";
    }
  }
  // Runs the search in the form under test and checks that only the nonce changed.
  bool Mine(BlockHeader& header, uint64_t first = 0) {
    const BlockHeader before = header;
    const bool found = MineBlock(GetParam(), std::stop_token{}, header, {}, first);
    BlockHeader check = before;
    check.Nonce = header.Nonce;
    EXPECT_EQ(header, check);
    return found;
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, MineBlockFormTest,
                         ::testing::Values(crypto::NonceLaneForm::kScalar,
                                           crypto::NonceLaneForm::kAvx2,
                                           crypto::NonceLaneForm::kAvx512),
                         [](const auto& info) {
                           return std::string(crypto::NonceLaneFormName(info.param));
                         });

// Headers whose first winner falls on every position of an 8-lane batch (so on the first and the
// last lane of both the 4- and the 8-lane forms), at a target met by about one hash in 32; then
// targets met by every other hash and by every hash, where several lanes of the winning batch win
// and the lowest must be taken.
TEST_P(MineBlockFormTest, FindsTheSameNonceAsOneAtATime) {
  std::array<int, 8> positions{};
  int cases = 0;
  for (uint8_t seed = 0; seed < 250 && cases < 24; ++seed) {
    BlockHeader header = SampleHeader(0x2007ffff, seed);
    const std::optional<uint64_t> want = ReferenceSearch(header, 0, 4096);
    ASSERT_TRUE(want.has_value());
    if (positions[*want % 8] >= 3) continue;
    ++positions[*want % 8];
    ++cases;
    ASSERT_TRUE(Mine(header)) << "seed " << int(seed);
    EXPECT_EQ(header.Nonce, *want) << "seed " << int(seed);
  }
  for (int count : positions) ASSERT_EQ(count, 3) << "the table missed a lane position";

  int batches_with_several_winners = 0;
  for (uint8_t seed = 0; seed < 16; ++seed) {
    BlockHeader header = SampleHeader(0x207fffff, seed);
    const uint64_t want = ReferenceSearch(header, 0, 4096).value();
    const uint64_t batch = want - want % 8;
    if (ReferenceSearch(header, want + 1, batch + 8 - (want + 1)).has_value()) {
      ++batches_with_several_winners;
    }
    ASSERT_TRUE(Mine(header));
    EXPECT_EQ(header.Nonce, want) << "seed " << int(seed);
  }
  EXPECT_GT(batches_with_several_winners, 0);

  BlockHeader header = SampleHeader(0x21010000, 1);  // every hash meets 2^256
  ASSERT_TRUE(Mine(header));
  EXPECT_EQ(header.Nonce, 0u);
}

// The last nonces before the wrap: winners among them are found as one at a time finds them;
// failing them all ends the search with nonce 0, never with a lane that wrapped to 0 and up, even
// when a search from an unaligned nonce makes the last batch run over the wrap.
TEST_P(MineBlockFormTest, LastNoncesBeforeTheWrap) {
  for (uint64_t first : {kLastNonce - 255, kLastNonce - 254, kLastNonce - 3}) {
    for (uint8_t seed = 0; seed < 8; ++seed) {
      BlockHeader header = SampleHeader(0x2007ffff, seed);
      const std::optional<uint64_t> want = ReferenceSearch(header, first, 256);
      SCOPED_TRACE(testing::Message() << "first " << first << " seed " << int(seed));
      EXPECT_EQ(Mine(header, first), want.has_value());
      EXPECT_EQ(header.Nonce, want.value_or(0));
    }
  }

  BlockHeader never = SampleHeader(0x03000001, 1);  // target 1: out of reach
  EXPECT_FALSE(Mine(never, kLastNonce - 63));
  EXPECT_EQ(never.Nonce, 0u);

  // Headers whose nonces 2^64 - 3 .. 2^64 - 1 lose while one of 0 .. 4, which the wrapped lanes
  // of that last batch compute, would win.
  int checked = 0;
  for (uint8_t seed = 0; seed < 64 && checked < 4; ++seed) {
    BlockHeader header = SampleHeader(0x207fffff, seed);
    if (ReferenceSearch(header, kLastNonce - 2, 3).has_value()) continue;
    if (!ReferenceSearch(header, 0, 5).has_value()) continue;
    ++checked;
    EXPECT_FALSE(Mine(header, kLastNonce - 2)) << "seed " << int(seed);
    EXPECT_EQ(header.Nonce, 0u);
  }
  EXPECT_EQ(checked, 4);
}

// Cancellation is noticed per batch: a search stopped beforehand hashes nothing in any form, and
// one stopped from the progress callback stops at the nonce it reported, a batch boundary.
TEST_P(MineBlockFormTest, StopsBeforeTheNextBatch) {
  std::stop_source cancelled;
  cancelled.request_stop();
  BlockHeader header = SampleHeader(0x21010000, 1);
  EXPECT_FALSE(MineBlock(GetParam(), cancelled.get_token(), header, {}, 12345));
  EXPECT_EQ(header.Nonce, 12345u);

  std::stop_source source;
  header = SampleHeader(0x03000001, 2);
  uint64_t reported = 0;
  EXPECT_FALSE(MineBlock(GetParam(), source.get_token(), header, [&](uint64_t nonce) {
    reported = nonce;
    source.request_stop();
  }));
  EXPECT_GT(reported, 0u);
  EXPECT_EQ(reported % crypto::NonceLaneCount(GetParam()), 0u);
  EXPECT_EQ(header.Nonce, reported);
}

}  // namespace
}  // namespace dvnt::consensus
