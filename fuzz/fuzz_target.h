// The entry point every fuzz target defines. Built with clang and DVNT_FUZZ, libFuzzer drives
// it; otherwise replay_main.cc runs it over fixed inputs and seeded random mutations of them, so
// that the ordinary test suite (with its sanitizers) exercises every target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Valid inputs for the replay driver to start its mutations from (libFuzzer does not call it).
std::vector<std::vector<uint8_t>> FuzzSeeds();
