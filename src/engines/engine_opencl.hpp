// The OpenCL engine: batch_device on an OpenCL device (a GPU, or the CPU through PoCL). The
// kernels (engines/opencl/montgomery.cl, built into the program) use 2W 32-bit limbs where W
// is the scalar engine's word count, so R = 2^(64W) is the scalar engine's: witnesses,
// records and checkpoints are the scalar engine's, and a search can move between the two.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engines/batch_device.hpp"

namespace dmcheck {

// The device asked for (nullopt: the first GPU, else the first device), ready to test: throws
// a failure (status 1) when there is no loader, no platform, no device, or no device of that
// index. One thread at a time may call the engine.
std::unique_ptr<batch_device> open_opencl_engine(std::optional<unsigned> device_index);

// The largest n the OpenCL engine serves: the scalar engine's, 64 * 11 - 65.
inline constexpr std::uint32_t opencl_max_exponent = 639;

// 32-bit limbs of the kernel for exponent n (2 <= n <= opencl_max_exponent).
unsigned opencl_limbs(std::uint32_t n);

// 32-bit multiplies one Montgomery squaring of one candidate issues at exponent n, counted
// from the kernel's code; 0 outside the engine's exponents.
unsigned opencl_multiplies_per_squaring(std::uint32_t n);

// For tests, on a device open_opencl_engine gave: x of every candidate in full,
// residue_words(n) 64-bit words each, and whether its program for n's limb count came from
// the binary cache (false before it was built).
void opencl_residues(batch_device& device, std::uint32_t n, std::span<const std::uint64_t> k,
                     std::uint64_t* residues);
bool opencl_program_from_cache(batch_device& device, std::uint32_t n);

}  // namespace dmcheck
