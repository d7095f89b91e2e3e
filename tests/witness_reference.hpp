// The witness selection as the tests know it, written from its definition and never from the
// program's functions: the splitmix64 finaliser of x64 ^ key below 2^(64-w), w from the
// range's length by halving, and the keys of the users the tests name, fixed values of the
// first 8 bytes (big-endian) of SHA-256 of each name, computed once by python3:
//
//   python3 -c 'import hashlib, sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:16])'
//   NAME
//
// witness_format_test.cpp pins the program's functions to these and to fixed outputs.
#pragma once

#include <cstdint>

#include "common/k_bound.hpp"

namespace dmcheck::testing {

inline constexpr std::uint64_t key_of_alice = 0x2bd806c97f0e00afu;
inline constexpr std::uint64_t key_of_zoe = 0xc6a12698582fc110u;  // "Zo\xc3\xab", UTF-8

inline std::uint64_t reference_witness_hash(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// Whether the hash has at least w leading zero bits (all 64: it is 0).
inline bool reference_is_witness(std::uint64_t x64, unsigned w, std::uint64_t key) {
  const std::uint64_t hash = reference_witness_hash(x64 ^ key);
  unsigned zeros = 0;
  while (zeros < 64 && (hash >> (63 - zeros) & 1) == 0) ++zeros;
  return zeros >= w;
}

// max(0, floor(log2(length)) - 13), the logarithm by halving. Requires length >= 1.
inline unsigned reference_witness_bits(k_bound length) {
  unsigned log2 = 0;
  while (length > 1) {
    length /= 2;
    ++log2;
  }
  return log2 > 13 ? log2 - 13 : 0;
}

}  // namespace dmcheck::testing
