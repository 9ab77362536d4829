// The device search on a real OpenCL device (on a machine without a graphics card: the processor
// driver the test script installs). Its hashes must equal the host's lane for lane, its winner must
// be the one a search of one nonce at a time finds, and the 64-bit nonce must survive the 32-bit
// carry and the end of the range.
//
// Without any OpenCL device the tests skip, unless DVNT_REQUIRE_OPENCL is set (as scripts/test
// does, having installed the driver): then a missing device is a failure, not a skip.
#include "mining/gpu_search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stop_token>
#include <thread>

#include "consensus/pow.h"
#include "crypto/keccak.h"
#include "util/hex.h"

namespace dvnt::mining {
namespace {

using primitives::BlockHeader;
constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kBatch = 4096;

// Found once per test program: building the kernel is the slow part.
OpenClDevice* Device() {
  static OpenClDevices found = FindOpenClDevices({.batchSize = kBatch});
  return found.devices.empty() ? nullptr : found.devices.front().get();
}

std::string Unavailable() { return FindOpenClDevices({.batchSize = 1}).unavailable; }

#define REQUIRE_DEVICE()                                                          \
  do {                                                                            \
    if (Device() == nullptr) {                                                    \
      if (std::getenv("DVNT_REQUIRE_OPENCL") != nullptr) FAIL() << Unavailable(); \
      GTEST_SKIP() << "no OpenCL device: " << Unavailable();                      \
    }                                                                             \
  } while (0)

BlockHeader FixedHeader() {
  BlockHeader h;
  h.Version = 1;
  for (size_t i = 0; i < 32; ++i) {
    h.PreviousHash[i] = static_cast<uint8_t>(i * 7 + 1);
    h.MerkleRoot[i] = static_cast<uint8_t>(0xff - i * 3);
  }
  h.Timestamp = 1'700'000'000;
  h.Bits = 0x1d00ffff;
  h.Height = 123'456;
  return h;
}

BlockHeader RandomHeader(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::array<uint8_t, primitives::kHeaderSize> bytes;
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return primitives::DeserializeBlockHeader(bytes).value();
}

BlockHeader FlipBit(const BlockHeader& h, size_t bit) {
  auto bytes = h.Serialize();
  bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  return primitives::DeserializeBlockHeader(bytes).value();
}

Hash ScalarHash(BlockHeader h, uint64_t nonce) {
  h.Nonce = nonce;
  return crypto::DoubleSHA3256Header(h.Serialize());
}

// The lowest nonce of [first, first + count) whose hash meets the header's target, one at a time.
std::optional<uint64_t> ScalarWinner(const BlockHeader& h, uint64_t first, uint32_t count) {
  const consensus::PowTarget target(h.Bits);
  for (uint32_t i = 0; i < count; ++i) {
    if (target.IsMetBy(ScalarHash(h, first + i))) return first + i;
  }
  return std::nullopt;
}

// Headers × nonce ranges: every lane of the device equals the host's hash, across the 2^32 carry
// and up to the last nonce, and for a header that differs from another in a single bit anywhere
// (nonce bits included: the device ignores the header's own nonce).
TEST(GpuSearchTest, DeviceHashesEqualTheHostsLaneForLane) {
  REQUIRE_DEVICE();
  std::vector<std::pair<std::string, BlockHeader>> headers = {{"fixed", FixedHeader()},
                                                              {"zero", BlockHeader{}}};
  for (uint64_t seed : {1, 2, 3})
    headers.emplace_back(fmt::format("random {}", seed), RandomHeader(seed));
  for (size_t bit : {0, 35 * 8 + 7, 68 * 8, 79 * 8 + 7, 80 * 8 + 3, 88 * 8, 95 * 8 + 7}) {
    headers.emplace_back(fmt::format("fixed, bit {} flipped", bit), FlipBit(FixedHeader(), bit));
  }
  const std::vector<std::pair<uint64_t, uint32_t>> ranges = {
      {0, 64}, {(uint64_t{1} << 32) - 16, 32}, {kLast - 7, 8}, {0x0123456789abcdefULL, 40}};
  for (const auto& [label, header] : headers) {
    ASSERT_TRUE(Device()->SetHeader(header).has_value());
    for (const auto& [first, count] : ranges) {
      auto hashes = Device()->Hashes(first, count);
      ASSERT_TRUE(hashes.has_value()) << hashes.error().message();
      for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(util::ToHex((*hashes)[i]), util::ToHex(ScalarHash(header, first + i)))
            << label << ", nonce " << first + i;
      }
    }
  }
}

// With a target that about one hash in sixteen meets, a batch holds several winners: the device
// reports the lowest, the one the one-at-a-time search stops at. A target no hash meets (a zero
// mantissa, a negative one) reports nothing; one above every hash reports the first nonce.
TEST(GpuSearchTest, BatchReportsTheLowestWinner) {
  REQUIRE_DEVICE();
  struct Case {
    uint32_t bits;
    uint64_t first;
    uint32_t count;
  };
  const Case cases[] = {
      {0x200fffff, 0, 256},         {0x200fffff, (uint64_t{1} << 32) - 100, 256},
      {0x2000ffff, 1000, 2048},  // about one in 256: the winner sits deep in the batch
      {0x1f00ffff, 0, 4096},     // about one in 65536: usually no winner
      {0x200fffff, kLast - 15, 16}, {0x21010000, 77, 32},  // above 2^256: every hash
      {0x20800001, 0, 256},                                // negative: none
      {0x00000000, 0, 256},                                // zero: only the all-zero hash
  };
  for (uint64_t seed : {11, 12, 13}) {
    BlockHeader header = RandomHeader(seed);
    for (const Case& c : cases) {
      header.Bits = c.bits;
      ASSERT_TRUE(Device()->SetHeader(header).has_value());
      auto found = Device()->SearchBatch(c.first, c.count);
      ASSERT_TRUE(found.has_value()) << found.error().message();
      const std::optional<uint64_t> want = ScalarWinner(header, c.first, c.count);
      const std::optional<uint64_t> got =
          *found ? std::optional<uint64_t>(c.first + **found) : std::nullopt;
      EXPECT_EQ(got, want) << std::hex << "bits " << c.bits << " from " << c.first << " seed "
                           << seed;
    }
  }
}

// The batch search over whole headers: it finds what the host's own search finds from the same
// nonce, counts each batch it hashed, ends at 2^64 - 1 with the last batch cut short, and a search
// asked to stop hashes nothing.
TEST(GpuSearchTest, MineBlockOnDeviceMatchesTheHostSearchAndEndsAtTheLastNonce) {
  REQUIRE_DEVICE();
  Device()->SetBatchSize(1000);
  struct Case {
    uint32_t bits;
    uint64_t first;
  };
  const Case cases[] = {
      {0x2000ffff, 0}, {0x2000ffff, (uint64_t{1} << 32) - 500}, {0x1f7fffff, 12345}};
  for (const Case& c : cases) {
    BlockHeader device_header = FixedHeader();
    device_header.Bits = c.bits;
    BlockHeader host_header = device_header;
    uint64_t counted = 0;
    auto found = MineBlockOnDevice(
        *Device(), {}, device_header, [&](uint64_t n) { counted += n; }, c.first);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_TRUE(*found);
    ASSERT_TRUE(consensus::MineBlock(crypto::NonceLaneForm::kScalar, {}, host_header, {}, c.first));
    EXPECT_EQ(device_header.Nonce, host_header.Nonce) << std::hex << c.bits;
    // Whole batches up to and including the winner's.
    EXPECT_EQ(counted, ((host_header.Nonce - c.first) / 1000 + 1) * 1000);
  }

  // 2500 nonces before the end, no winner possible: batches of 1000, 1000 and 500, then 0.
  BlockHeader header = FixedHeader();
  header.Bits = 0x20800001;
  std::vector<uint64_t> batches;
  auto ended = MineBlockOnDevice(
      *Device(), {}, header, [&](uint64_t n) { batches.push_back(n); }, kLast - 2499);
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_FALSE(*ended);
  EXPECT_EQ(batches, (std::vector<uint64_t>{1000, 1000, 500}));
  EXPECT_EQ(header.Nonce, 0u);

  // A winner among the last nonces is found, not lost to the wrap.
  header.Bits = 0x21010000;
  auto last = MineBlockOnDevice(*Device(), {}, header, {}, kLast);
  ASSERT_TRUE(last.has_value() && *last);
  EXPECT_EQ(header.Nonce, kLast);

  std::stop_source stopped;
  stopped.request_stop();
  batches.clear();
  header.Nonce = 99;
  auto none = MineBlockOnDevice(
      *Device(), stopped.get_token(), header, [&](uint64_t n) { batches.push_back(n); }, 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(header.Nonce, 5u);
  Device()->SetBatchSize(kBatch);
}

// A device whose answer the host's hash refutes never yields a block: the search fails, marked as
// a wrong answer. A batch the device fails to run is a plain error that leaves the header's nonce
// at that batch, where a retry goes on.
TEST(GpuSearchTest, FailuresTellAWrongAnswerFromAFailedBatch) {
  struct FakeDevice final : NonceSearchDevice {
    std::optional<uint32_t> answer;  // what every batch reports
    uint64_t failsFrom = kLast;      // batches from here fail
    std::string name = "fake";
    const std::string& Name() const override { return name; }
    uint32_t BatchSize() const override { return 64; }
    Status SetHeader(const BlockHeader&) override { return {}; }
    Result<std::optional<uint32_t>> SearchBatch(uint64_t first, uint32_t) override {
      if (first >= failsFrom) return Failf("launch kernel: CL_OUT_OF_RESOURCES (-5)");
      return answer;
    }
  };
  BlockHeader header = FixedHeader();  // a target no test header meets by chance
  header.Bits = 0x03000001;

  FakeDevice liar;
  liar.answer = 3;
  auto found = MineBlockOnDevice(liar, {}, header, {}, 0);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(),
            "device reported nonce 3, whose hash does not meet the target");
  EXPECT_TRUE(Is(found.error(), ErrWrongDeviceAnswer));
  liar.answer = 64;
  found = MineBlockOnDevice(liar, {}, header, {}, 0);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(Is(found.error(), ErrWrongDeviceAnswer)) << found.error().message();

  FakeDevice failing;
  failing.failsFrom = 1000;
  uint64_t counted = 0;
  found = MineBlockOnDevice(
      failing, {}, header, [&](uint64_t n) { counted += n; }, 40);
  ASSERT_FALSE(found.has_value());
  EXPECT_FALSE(Is(found.error(), ErrWrongDeviceAnswer));
  EXPECT_EQ(found.error().message(),
            "search nonces from 1000: launch kernel: CL_OUT_OF_RESOURCES (-5)");
  EXPECT_EQ(header.Nonce, 1000u);
  EXPECT_EQ(counted, 960u);
}

// What a driver says is cut for a log line without splitting a character, and a size the driver
// claims beyond any sane text is not allocated.
TEST(GpuSearchTest, DriverTextIsBoundedAndCutBetweenCharacters) {
  const std::string e_acute = "\xc3\xa9";   // two bytes
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string a399(399, 'a'), a398(398, 'a');
  const Case cases[] = {
      {" name\twith\n\n controls \x7f", "name with controls"},
      {a399 + e_acute + "tail", a399 + "..."},            // would be cut after its first byte
      {a398 + e_acute + "tail", a398 + e_acute + "..."},  // ends exactly at the cut
      {a398 + euro + "tail", a398 + "..."},               // would be cut after two of three bytes
      {a399 + "bb", a399 + "b..."},
      {std::string("cut\0hidden", 10), "cut"},
  };
  for (const Case& c : cases) EXPECT_EQ(DriverTextLine(c.text), c.want);

  // The driver reports a size, then fills that many bytes.
  auto reporting = [](size_t size) {
    return [size](size_t asked, void* value, size_t* size_out) {
      if (value == nullptr) {
        *size_out = size;
        return 0;
      }
      EXPECT_EQ(asked, size);
      std::memset(value, 'x', asked);
      return 0;
    };
  };
  EXPECT_EQ(ReadDriverText(reporting(5)), "xxxxx");
  EXPECT_EQ(ReadDriverText(reporting(kMaxDriverText)), std::string(400, 'x') + "...");
  EXPECT_EQ(ReadDriverText(reporting(kMaxDriverText + 1)), "");
  EXPECT_EQ(ReadDriverText(reporting(std::numeric_limits<size_t>::max())), "");
  EXPECT_EQ(ReadDriverText([](size_t, void*, size_t*) { return -30; }), "");
}

// A stop requested before or during discovery ends it without building anything more: no
// devices, and a reason that says so. A stop during calibration ends it within a batch and keeps
// the batch size.
TEST(GpuSearchTest, AStopEndsDiscoveryAndCalibration) {
  REQUIRE_DEVICE();
  std::stop_source stopped;
  stopped.request_stop();
  const OpenClDevices none = FindOpenClDevices({}, stopped.get_token());
  EXPECT_TRUE(none.devices.empty());
  EXPECT_TRUE(none.skipped.empty());
  EXPECT_EQ(none.unavailable, "stopped while looking for OpenCL devices");

  // Sizing batches to an hour would run for many minutes: only the stop can end it here.
  Device()->SetBatchSize(kBatch);
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto calibrated = Device()->Calibrate(std::chrono::hours(1), stop.get_token());
  ASSERT_TRUE(calibrated.has_value()) << calibrated.error().message();
  EXPECT_FALSE(*calibrated);
  EXPECT_EQ(Device()->BatchSize(), kBatch);
  EXPECT_FALSE(Device()->SearchBatch(0, 1).has_value());
}

// Calibration picks a batch that fits the time asked for, within the bounds.
TEST(GpuSearchTest, CalibrationSizesTheBatch) {
  REQUIRE_DEVICE();
  auto calibrated = Device()->Calibrate(std::chrono::milliseconds(20));
  ASSERT_TRUE(calibrated.has_value()) << calibrated.error().message();
  EXPECT_TRUE(*calibrated);
  const uint32_t batch = Device()->BatchSize();
  EXPECT_GE(batch, 256u);
  EXPECT_LE(batch, OpenClDevice::kMaxBatch);
  EXPECT_EQ(batch % 256, 0u);
  // Calibration leaves no header behind: a search must be given one first.
  EXPECT_FALSE(Device()->SearchBatch(0, 1).has_value());
  Device()->SetBatchSize(kBatch);
}

}  // namespace
}  // namespace dvnt::mining
