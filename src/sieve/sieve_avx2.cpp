// The sieve's per-prime loops, 8 primes per AVX2 instruction, for the CPUs with AVX2 but not
// AVX-512 (Zen 1 to 3, Haswell to Alder Lake). Compiled for AVX2 alone (no FMA: the loops
// multiply integers only); only reached after the CPUID check. The same loops as
// sieve_avx512.cpp on half as many lanes, where AVX2 lacks an instruction, with its
// equivalents: the packing of a vector's lanes by a table of permutations (AVX2 has no
// compress), and an unsigned comparison as a signed one of both sides with the top bit
// flipped.
//
// The program must still run on CPUs without AVX2, so everything but avx2_kernels() has
// internal linkage and no standard-library template or inline function with external linkage
// is called (see sieve_avx512.cpp; the isa_symbols test checks the object).
#include <immintrin.h>

#include "common/contract.hpp"
#include "sieve/sieve.hpp"
#include "sieve/sieve_kernels.hpp"

namespace dmcheck::sieve_detail {
namespace {

// x mod p for x in [0, 2p): the unsigned minimum of x and x - p.
inline __m256i reduce(__m256i x, __m256i p) {
  return _mm256_min_epu32(x, _mm256_sub_epi32(x, p));
}

// Lanes with a top bit flipped compare as unsigned numbers under the signed comparison.
inline __m256i flip_top(__m256i x) {
  return _mm256_xor_si256(x, _mm256_set1_epi32(static_cast<int>(0x80000000u)));
}

// One bit per lane (lane 0 in bit 0): where o < bound, bound given with its top bit flipped.
inline unsigned below(__m256i o, __m256i flipped_bound) {
  const __m256i less = _mm256_cmpgt_epi32(flipped_bound, flip_top(o));
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(less)));
}

// Per 8-bit mask, the lanes whose bit is set, ascending, one byte each: the permutation that
// packs them to the front of a vector.
struct pack_table {
  std::uint64_t lanes[256];
};

constexpr pack_table make_pack_table() {
  pack_table t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t lanes = 0;
    unsigned at = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1) lanes |= std::uint64_t{lane} << (8 * at++);
    }
    t.lanes[mask] = lanes;
  }
  return t;
}

constexpr pack_table pack = make_pack_table();

// Stores the lanes of o whose bit of mask is set, packed, at out (8 lanes of room); returns
// how many.
inline unsigned store_packed(std::uint32_t* out, __m256i o, unsigned mask) {
  const __m256i order =
      _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(pack.lanes[mask])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(o, order));
  return static_cast<unsigned>(__builtin_popcount(mask));
}

inline __m256i load(const std::uint32_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

inline __m256i offsets8(const prime_table& t, std::size_t i, __m256i c, __m256i adjust) {
  const __m256i p = load(t.prime + i);
  const __m256i shoup = load(t.shoup + i);
  const __m256i inverse = load(t.inverse + i);
  const __m256i base_root = load(t.base_root + i);
  // High halves of c*shoup: even lanes from one 32x32->64 product, odd lanes from another.
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(c, shoup), 32);
  const __m256i odd = _mm256_mul_epu32(c, _mm256_srli_epi64(shoup, 32));
  const __m256i q = _mm256_blend_epi32(even, odd, 0xaa);
  const __m256i cu =
      reduce(_mm256_sub_epi32(_mm256_mullo_epi32(c, inverse), _mm256_mullo_epi32(q, p)), p);
  return reduce(_mm256_sub_epi32(_mm256_add_epi32(base_root, p), _mm256_add_epi32(cu, adjust)), p);
}

inline __m256i broadcast(std::uint32_t x) {
  return _mm256_set1_epi32(static_cast<int>(x));
}

void offsets(const prime_table& t, std::size_t begin, std::size_t end, std::uint32_t c,
             std::uint32_t adjust, std::uint32_t* offset) {
  DMCHECK_EXPECTS(begin <= end);
  const __m256i vc = broadcast(c), va = broadcast(adjust);
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(offset + i), offsets8(t, i, vc, va));
  }
  for (; i < end; ++i) offset[i] = offset_of(t, i, c, adjust);
}

void strike_once(const prime_table& t, std::size_t begin, std::size_t end, std::uint32_t c,
                 std::uint32_t adjust, std::uint32_t len, std::uint64_t* bits) {
  DMCHECK_EXPECTS(begin <= end);
  const __m256i vc = broadcast(c), va = broadcast(adjust);
  const __m256i vlen = flip_top(broadcast(len));
  // Packed up to 16*len, branching beyond, as in the AVX-512 loop (see tuning.hpp).
  const std::uint64_t dense_limit = std::uint64_t{tuning::packed_strike_span} * len;
  const std::size_t dense_end = first_prime_at_least(t.prime, begin, end, dense_limit);
  constexpr std::size_t block = 2048;
  std::uint32_t hits[block + 8];
  std::size_t i = begin;
  while (i + 8 <= dense_end) {
    const std::size_t whole = (dense_end - i) / 8 * 8;
    const std::size_t block_end = i + (whole < block ? whole : block);
    std::size_t count = 0;
    for (; i < block_end; i += 8) {
      const __m256i o = offsets8(t, i, vc, va);
      count += store_packed(hits + count, o, below(o, vlen));
    }
    for (std::size_t h = 0; h < count; ++h) clear_bit(bits, hits[h]);
  }
  for (; i + 8 <= end; i += 8) {
    const __m256i o = offsets8(t, i, vc, va);
    unsigned inside = below(o, vlen);
    if (inside == 0) continue;
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), o);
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
  const __m256i vlen = broadcast(len), flipped_len = flip_top(vlen);
  // Eight primes at a time, their multiples inside packed into a list that is cleared
  // afterwards, as in the AVX-512 loop: no branch depends on where a multiple falls.
  constexpr std::size_t capacity = 2048;
  std::uint32_t hits[capacity + 8];
  std::size_t count = 0;
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    const __m256i p = load(prime + i);
    __m256i o = load(offset + i);
    for (;;) {
      // All ones in the lanes inside, which move on by their prime.
      const __m256i inside = _mm256_cmpgt_epi32(flipped_len, flip_top(o));
      const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(inside)));
      if (mask == 0) break;
      if (count > capacity) {
        for (std::size_t h = 0; h < count; ++h) clear_bit(bits, hits[h]);
        count = 0;
      }
      count += store_packed(hits + count, o, mask);
      o = _mm256_add_epi32(o, _mm256_and_si256(inside, p));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(offset + i), _mm256_sub_epi32(o, vlen));
  }
  for (std::size_t h = 0; h < count; ++h) clear_bit(bits, hits[h]);
  strike_stored_each(prime, i, end, len, offset, bits);
}

// The group's classes: from one class to the next the offset moves by -d*u (d the residues'
// difference, mostly below 8), worked out once a block for each small d, as in the AVX-512
// loop.
struct group_steps {
  static constexpr std::uint32_t max_step = 16;
  std::size_t classes;
  std::uint32_t step_of[max_group_classes];  // 0: by the formula
  bool bump[max_group_classes];              // the adjust drops from 1 to 0 here
  __m256i length[max_group_classes];         // with the top bit flipped
  std::uint32_t steps;
};

void plan_steps(const class_group& group, group_steps& s) {
  s.classes = group.count < max_group_classes ? group.count : max_group_classes;
  s.steps = 0;
  for (std::size_t g = 0; g < s.classes; ++g) {
    const std::uint32_t d = g == 0 ? 0 : group.residue[g] - group.residue[g - 1];
    s.step_of[g] = d <= group_steps::max_step ? d : 0;
    s.bump[g] = g != 0 && group.adjust[g] != group.adjust[g - 1];
    if (s.step_of[g] > s.steps) s.steps = s.step_of[g];
    s.length[g] = flip_top(broadcast(group.length[g]));
  }
}

void collect_hits(const prime_table& t, std::size_t begin, std::size_t end,
                  const class_group& group, std::uint32_t* const* hits, std::size_t* count) {
  // More classes than the locals below hold would be left out, without a word.
  DMCHECK_EXPECTS(begin <= end && group.count <= max_group_classes);
  // Eight primes' data loaded once for all the group's classes (see sieve_avx512.cpp). The
  // group is copied to locals first, as the stores to the lists could alias it.
  group_steps s;
  plan_steps(group, s);
  std::uint32_t* out[max_group_classes];
  std::size_t n[max_group_classes];
  for (std::size_t g = 0; g < s.classes; ++g) {
    out[g] = hits[g];
    n[g] = count[g];
  }
  const __m256i one = broadcast(1);
  // Two blocks of eight primes side by side: each class's offset depends on the one before,
  // and two such chains overlap.
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    const __m256i p0 = load(t.prime + i), p1 = load(t.prime + i + 8);
    const __m256i inverse0 = load(t.inverse + i), inverse1 = load(t.inverse + i + 8);
    __m256i step0[group_steps::max_step + 1], step1[group_steps::max_step + 1];
    step0[0] = step1[0] = _mm256_setzero_si256();
    for (std::uint32_t d = 1; d <= s.steps; ++d) {
      step0[d] = reduce(_mm256_add_epi32(step0[d - 1], inverse0), p0);
      step1[d] = reduce(_mm256_add_epi32(step1[d - 1], inverse1), p1);
    }
    __m256i o0 = _mm256_setzero_si256(), o1 = o0;
    for (std::size_t g = 0; g < s.classes; ++g) {
      if (s.step_of[g] == 0) {
        const __m256i c = broadcast(group.residue[g]), adjust = broadcast(group.adjust[g]);
        o0 = offsets8(t, i, c, adjust);
        o1 = offsets8(t, i + 8, c, adjust);
      } else {
        o0 = reduce(_mm256_sub_epi32(_mm256_add_epi32(o0, p0), step0[s.step_of[g]]), p0);
        o1 = reduce(_mm256_sub_epi32(_mm256_add_epi32(o1, p1), step1[s.step_of[g]]), p1);
        if (s.bump[g]) {
          o0 = reduce(_mm256_add_epi32(o0, one), p0);
          o1 = reduce(_mm256_add_epi32(o1, one), p1);
        }
      }
      std::uint32_t* at = out[g] + n[g];
      const unsigned first = store_packed(at, o0, below(o0, s.length[g]));
      n[g] += first + store_packed(at + first, o1, below(o1, s.length[g]));
    }
  }
  for (std::size_t g = 0; g < s.classes; ++g) count[g] = n[g];
  collect_hits_each(t, i, end, group, hits, count);
}

void clear_pattern(const std::uint64_t* pattern, std::uint32_t period, std::uint32_t start,
                   std::uint32_t words, std::uint64_t* bits) {
  DMCHECK_EXPECTS(start < period);
  // Four words a step: two overlapping loads shifted together (a shift by 64 gives zero).
  std::uint32_t at = start;
  std::uint32_t w = 0;
  for (; w + 4 <= words; w += 4) {
    const std::uint64_t* from = pattern + at / 64;
    const __m256i shift = _mm256_set1_epi64x(at % 64);
    const __m256i low =
        _mm256_srlv_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)), shift);
    const __m256i high =
        _mm256_sllv_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 1)),
                          _mm256_sub_epi64(_mm256_set1_epi64x(64), shift));
    auto* to = reinterpret_cast<__m256i*>(bits + w);
    _mm256_storeu_si256(to,
                        _mm256_andnot_si256(_mm256_or_si256(low, high), _mm256_loadu_si256(to)));
    at += 64 * 4;
    at = at >= period ? at - period : at;
  }
  clear_pattern_each(pattern, period, at, w, words, bits);
}

}  // namespace

const kernels& avx2_kernels() {
  // A set bit at a time: at the 4% of k that survive a word holds about 2.5 (a vector loop,
  // which would step through all 16 of its nibbles, was not tried).
  return table_of<clear_pattern, offsets, strike_once, extract_each, strike_stored, collect_hits>();
}

}  // namespace dmcheck::sieve_detail
