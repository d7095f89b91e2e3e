// What the two scalar kernels share around their squarings: the limb count of an exponent and
// the loops that set up a batch of terms and hand it to the kernel's groups of interleaved
// terms. Internal to engine_scalar.cpp (portable) and engine_scalar_mulx.cpp (BMI2/ADX).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/contract.hpp"
#include "engines/kernel.hpp"
#include "engines/montgomery.hpp"

#define DMCHECK_UNROLL _Pragma("GCC unroll 64")
#define DMCHECK_INLINE [[gnu::always_inline]] inline

namespace dmcheck::scalar_detail {

// Internal linkage on purpose: engine_scalar_mulx.cpp is compiled for BMI2 and ADX, and one
// inline definition shared with the portable file could be linked from its object into code
// that runs anywhere (kernel.hpp). For the same reason nothing here calls a standard-library
// template or an inline function of external linkage.
namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

// 11 limbs reach n = 639. Each width is a separate instantiation and has to be checked against
// GMP, whose powm dominates the test time beyond that.
constexpr unsigned kMaxLimbs = 11;
constexpr std::uint32_t kMaxExponent = 64 * kMaxLimbs - 65;

// residue_words(n), the fewest limbs that hold q (the residues use the same count), as a
// function of internal linkage: a call to kernel.hpp's inline one would emit a copy of it in
// the mulx object.
constexpr unsigned limbs_for(std::uint32_t n) {
  return (n + 65 + 63) / 64;
}

constexpr bool limbs_match_residue_words() {
  for (std::uint32_t n = 1; n <= kMaxExponent; ++n) {
    if (limbs_for(n) != residue_words(n)) return false;
  }
  return true;
}
static_assert(limbs_match_residue_words());
static_assert(limbs_for(kMaxExponent) == kMaxLimbs && limbs_for(kMaxExponent + 1) > kMaxLimbs);

inline unsigned montgomery_bits(std::uint32_t n) {
  return 64 * limbs_for(n);
}

// What follows takes a kernel as a class K of static members:
//   constexpr unsigned interleave(unsigned L): the terms of a group at L limbs;
//   template <unsigned L, unsigned T, class Sink>
//   void group(std::uint32_t n, const u64* k, const u64 (*q)[L], const u64* mu,
//              std::size_t first, Sink& sink)
//     tests the T terms k[first], ..., k[first + T - 1], whose moduli and multipliers
//     montgomery_setup wrote to q[0..T) and mu[0..T), and hands each result to sink;
//   residues_to(u64* out), hits_to(std::uint8_t* hit, u64* low_words): the sinks that write
//     what montgomery_kernel's residues and scan write;
//   unsigned multiplies_per_squaring(std::uint32_t n), as montgomery_kernel counts them.

// The last rest terms of a batch, fewer than a group, as one group of that size.
template <class K, unsigned L, unsigned T, class Sink>
void run_tail(std::uint32_t n, const u64* k, const u64 (*q)[L], const u64* mu, std::size_t first,
              std::size_t rest, Sink& sink) {
  if constexpr (T > 0) {
    DMCHECK_EXPECTS(rest >= 1 && rest <= T);
    if (rest == T) {
      K::template group<L, T>(n, k, q, mu, first, sink);
    } else {
      run_tail<K, L, T - 1>(n, k, q, mu, first, rest, sink);
    }
  }
}

// Terms set up per montgomery_setup call: one call for many groups, whose words the groups
// read back from the stack. A call per group cost 1.5% at n = 89 and 127 (portable) and 4-5% at
// n = 61 (mulx).
template <class K, unsigned L>
constexpr unsigned kSetupBatch = 16 * K::interleave(L);

template <class K, unsigned L, class Sink>
void run_all(std::uint32_t n, const u64* k, std::size_t count, Sink& sink) {
  constexpr unsigned T = K::interleave(L);
  constexpr unsigned batch = kSetupBatch<K, L>;
  u64 q[batch][L], mu[batch];
  for (std::size_t first = 0; first < count; first += batch) {
    // Not std::min: see above.
    const std::size_t size = count - first < batch ? count - first : batch;
    montgomery_setup(n, k + first, size, L, q[0], mu);
    std::size_t i = 0;
    for (; i + T <= size; i += T) K::template group<L, T>(n, k, q + i, mu + i, first + i, sink);
    if (i < size) run_tail<K, L, T - 1>(n, k, q + i, mu + i, first + i, size - i, sink);
  }
}

// Every term of k[0..count) at exponent n, 1 <= n <= kMaxExponent, through run_all at n's limb
// count.
template <class K, unsigned L = 2, class Sink>
void run_exponent(std::uint32_t n, const u64* k, std::size_t count, Sink& sink) {
  if constexpr (L <= kMaxLimbs) {
    if (limbs_for(n) == L) return run_all<K, L>(n, k, count, sink);
    run_exponent<K, L + 1>(n, k, count, sink);
  }
}

template <class K>
void residues(std::uint32_t n, const std::uint64_t* k, std::size_t count, std::uint64_t* out) {
  DMCHECK_EXPECTS(n >= 1 && n <= kMaxExponent);
  const auto sink = K::residues_to(out);
  run_exponent<K>(n, k, count, sink);
}

template <class K>
void candidates(std::uint32_t n, const std::uint64_t* k, std::size_t count, std::uint8_t* hit,
                std::uint64_t* low_words) {
  DMCHECK_EXPECTS(n >= 1 && n <= kMaxExponent);
  const auto sink = K::hits_to(hit, low_words);
  run_exponent<K>(n, k, count, sink);
}

// What the accessor of kernel K returns (constant: no dynamic initialiser).
template <class K>
constexpr montgomery_kernel kernel_of{
    "scalar", kMaxExponent, montgomery_bits, residues<K>, candidates<K>, K::multiplies_per_squaring,
    1};

}  // namespace
}  // namespace dmcheck::scalar_detail
