#include "mining/gpu_search.h"

// The 1.2 interface: every device the search can use speaks it, and the headers then declare the
// calls it needs without deprecation warnings.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "consensus/pow.h"
#include "crypto/keccak_lanes.h"
#include "mining/nonce_search_cl.h"

namespace dvnt::mining {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel takes the nonce as Keccak state lane 10 of the header's block.
static_assert(crypto::kHeaderNonceOffset == 80);
// params: the 25 words of round 0's chi inputs, then the 4 words of the largest winning hash.
constexpr size_t kRoundWords = 25;
constexpr size_t kParamWords = kRoundWords + 4;
constexpr cl_uint kNoWinner = 0xFFFFFFFF;
static_assert(OpenClDevice::kMaxBatch < kNoWinner);
// What a driver may say about itself or a build is cut to this many bytes for a log line.
constexpr size_t kMaxReportBytes = 400;

const char* ClErrorName(cl_int code) {
  switch (code) {
    case CL_DEVICE_NOT_FOUND:
      return "CL_DEVICE_NOT_FOUND";
    case CL_DEVICE_NOT_AVAILABLE:
      return "CL_DEVICE_NOT_AVAILABLE";
    case CL_COMPILER_NOT_AVAILABLE:
      return "CL_COMPILER_NOT_AVAILABLE";
    case CL_MEM_OBJECT_ALLOCATION_FAILURE:
      return "CL_MEM_OBJECT_ALLOCATION_FAILURE";
    case CL_OUT_OF_RESOURCES:
      return "CL_OUT_OF_RESOURCES";
    case CL_OUT_OF_HOST_MEMORY:
      return "CL_OUT_OF_HOST_MEMORY";
    case CL_BUILD_PROGRAM_FAILURE:
      return "CL_BUILD_PROGRAM_FAILURE";
    case CL_INVALID_VALUE:
      return "CL_INVALID_VALUE";
    case CL_INVALID_DEVICE:
      return "CL_INVALID_DEVICE";
    case CL_INVALID_KERNEL_ARGS:
      return "CL_INVALID_KERNEL_ARGS";
    case CL_INVALID_WORK_GROUP_SIZE:
      return "CL_INVALID_WORK_GROUP_SIZE";
    case CL_INVALID_BUFFER_SIZE:
      return "CL_INVALID_BUFFER_SIZE";
    default:
      return "OpenCL error";
  }
}

Error ClError(std::string_view what, cl_int code) {
  return Error::Format("{}: {} ({})", what, ClErrorName(code), code);
}

// Bytes a UTF-8 sequence takes, read from its first byte (1 for anything that is not a lead byte,
// so malformed text is still cut somewhere).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  return 1;
}

std::string DeviceText(cl_device_id device, cl_device_info what) {
  return ReadDriverText([&](size_t size, void* value, size_t* size_out) {
    return static_cast<int>(clGetDeviceInfo(device, what, size, value, size_out));
  });
}

template <class T>
T DeviceValue(cl_device_id device, cl_device_info what, T fallback) {
  T value{};
  if (clGetDeviceInfo(device, what, sizeof(value), &value, nullptr) != CL_SUCCESS) return fallback;
  return value;
}

std::string BuildLog(cl_program program, cl_device_id device) {
  return ReadDriverText([&](size_t size, void* value, size_t* size_out) {
    return static_cast<int>(
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, value, size_out));
  });
}

// A failure that is the device's fault: an answer the host refutes.
template <typename... Args>
std::unexpected<Error> WrongAnswer(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Error::Wrapping(fmt::format(format, std::forward<Args>(args)...),
                              ErrWrongDeviceAnswer));
}

uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

const Error ErrWrongDeviceAnswer("the device's answer is wrong");

std::string DriverTextLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') break;
    const bool space = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
    if (space) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
    if (out.size() > kMaxReportBytes) break;
  }
  if (out.size() > kMaxReportBytes) {
    // Cut at kMaxReportBytes, but never inside a character: a sequence that would run past the
    // cut goes whole.
    size_t start = kMaxReportBytes;
    while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) {
      --start;  // the lead byte (or a lone byte) of the last sequence the cut touches
      if (start + Utf8Length(static_cast<unsigned char>(out[start])) <= kMaxReportBytes) {
        start = kMaxReportBytes;
      }
    }
    out.resize(start);
    out += "...";
    return out;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string ReadDriverText(const std::function<int(size_t, void*, size_t*)>& query) {
  size_t size = 0;
  if (query(0, nullptr, &size) != CL_SUCCESS || size == 0 || size > kMaxDriverText) return "";
  std::string text(size, '\0');
  if (query(size, text.data(), nullptr) != CL_SUCCESS) return "";
  return DriverTextLine(text);
}

struct OpenClDevice::Impl {
  std::string name;
  uint32_t batch = 1 << 16;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel search = nullptr;
  cl_kernel hash = nullptr;
  cl_mem params = nullptr;
  cl_mem winner = nullptr;
  cl_mem digests = nullptr;
  size_t digestCapacity = 0;  // nonces the digests buffer holds
  bool headerSet = false;
  bool compare = false;  // whether any hash meets the set header's target

  ~Impl() {
    if (queue != nullptr) clFinish(queue);
    if (digests != nullptr) clReleaseMemObject(digests);
    if (winner != nullptr) clReleaseMemObject(winner);
    if (params != nullptr) clReleaseMemObject(params);
    if (hash != nullptr) clReleaseKernel(hash);
    if (search != nullptr) clReleaseKernel(search);
    if (program != nullptr) clReleaseProgram(program);
    if (queue != nullptr) clReleaseCommandQueue(queue);
    if (context != nullptr) clReleaseContext(context);
  }

  Status WriteParams(const std::array<cl_ulong, kParamWords>& words, bool meetable) {
    const cl_int err = clEnqueueWriteBuffer(queue, params, CL_TRUE, 0, sizeof(words), words.data(),
                                            0, nullptr, nullptr);
    if (err != CL_SUCCESS) return Fail(ClError("write header", err));
    compare = meetable;
    headerSet = true;
    return {};
  }

  // Launches kernel over count work items, its arguments params, first_nonce, count and then last.
  Status Launch(cl_kernel kernel, uint64_t first_nonce, uint32_t count, cl_mem last,
                const cl_uint* compare_flag) {
    const cl_ulong first = first_nonce;
    const cl_uint n = count;
    cl_uint arg = 0;
    cl_int err = clSetKernelArg(kernel, arg++, sizeof(cl_mem), &params);
    if (err == CL_SUCCESS) err = clSetKernelArg(kernel, arg++, sizeof(first), &first);
    if (err == CL_SUCCESS) err = clSetKernelArg(kernel, arg++, sizeof(n), &n);
    if (err == CL_SUCCESS && compare_flag != nullptr) {
      err = clSetKernelArg(kernel, arg++, sizeof(*compare_flag), compare_flag);
    }
    if (err == CL_SUCCESS) err = clSetKernelArg(kernel, arg++, sizeof(cl_mem), &last);
    if (err != CL_SUCCESS) return Fail(ClError("set kernel arguments", err));
    // No work-group size: the driver picks one that divides the count.
    const size_t global = count;
    err = clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) return Fail(ClError("launch kernel", err));
    return {};
  }

  // Builds everything on device; name is the device's for messages. Returns null when stop is
  // requested before or after the kernel build. The build itself runs inside the driver and cannot
  // be cut short: a driver that hangs there holds up whoever waits for discovery (the miner's
  // Wait), and only ending the process ends it.
  static Result<std::unique_ptr<Impl>> Open(cl_platform_id platform, cl_device_id device,
                                            std::string name, std::stop_token stop) {
    auto impl = std::make_unique<Impl>();
    impl->name = std::move(name);
    cl_int err = CL_SUCCESS;
    const cl_context_properties properties[] = {
        CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
    impl->context = clCreateContext(properties, 1, &device, nullptr, nullptr, &err);
    if (impl->context == nullptr) return Fail(ClError("create context", err));
    impl->queue = clCreateCommandQueue(impl->context, device, 0, &err);
    if (impl->queue == nullptr) return Fail(ClError("create command queue", err));

    const char* source = kNonceSearchSource;
    const size_t length = sizeof(kNonceSearchSource) - 1;
    impl->program = clCreateProgramWithSource(impl->context, 1, &source, &length, &err);
    if (impl->program == nullptr) return Fail(ClError("create program", err));
    if (stop.stop_requested()) return nullptr;
    err = clBuildProgram(impl->program, 1, &device, "", nullptr, nullptr);
    if (stop.stop_requested()) return nullptr;
    if (err != CL_SUCCESS) {
      const std::string log = BuildLog(impl->program, device);
      return Fail(Error::Format("the search kernel failed to build: {} ({}){}{}", ClErrorName(err),
                                err, log.empty() ? "" : ": ", log));
    }
    impl->search = clCreateKernel(impl->program, "search_nonces", &err);
    if (impl->search == nullptr) return Fail(ClError("create kernel search_nonces", err));
    impl->hash = clCreateKernel(impl->program, "hash_nonces", &err);
    if (impl->hash == nullptr) return Fail(ClError("create kernel hash_nonces", err));
    impl->params = clCreateBuffer(impl->context, CL_MEM_READ_ONLY, kParamWords * sizeof(cl_ulong),
                                  nullptr, &err);
    if (impl->params == nullptr) return Fail(ClError("create buffer", err));
    impl->winner = clCreateBuffer(impl->context, CL_MEM_READ_WRITE, sizeof(cl_uint), nullptr, &err);
    if (impl->winner == nullptr) return Fail(ClError("create buffer", err));
    return impl;
  }
};

OpenClDevice::OpenClDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenClDevice::~OpenClDevice() = default;

const std::string& OpenClDevice::Name() const { return impl_->name; }
uint32_t OpenClDevice::BatchSize() const { return impl_->batch; }

void OpenClDevice::SetBatchSize(uint32_t nonces) {
  impl_->batch = std::clamp<uint32_t>(nonces, 1, kMaxBatch);
}

Status OpenClDevice::SetHeader(const primitives::BlockHeader& header) {
  const crypto::HeaderNonceHasher hasher(header.Serialize(), crypto::NonceLaneForm::kScalar);
  std::array<cl_ulong, kParamWords> words{};
  std::copy(hasher.Round0().begin(), hasher.Round0().end(), words.begin());
  const std::optional<Hash> largest = consensus::PowTarget(header.Bits).Largest();
  if (largest) {
    for (size_t i = 0; i < 4; ++i) words[kRoundWords + i] = LoadBigEndian64(&(*largest)[8 * i]);
  }
  return impl_->WriteParams(words, largest.has_value());
}

Result<std::optional<uint32_t>> OpenClDevice::SearchBatch(uint64_t first_nonce, uint32_t count) {
  Impl& d = *impl_;
  if (!d.headerSet) return Failf("no header set");
  if (count == 0) return std::nullopt;
  if (count > kMaxBatch || count - 1 > std::numeric_limits<uint64_t>::max() - first_nonce) {
    return Failf("batch of {} nonces from {} is out of range", count, first_nonce);
  }
  const cl_uint none = kNoWinner;
  cl_int err =
      clEnqueueWriteBuffer(d.queue, d.winner, CL_TRUE, 0, sizeof(none), &none, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return Fail(ClError("reset winner", err));
  const cl_uint compare = d.compare ? 1 : 0;
  if (auto st = d.Launch(d.search, first_nonce, count, d.winner, &compare); !st) {
    return Fail(st.error());
  }
  cl_uint found = kNoWinner;
  err = clEnqueueReadBuffer(d.queue, d.winner, CL_TRUE, 0, sizeof(found), &found, 0, nullptr,
                            nullptr);
  if (err != CL_SUCCESS) return Fail(ClError("read winner", err));
  if (found == kNoWinner) return std::nullopt;
  if (found >= count) {
    return WrongAnswer("device reported offset {} in a batch of {}", found, count);
  }
  return found;
}

Result<std::vector<Hash>> OpenClDevice::Hashes(uint64_t first_nonce, uint32_t count) {
  Impl& d = *impl_;
  if (!d.headerSet) return Failf("no header set");
  if (count == 0) return std::vector<Hash>{};
  if (count > kMaxBatch) return Failf("{} nonces is more than a batch", count);
  cl_int err = CL_SUCCESS;
  if (d.digestCapacity < count) {
    if (d.digests != nullptr) clReleaseMemObject(d.digests);
    d.digestCapacity = 0;
    d.digests = clCreateBuffer(d.context, CL_MEM_WRITE_ONLY, size_t{count} * 4 * sizeof(cl_ulong),
                               nullptr, &err);
    if (d.digests == nullptr) return Fail(ClError("create buffer", err));
    d.digestCapacity = count;
  }
  if (auto st = d.Launch(d.hash, first_nonce, count, d.digests, nullptr); !st) {
    return Fail(st.error());
  }
  std::vector<cl_ulong> words(size_t{count} * 4);
  err = clEnqueueReadBuffer(d.queue, d.digests, CL_TRUE, 0, words.size() * sizeof(cl_ulong),
                            words.data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return Fail(ClError("read digests", err));
  std::vector<Hash> hashes(count);
  for (size_t n = 0; n < count; ++n) {
    for (size_t i = 0; i < 4; ++i) {
      for (size_t j = 0; j < 8; ++j) {
        hashes[n][8 * i + j] = static_cast<uint8_t>(words[4 * n + i] >> (8 * j));
      }
    }
  }
  return hashes;
}

Result<bool> OpenClDevice::Calibrate(std::chrono::milliseconds target, std::stop_token stop) {
  Impl& d = *impl_;
  // Any header will do. The bound is zero, which no hash meets (short of a hash of all zero bits),
  // yet every hash is compared with it as in a real search: a kernel that skipped the comparison
  // could drop the hashing too, and the time would be of an empty launch.
  if (auto st = d.WriteParams({}, true); !st) return Fail(st.error());
  // No header stays set however calibration ends.
  struct Unset {
    Impl& d;
    ~Unset() { d.headerSet = false; }
  } unset{d};
  auto timed = [&](uint32_t count) -> Result<Clock::duration> {
    const Clock::time_point start = Clock::now();
    auto found = SearchBatch(0, count);
    if (!found) return Fail(found.error());
    return Clock::now() - start;
  };
  // The first launch pays for the driver's lazy set-up: not measured.
  uint32_t batch = 1 << 12;
  if (stop.stop_requested()) return false;
  if (auto warm = timed(batch); !warm) return Fail(warm.error());
  const Clock::duration wanted = target;
  Clock::duration took{};
  for (;;) {
    if (stop.stop_requested()) return false;
    auto t = timed(batch);
    if (!t) return Fail(t.error());
    took = *t;
    // A quarter of the target is long enough to scale from without timer noise dominating.
    if (took * 4 >= wanted || batch >= kMaxBatch) break;
    batch = std::min(batch * 2, kMaxBatch);
  }
  const double scale = static_cast<double>(wanted.count()) /
                       static_cast<double>(std::max<Clock::rep>(took.count(), 1));
  const double nonces = std::clamp(scale * batch, 256.0, static_cast<double>(kMaxBatch));
  // A multiple of 256, which every device's work-group sizes divide.
  SetBatchSize(static_cast<uint32_t>(nonces) / 256 * 256);
  return true;
}

Result<bool> MineBlockOnDevice(NonceSearchDevice& device, std::stop_token stop,
                               primitives::BlockHeader& header,
                               const std::function<void(uint64_t hashed)>& counted,
                               uint64_t first_nonce) {
  constexpr uint64_t kLastNonce = std::numeric_limits<uint64_t>::max();
  if (auto st = device.SetHeader(header); !st) {
    header.Nonce = first_nonce;
    return Fail(Error::Wrap("prepare header", st.error()));
  }
  const consensus::PowTarget target(header.Bits);
  const uint32_t batch = std::max<uint32_t>(device.BatchSize(), 1);
  uint64_t nonce = first_nonce;
  for (;;) {
    if (stop.stop_requested()) {
      header.Nonce = nonce;
      return false;
    }
    // The batch that reaches 2^64 - 1 is cut there: nonces past it wrap to those already tried.
    const uint64_t after = kLastNonce - nonce;
    const uint32_t count = after < batch ? static_cast<uint32_t>(after + 1) : batch;
    auto found = device.SearchBatch(nonce, count);
    if (!found) {
      header.Nonce = nonce;
      return Fail(Error::Wrapf(found.error(), "search nonces from {}", nonce));
    }
    if (counted) counted(count);
    if (*found) {
      if (**found >= count) {
        return WrongAnswer("device reported offset {} in a batch of {}", **found, count);
      }
      header.Nonce = nonce + **found;
      // The device's word is checked before anything is built on it.
      if (!target.IsMetBy(header.Hash())) {
        return WrongAnswer("device reported nonce {}, whose hash does not meet the target",
                           header.Nonce);
      }
      return true;
    }
    if (after < batch) {
      header.Nonce = 0;
      return false;
    }
    nonce += count;
  }
}

OpenClDevices FindOpenClDevices(const OpenClOptions& options, std::stop_token stop) {
  OpenClDevices out;
  auto stopped = [&out] {
    out = {};
    out.unavailable = "stopped while looking for OpenCL devices";
    return std::move(out);
  };
  if (stop.stop_requested()) return stopped();
  cl_uint platform_count = 0;
  cl_int err = clGetPlatformIDs(0, nullptr, &platform_count);
  // The loader answers -1001 (CL_PLATFORM_NOT_FOUND_KHR) when no vendor driver is registered.
  if ((err == CL_SUCCESS && platform_count == 0) || err == -1001) {
    out.unavailable =
        "no OpenCL platform found: the OpenCL ICD loader lists no installed driver (install the "
        "graphics card's OpenCL driver, or pocl-opencl-icd to search on the processor)";
    return out;
  }
  if (err != CL_SUCCESS) {
    out.unavailable = ClError("listing OpenCL platforms failed", err).message();
    return out;
  }
  std::vector<cl_platform_id> platforms(platform_count);
  err = clGetPlatformIDs(platform_count, platforms.data(), nullptr);
  if (err != CL_SUCCESS) {
    out.unavailable = ClError("listing OpenCL platforms failed", err).message();
    return out;
  }

  struct Found {
    cl_platform_id platform;
    cl_device_id device;
    std::string name;
  };
  std::vector<Found> cards, processors;
  for (cl_platform_id platform : platforms) {
    if (stop.stop_requested()) return stopped();
    cl_uint count = 0;
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS) continue;
    std::vector<cl_device_id> devices(count);
    if (count == 0 || clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, devices.data(),
                                     nullptr) != CL_SUCCESS) {
      continue;
    }
    for (cl_device_id device : devices) {
      if (stop.stop_requested()) return stopped();
      std::string name = DeviceText(device, CL_DEVICE_NAME);
      if (name.empty()) name = "unnamed OpenCL device";
      if (!DeviceValue<cl_bool>(device, CL_DEVICE_AVAILABLE, CL_FALSE)) {
        out.skipped.push_back(fmt::format("{}: the device reports itself unavailable", name));
        continue;
      }
      if (!DeviceValue<cl_bool>(device, CL_DEVICE_COMPILER_AVAILABLE, CL_FALSE)) {
        out.skipped.push_back(fmt::format("{}: the driver has no kernel compiler", name));
        continue;
      }
      const auto type = DeviceValue<cl_device_type>(device, CL_DEVICE_TYPE, 0);
      ((type & CL_DEVICE_TYPE_CPU) != 0 ? processors : cards)
          .push_back({platform, device, std::move(name)});
    }
  }
  const std::vector<Found>& chosen = cards.empty() ? processors : cards;
  if (chosen.empty() && out.skipped.empty()) {
    out.unavailable = fmt::format("no OpenCL device found on {} platform(s)", platform_count);
    return out;
  }

  for (const Found& f : chosen) {
    auto impl = OpenClDevice::Impl::Open(f.platform, f.device, f.name, stop);
    if (!impl) {
      out.skipped.push_back(fmt::format("{}: {}", f.name, impl.error().message()));
      continue;
    }
    if (*impl == nullptr) return stopped();
    auto device = std::make_unique<OpenClDevice>(std::move(*impl));
    if (options.batchSize) {
      device->SetBatchSize(*options.batchSize);
    } else if (auto timed = device->Calibrate(options.batchTime, stop); !timed) {
      out.skipped.push_back(fmt::format("{}: timing a batch failed: {}", f.name, timed.error()));
      continue;
    } else if (!*timed) {
      return stopped();
    }
    out.devices.push_back(std::move(device));
  }
  // Nothing usable: every reason goes into the one line that says so.
  if (out.devices.empty()) {
    std::string reasons;
    for (const std::string& line : out.skipped) reasons += (reasons.empty() ? "" : "; ") + line;
    out.unavailable = fmt::format("no OpenCL device can run the search: {}", reasons);
    out.skipped.clear();
  }
  return out;
}

}  // namespace dvnt::mining
