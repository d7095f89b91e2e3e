// The GMP oracle for the Montgomery kernels: the exact residue each kernel must produce.
#pragma once

#include <cstdint>
#include <vector>

#include "engines/kernel.hpp"
#include "modes/self_test.hpp"

namespace dmcheck::testing {

// x = 2^(2^n) * R^-(2^n-1) mod q with R = 2^r_bits and q = 2*k*(2^n-1)+1, as
// residue_words(n) little-endian 64-bit words.
inline std::vector<std::uint64_t> montgomery_residue(std::uint32_t n, std::uint64_t k,
                                                     unsigned r_bits) {
  return dmcheck::montgomery_residue(n, k, r_bits);
}

// The exponents one Montgomery width of a kernel serves, read from the kernel itself.
struct width {
  unsigned bits;
  std::uint32_t lo, hi;
};

inline std::vector<width> widths_of(const montgomery_kernel& kernel) {
  std::vector<width> out;
  for (std::uint32_t n = 1; n <= kernel.max_exponent; ++n) {
    const unsigned bits = kernel.montgomery_bits(n);
    if (out.empty() || out.back().bits != bits) {
      out.push_back({bits, n, n});
    } else {
      out.back().hi = n;
    }
  }
  return out;
}

}  // namespace dmcheck::testing
