#include "crypto/keccak_lanes.h"

#include <bit>
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/keccak_lanes_forms.h"
#include "crypto/keccak_tables.h"

namespace dvnt::crypto {
namespace {

constexpr size_t kHeaderBytes = 96;
constexpr size_t kNonceLane = kHeaderNonceOffset / 8;
static_assert(kHeaderNonceOffset % 8 == 0 && kHeaderNonceOffset + 8 <= kHeaderBytes,
              "the nonce must fill one state lane of the header's block");

uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

struct CpuForms {
  bool avx2 = false;
  bool avx512 = false;
};

// Asked once; a function-local static so that a search started during another file's static
// initialisation still finds it set. GCC's __builtin_cpu_supports reports AVX2 and AVX-512F only
// when the operating system also saves their registers (XCR0), so a form reported is usable.
const CpuForms& Cpu() {
  static const CpuForms forms = [] {
    CpuForms f;
#ifdef DVNT_NONCE_LANES_X86
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2");
    f.avx512 = __builtin_cpu_supports("avx512f");
#endif
    return f;
  }();
  return forms;
}

}  // namespace

size_t NonceLaneCount(NonceLaneForm form) {
  switch (form) {
    case NonceLaneForm::kScalar:
      return 1;
    case NonceLaneForm::kAvx2:
      return 4;
    case NonceLaneForm::kAvx512:
      return 8;
  }
  return 1;
}

bool NonceLaneFormAvailable(NonceLaneForm form) {
  switch (form) {
    case NonceLaneForm::kScalar:
      return true;
    case NonceLaneForm::kAvx2:
      return Cpu().avx2;
    case NonceLaneForm::kAvx512:
      return Cpu().avx512;
  }
  return false;
}

NonceLaneForm FastestNonceLaneForm() {
  if (Cpu().avx512) return NonceLaneForm::kAvx512;
  if (Cpu().avx2) return NonceLaneForm::kAvx2;
  return NonceLaneForm::kScalar;
}

const char* NonceLaneFormName(NonceLaneForm form) {
  switch (form) {
    case NonceLaneForm::kScalar:
      return "scalar";
    case NonceLaneForm::kAvx2:
      return "avx2";
    case NonceLaneForm::kAvx512:
      return "avx512";
  }
  return "unknown";
}

dvnt::Hash NonceLaneDigests::Get(size_t lane) const {
  dvnt::Hash out;
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(words[i][lane] >> (8 * j));
  }
  return out;
}

HeaderNonceHasher::HeaderNonceHasher(const std::array<uint8_t, 96>& header, NonceLaneForm form)
    : form_(NonceLaneFormAvailable(form) ? form : NonceLaneForm::kScalar), header_(header) {
  // The first pass's state for nonce 0: the header's twelve lanes, then the padding.
  std::array<uint64_t, 25> s{};
  for (size_t i = 0; i < kHeaderBytes / 8; ++i) s[i] = LoadLE64(&header[8 * i]);
  s[kNonceLane] = 0;
  s[kHeaderBytes / 8] ^= uint64_t{keccak::kDomainByte} << (8 * (kHeaderBytes % 8));
  s[(kSHA3256Rate - 1) / 8] ^= uint64_t{keccak::kLastByte} << (8 * ((kSHA3256Rate - 1) % 8));

  // Round 0 up to chi. theta is linear, so the nonce's share can be added per batch.
  std::array<uint64_t, 5> c{};
  for (size_t i = 0; i < s.size(); ++i) c[i % 5] ^= s[i];
  std::array<uint64_t, 5> d{};
  for (size_t x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
  for (size_t p = 0; p < round0_.size(); ++p) {
    const size_t source = keccak::kPiSource[p];
    round0_[p] = std::rotl(s[source] ^ d[source % 5], keccak::kRhoOffset[p]);
  }
}

void HeaderNonceHasher::Hash(uint64_t first_nonce, NonceLaneDigests& out) const {
  switch (form_) {
    case NonceLaneForm::kScalar:
      break;
#ifdef DVNT_NONCE_LANES_X86
    case NonceLaneForm::kAvx2:
      nonce_lanes::DoubleHashAvx2(round0_.data(), first_nonce, out.words);
      return;
    case NonceLaneForm::kAvx512:
      nonce_lanes::DoubleHashAvx512(round0_.data(), first_nonce, out.words);
      return;
#else
    default:
      break;  // not compiled: the constructor chose kScalar
#endif
  }
  std::array<uint8_t, 96> header = header_;
  for (size_t i = 0; i < 8; ++i) {
    header[kHeaderNonceOffset + i] = static_cast<uint8_t>(first_nonce >> (8 * i));
  }
  const dvnt::Hash hash = DoubleSHA3256Header(header);
  for (size_t i = 0; i < 4; ++i) out.words[i][0] = LoadLE64(&hash[8 * i]);
}

}  // namespace dvnt::crypto
