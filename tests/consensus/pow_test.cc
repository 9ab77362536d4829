#include "consensus/pow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <vector>

#include "consensus/compact.h"
#include "util/hex.h"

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

}  // namespace
}  // namespace dvnt::consensus
