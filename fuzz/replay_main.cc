// Runs a fuzz target without libFuzzer: every file named on the command line, then seeded random
// mutations of them (bytes flipped, cut, repeated, grown) and random inputs, a fixed number of
// times. A crash, a sanitizer report or a failed invariant ends the run; success prints a count.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

using Input = std::vector<uint8_t>;

Input mutate(const Input& seed, std::mt19937_64& rng) {
  Input out = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = out.empty() ? 0 : rng() % out.size();
    switch (rng() % 5) {
      case 0:  // flip a byte
        if (!out.empty()) out[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 1:  // cut the tail
        out.resize(at);
        break;
      case 2:  // a count-like byte: the CompactSize prefixes and the limits around them
        if (!out.empty())
          out[at] = std::vector<uint8_t>{0x00, 0x01, 0xfc, 0xfd, 0xfe, 0xff}[rng() % 6];
        break;
      case 3:  // repeat a slice
        if (!out.empty()) {
          const size_t len = 1 + rng() % std::min<size_t>(64, out.size() - at);
          out.insert(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at),
                     out.begin() + static_cast<long>(at + len));
        }
        break;
      default:  // random bytes appended
        for (size_t i = rng() % 16; i > 0; --i) out.push_back(static_cast<uint8_t>(rng()));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Input> seeds = FuzzSeeds();
  seeds.emplace_back();
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::mt19937_64 rng(20261218);
  size_t runs = 0;
  for (const Input& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++runs;
  }
  for (int i = 0; i < 20000; ++i) {
    Input input;
    if (i % 10 == 0) {
      for (size_t n = rng() % 200; n > 0; --n) input.push_back(static_cast<uint8_t>(rng()));
    } else {
      input = mutate(seeds[rng() % seeds.size()], rng);
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  std::printf("%zu inputs run\n", runs);
  return 0;
}
