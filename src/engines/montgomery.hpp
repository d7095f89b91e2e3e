// The set-up every fixed-width Montgomery kernel does before its squarings: the modulus of a
// term and the REDC multiplier. One definition for the portable and mulx kernels (the IFMA
// kernel forms its own in its vector registers).
//
// These are plain out-of-line functions, compiled in a translation unit built for the base
// instruction set: the kernels built for AVX-512 or BMI2/ADX call them and must define no
// inline function of their own that the linker could keep for the whole program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dmcheck {

// -q0^-1 mod 2^64 for odd q0, i.e. q0 * negated_inverse(q0) = 2^64 - 1 (mod 2^64).
std::uint64_t negated_inverse(std::uint64_t q0);

// The most words montgomery_setup writes a modulus in.
inline constexpr std::size_t kMaxModulusWords = 24;

// For each of the count multipliers k[i]: q = 2*k*(2^n-1)+1 as `words` 64-bit words at
// q + i*words, least significant first and zero above q, and mu[i] = negated_inverse(q mod
// 2^64). k = 0 gives q = 1. Requires residue_words(n) <= words <= kMaxModulusWords.
void montgomery_setup(std::uint32_t n, const std::uint64_t* k, std::size_t count, std::size_t words,
                      std::uint64_t* q, std::uint64_t* mu);

}  // namespace dmcheck
