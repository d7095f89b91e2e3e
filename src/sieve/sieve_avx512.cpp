// The sieve's per-prime loops, 16 primes per AVX-512 instruction. Compiled for AVX-512 F, DQ,
// BW and VL, not IFMA, so that Skylake-X runs them too; only reached after the CPUID check.
// The intrinsics are all F's, but GCC uses DQ's, BW's and VL's mask moves and narrower
// forms when it may: compiled without any one of the three the object's code differs, and
// with these four it is the very code that the IFMA kernel's flags gave.
//
// The program must still run on CPUs without AVX-512, so everything but avx512_kernels() has
// internal linkage and no standard-library template or inline function with external linkage
// is called: the linker could keep this file's AVX-512 copy of it for the whole program (an
// unoptimised build emits one for every such call). The isa_symbols test checks the object.
#include <immintrin.h>

#include "common/contract.hpp"
#include "sieve/sieve.hpp"
#include "sieve/sieve_kernels.hpp"

namespace dmcheck::sieve_detail {
namespace {

// The zero-masked forms with a full mask compile to the plain instructions and avoid GCC 12's
// false -Wmaybe-uninitialized on the undefined pass-through of the unmasked ones.
inline __m512i mul_epu32(__m512i a, __m512i b) {
  return _mm512_maskz_mul_epu32(0xff, a, b);
}
inline __m512i high_half(__m512i a) {
  return _mm512_maskz_srli_epi64(0xff, a, 32);
}

// x mod p for x in [0, 2p): the unsigned minimum of x and x - p.
inline __m512i reduce(__m512i x, __m512i p) {
  return _mm512_maskz_min_epu32(0xffff, x, _mm512_sub_epi32(x, p));
}

inline __m512i offsets16(const prime_table& t, std::size_t i, __m512i c, __m512i adjust) {
  const __m512i p = _mm512_loadu_si512(t.prime + i);
  const __m512i shoup = _mm512_loadu_si512(t.shoup + i);
  const __m512i inverse = _mm512_loadu_si512(t.inverse + i);
  const __m512i base_root = _mm512_loadu_si512(t.base_root + i);
  // High halves of c*shoup: even lanes from one 32x32->64 product, odd lanes from another.
  const __m512i even = high_half(mul_epu32(c, shoup));
  const __m512i odd = mul_epu32(c, high_half(shoup));
  const __m512i q = _mm512_mask_blend_epi32(0xaaaa, even, odd);
  const __m512i cu =
      reduce(_mm512_sub_epi32(_mm512_mullo_epi32(c, inverse), _mm512_mullo_epi32(q, p)), p);
  return reduce(_mm512_sub_epi32(_mm512_add_epi32(base_root, p), _mm512_add_epi32(cu, adjust)), p);
}

void offsets(const prime_table& t, std::size_t begin, std::size_t end, std::uint32_t c,
             std::uint32_t adjust, std::uint32_t* offset) {
  DMCHECK_EXPECTS(begin <= end);
  const __m512i vc = _mm512_set1_epi32(static_cast<int>(c));
  const __m512i va = _mm512_set1_epi32(static_cast<int>(adjust));
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) _mm512_storeu_si512(offset + i, offsets16(t, i, vc, va));
  for (; i < end; ++i) offset[i] = offset_of(t, i, c, adjust);
}

void strike_once(const prime_table& t, std::size_t begin, std::size_t end, std::uint32_t c,
                 std::uint32_t adjust, std::uint32_t len, std::uint64_t* bits) {
  DMCHECK_EXPECTS(begin <= end);
  const __m512i vc = _mm512_set1_epi32(static_cast<int>(c));
  const __m512i va = _mm512_set1_epi32(static_cast<int>(adjust));
  const __m512i vlen = _mm512_set1_epi32(static_cast<int>(len));
  // Up to 16*len a prime hits with probability len/p >= 1/16, too often for a branch to be
  // predicted: the multiples inside are packed into a list and cleared afterwards. Beyond,
  // a branch that skips the mostly empty blocks is cheaper (measured: see tuning.hpp).
  const std::uint64_t dense_limit = std::uint64_t{tuning::packed_strike_span} * len;
  const std::size_t dense_end = first_prime_at_least(t.prime, begin, end, dense_limit);
  constexpr std::size_t block = 2048;
  std::uint32_t hits[block + 16];
  std::size_t i = begin;
  while (i + 16 <= dense_end) {
    const std::size_t whole = (dense_end - i) / 16 * 16;
    const std::size_t block_end = i + (whole < block ? whole : block);
    std::size_t count = 0;
    for (; i < block_end; i += 16) {
      const __m512i o = offsets16(t, i, vc, va);
      const __mmask16 inside = _mm512_cmplt_epu32_mask(o, vlen);
      _mm512_storeu_si512(hits + count, _mm512_maskz_compress_epi32(inside, o));
      count += static_cast<std::size_t>(__builtin_popcount(inside));
    }
    for (std::size_t h = 0; h < count; ++h) clear_bit(bits, hits[h]);
  }
  for (; i + 16 <= end; i += 16) {
    const __m512i o = offsets16(t, i, vc, va);
    __mmask16 inside = _mm512_cmplt_epu32_mask(o, vlen);
    if (inside == 0) continue;
    alignas(64) std::uint32_t lanes[16];
    _mm512_store_si512(lanes, o);
    do {
      clear_bit(bits, lanes[__builtin_ctz(inside)]);
      inside &= inside - 1;
    } while (inside != 0);
  }
  strike_once_each(t, i, end, c, adjust, len, bits);
}

void strike_stored(const std::uint32_t* prime, std::size_t begin, std::size_t end,
                   std::uint32_t len, std::uint32_t* offset, std::uint64_t* bits) {
  DMCHECK_EXPECTS(begin <= end);
  const __m512i vlen = _mm512_set1_epi32(static_cast<int>(len));
  // Sixteen primes at a time, all their multiples inside packed into a list, which is cleared
  // afterwards: no branch depends on where a multiple falls, and neighbouring primes have the
  // same number of multiples to within one, so the loop's exit is predicted. At n = 61,
  // P = 2^20, units of 2e9 k, the primes from 2^14 to 2^20 took 0.157 ns/k with a branch per
  // multiple (42% of the sieve, by cycle counter), 0.044 ns/k so.
  constexpr std::size_t capacity = 2048;
  std::uint32_t hits[capacity + 16];
  std::size_t count = 0;
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    const __m512i p = _mm512_loadu_si512(prime + i);
    __m512i o = _mm512_loadu_si512(offset + i);
    for (__mmask16 inside; (inside = _mm512_cmplt_epu32_mask(o, vlen)) != 0;) {
      if (count > capacity) {
        for (std::size_t h = 0; h < count; ++h) clear_bit(bits, hits[h]);
        count = 0;
      }
      _mm512_storeu_si512(hits + count, _mm512_maskz_compress_epi32(inside, o));
      count += static_cast<std::size_t>(__builtin_popcount(inside));
      o = _mm512_mask_add_epi32(o, inside, o, p);
    }
    _mm512_storeu_si512(offset + i, _mm512_sub_epi32(o, vlen));
  }
  for (std::size_t h = 0; h < count; ++h) clear_bit(bits, hits[h]);
  strike_stored_each(prime, i, end, len, offset, bits);
}

void collect_hits(const prime_table& t, std::size_t begin, std::size_t end,
                  const class_group& group, std::uint32_t* const* hits, std::size_t* count) {
  // More classes than the locals below hold would be left out, without a word.
  DMCHECK_EXPECTS(begin <= end && group.count <= max_group_classes);
  // Sixteen primes' data loaded once for all the group's classes: one pass over the prime
  // tables for the group instead of one a class, which streamed them from L3 or memory
  // (16 bytes a prime) once for each of the 960 classes. From one class to the next the
  // offset moves by -d*u (d the residues' difference, mostly below 8), and d*u mod p for each
  // small d is worked out once a block: two operations a class where the formula takes ten.
  // The group is copied to locals first, as the stores to the lists could alias it.
  constexpr std::uint32_t max_step = 16;
  const std::size_t classes = group.count < max_group_classes ? group.count : max_group_classes;
  std::uint32_t step_of[max_group_classes];  // 0: by the formula
  bool bump[max_group_classes];              // the adjust drops from 1 to 0 here
  __m512i length[max_group_classes];
  std::uint32_t* out[max_group_classes];
  std::size_t n[max_group_classes];
  std::uint32_t steps = 0;
  for (std::size_t g = 0; g < classes; ++g) {
    const std::uint32_t d = g == 0 ? 0 : group.residue[g] - group.residue[g - 1];
    step_of[g] = d <= max_step ? d : 0;
    bump[g] = g != 0 && group.adjust[g] != group.adjust[g - 1];
    if (step_of[g] > steps) steps = step_of[g];
    length[g] = _mm512_set1_epi32(static_cast<int>(group.length[g]));
    out[g] = hits[g];
    n[g] = count[g];
  }
  const __m512i one = _mm512_set1_epi32(1);
  // Two blocks of sixteen primes side by side: each class's offset depends on the one before,
  // and two such chains overlap.
  std::size_t i = begin;
  for (; i + 32 <= end; i += 32) {
    const __m512i p0 = _mm512_loadu_si512(t.prime + i);
    const __m512i p1 = _mm512_loadu_si512(t.prime + i + 16);
    const __m512i inverse0 = _mm512_loadu_si512(t.inverse + i);
    const __m512i inverse1 = _mm512_loadu_si512(t.inverse + i + 16);
    __m512i step0[max_step + 1], step1[max_step + 1];
    step0[0] = step1[0] = _mm512_setzero_si512();
    for (std::uint32_t d = 1; d <= steps; ++d) {
      step0[d] = reduce(_mm512_add_epi32(step0[d - 1], inverse0), p0);
      step1[d] = reduce(_mm512_add_epi32(step1[d - 1], inverse1), p1);
    }
    __m512i o0 = _mm512_setzero_si512(), o1 = o0;
    for (std::size_t g = 0; g < classes; ++g) {
      if (step_of[g] == 0) {
        const __m512i c = _mm512_set1_epi32(static_cast<int>(group.residue[g]));
        const __m512i adjust = _mm512_set1_epi32(static_cast<int>(group.adjust[g]));
        o0 = offsets16(t, i, c, adjust);
        o1 = offsets16(t, i + 16, c, adjust);
      } else {
        o0 = reduce(_mm512_sub_epi32(_mm512_add_epi32(o0, p0), step0[step_of[g]]), p0);
        o1 = reduce(_mm512_sub_epi32(_mm512_add_epi32(o1, p1), step1[step_of[g]]), p1);
        if (bump[g]) {
          o0 = reduce(_mm512_add_epi32(o0, one), p0);
          o1 = reduce(_mm512_add_epi32(o1, one), p1);
        }
      }
      const __mmask16 inside0 = _mm512_cmplt_epu32_mask(o0, length[g]);
      const __mmask16 inside1 = _mm512_cmplt_epu32_mask(o1, length[g]);
      std::uint32_t* at = out[g] + n[g];
      const auto first = static_cast<std::size_t>(__builtin_popcount(inside0));
      _mm512_storeu_si512(at, _mm512_maskz_compress_epi32(inside0, o0));
      _mm512_storeu_si512(at + first, _mm512_maskz_compress_epi32(inside1, o1));
      n[g] += first + static_cast<std::size_t>(__builtin_popcount(inside1));
    }
  }
  for (std::size_t g = 0; g < classes; ++g) count[g] = n[g];
  collect_hits_each(t, i, end, group, hits, count);
}

void clear_pattern(const std::uint64_t* pattern, std::uint32_t period, std::uint32_t start,
                   std::uint32_t words, std::uint64_t* bits) {
  DMCHECK_EXPECTS(start < period);
  // Eight words a step: two overlapping loads shifted together (a shift by 64 gives zero).
  std::uint32_t at = start;
  for (std::uint32_t w = 0; w < words; w += 8) {
    const std::uint64_t* from = pattern + at / 64;
    const __m512i shift = _mm512_set1_epi64(at % 64);
    const __m512i low = _mm512_maskz_srlv_epi64(0xff, _mm512_loadu_si512(from), shift);
    const __m512i high = _mm512_maskz_sllv_epi64(0xff, _mm512_loadu_si512(from + 1),
                                                 _mm512_sub_epi64(_mm512_set1_epi64(64), shift));
    const __mmask8 lanes = words - w >= 8 ? 0xff : static_cast<__mmask8>((1u << (words - w)) - 1);
    const __m512i old = _mm512_maskz_loadu_epi64(lanes, bits + w);
    _mm512_mask_storeu_epi64(bits + w, lanes,
                             _mm512_maskz_andnot_epi64(0xff, _mm512_or_si512(low, high), old));
    at += 64 * pattern_read_words;
    at = at >= period ? at - period : at;
  }
}

std::size_t extract(const std::uint64_t* bits, std::uint32_t words, std::uint64_t first_k,
                    std::uint64_t* out) {
  // A byte of the bitmap at a time: its eight k, compressed to the ones whose bit is set.
  // No branch depends on the bits, where a loop over the set bits mispredicts once a word
  // (the sieve alone at n = 61, P = 2^20: 0.179 ns/k so, 0.173 ns/k this way, best of 5).
  constexpr std::int64_t m = wheel_modulus;
  const __m512i lane_k = _mm512_set_epi64(7 * m, 6 * m, 5 * m, 4 * m, 3 * m, 2 * m, m, 0);
  const __m512i byte_k = _mm512_set1_epi64(8 * m);
  __m512i k = _mm512_add_epi64(_mm512_set1_epi64(static_cast<std::int64_t>(first_k)), lane_k);
  std::size_t count = 0;
  for (std::uint32_t w = 0; w < words; ++w) {
    const std::uint64_t word = bits[w];
    for (unsigned byte = 0; byte < 8; ++byte) {
      const auto set = static_cast<__mmask8>(word >> (8 * byte));
      _mm512_storeu_si512(out + count, _mm512_maskz_compress_epi64(set, k));
      count += static_cast<std::size_t>(__builtin_popcount(set));
      k = _mm512_add_epi64(k, byte_k);
    }
  }
  return count;
}

}  // namespace

const kernels& avx512_kernels() {
  return table_of<clear_pattern, offsets, strike_once, extract, strike_stored, collect_hits>();
}

}  // namespace dmcheck::sieve_detail
