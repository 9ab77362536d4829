// The miner's nonce search on OpenCL devices (graphics cards, or any device an installed OpenCL
// driver offers): finding the devices through the ICD loader, building the search kernel for each,
// sizing its batches, and searching a header's nonces batch by batch.
//
// A device object belongs to one thread at a time; FindOpenClDevices is safe from any thread. The
// OpenCL headers stay inside gpu_search.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/block_header.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::mining {

// What a device's answer is wrapped in when the host's own hash refutes it (a winner that does not
// meet the target, an offset outside the batch): a device that computes wrong hashes, as opposed to
// one that failed to run a batch.
extern const Error ErrWrongDeviceAnswer;

// Something that hashes a header at a batch of consecutive nonces at once and reports the lowest
// winner: the miner's view of a device.
class NonceSearchDevice {
 public:
  virtual ~NonceSearchDevice() = default;

  // A name for logs: one line, printable.
  virtual const std::string& Name() const = 0;
  // Nonces per batch: at least 1, below 2^32.
  virtual uint32_t BatchSize() const = 0;
  // Prepares the header to search (its nonce is ignored) and its target (its bits).
  virtual Status SetHeader(const primitives::BlockHeader& header) = 0;
  // Hashes nonces first_nonce .. first_nonce + count - 1 (count at most BatchSize(), the range
  // within 0 .. 2^64 - 1) and returns the offset of the lowest one whose hash meets the target, or
  // none.
  virtual Result<std::optional<uint32_t>> SearchBatch(uint64_t first_nonce, uint32_t count) = 0;
};

// MineBlock of the proof-of-work code on a device: searches header.Nonce from first_nonce upwards
// in batches, each batch clipped so that none runs past 2^64 - 1. counted is told the size of each
// batch once it has been hashed.
//
// Returns true with the winning nonce in header: the lowest one of its batch, after the host has
// checked its hash against the target itself. Returns false when stop is requested (checked
// before every batch; header.Nonce is then the first nonce not tried) or once the nonces up to
// 2^64 - 1 have all failed (header.Nonce is then 0). Fails when the device fails (header.Nonce is
// then the first nonce of the batch that failed, where a retry can go on), or when it reports a
// nonce whose hash does not meet the target (wrapping ErrWrongDeviceAnswer; the header's nonce is
// then unspecified and must not be used).
Result<bool> MineBlockOnDevice(NonceSearchDevice& device, std::stop_token stop,
                               primitives::BlockHeader& header,
                               const std::function<void(uint64_t hashed)>& counted,
                               uint64_t first_nonce = 0);

// An OpenCL device with the search kernel built for it.
class OpenClDevice final : public NonceSearchDevice {
 public:
  struct Impl;
  explicit OpenClDevice(std::unique_ptr<Impl> impl);
  ~OpenClDevice() override;
  OpenClDevice(const OpenClDevice&) = delete;
  OpenClDevice& operator=(const OpenClDevice&) = delete;

  const std::string& Name() const override;
  uint32_t BatchSize() const override;
  Status SetHeader(const primitives::BlockHeader& header) override;
  Result<std::optional<uint32_t>> SearchBatch(uint64_t first_nonce, uint32_t count) override;

  // Sets the batch size (clamped to 1 .. kMaxBatch).
  void SetBatchSize(uint32_t nonces);
  // Times batches of a header no hash can meet (compared against the target all the same, so the
  // timed work is a real batch's), growing them until one takes a measurable time, and sets the
  // batch size so that one batch takes about `target`. Leaves no header set. Returns false, with
  // the batch size unchanged, when stop is requested (checked before every batch).
  Result<bool> Calibrate(std::chrono::milliseconds target, std::stop_token stop = {});
  // The double SHA3-256 of the set header at count nonces from first_nonce (modulo 2^64), each as
  // the hash's 32 bytes: to check the device against the host.
  Result<std::vector<Hash>> Hashes(uint64_t first_nonce, uint32_t count);

  static constexpr uint32_t kMaxBatch = uint32_t{1} << 30;

 private:
  std::unique_ptr<Impl> impl_;
};

struct OpenClDevices {
  // The devices the search runs on, in platform and device order.
  std::vector<std::unique_ptr<OpenClDevice>> devices;
  // One line for each device that was found but cannot be used, and why.
  std::vector<std::string> skipped;
  // When devices is empty: one line saying why no device can be used.
  std::string unavailable;
};

struct OpenClOptions {
  // How long one batch should take. Long enough that launching costs little, short enough that a
  // stop or a new tip is seen soon.
  std::chrono::milliseconds batchTime{30};
  // When set, the batch size of every device instead of a measured one.
  std::optional<uint32_t> batchSize;
};

// Finds the OpenCL platforms and devices, builds the search kernel for each device and sizes its
// batches. Graphics cards and accelerators are used when there are any; processor devices (an
// OpenCL driver running on the CPU) only when there are none, as they take their cycles from the
// same cores the CPU threads mine on. Never fails: whatever cannot be used is described instead.
//
// When stop is requested (checked between platforms and devices, around each kernel build and
// between calibration batches) it returns at once with no devices and unavailable saying so. A
// call that hangs inside a driver cannot be interrupted from this process: the caller then waits
// for the driver.
OpenClDevices FindOpenClDevices(const OpenClOptions& options = {}, std::stop_token stop = {});

// Text a driver returned, fit for one log line: control characters become spaces, runs of spaces
// one, and text longer than a log line is cut at a character boundary with "..." appended.
std::string DriverTextLine(std::string_view text);

// Text a driver reports through query(size, buffer, size_out), the shape of the OpenCL info calls
// (0 is success; size 0 and buffer null ask for the size), made one line. Empty when the query
// fails or the size it reports is above kMaxDriverText: an absurd size must not become an
// allocation.
std::string ReadDriverText(const std::function<int(size_t, void*, size_t*)>& query);
inline constexpr size_t kMaxDriverText = size_t{64} << 10;

}  // namespace dvnt::mining
