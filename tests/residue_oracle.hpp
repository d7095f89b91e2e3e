// The GMP oracle for the Montgomery kernels: the exact residue each kernel must produce.
#pragma once

#include <cstdint>
#include <vector>

#include "self_test.hpp"

namespace dmcheck::testing {

// x = 2^(2^n) * R^-(2^n-1) mod q with R = 2^r_bits and q = 2*k*(2^n-1)+1, as
// residue_words(n) little-endian 64-bit words.
inline std::vector<std::uint64_t> montgomery_residue(std::uint32_t n, std::uint64_t k,
                                                     unsigned r_bits) {
  return dmcheck::montgomery_residue(n, k, r_bits);
}

}  // namespace dmcheck::testing
