// AVX-512 IFMA Montgomery kernel: 52-bit limbs, one term per 64-bit lane, eight terms per
// zmm register, each lane with its own q.
//
// This file alone is compiled with AVX-512 flags and the program must still run on CPUs
// without them, so everything but ifma_kernel() has internal linkage, there are no dynamic
// static initialisers, and no standard-library template or inline function with external
// linkage is called (the linker could otherwise keep this file's AVX-512 copy of it for the
// whole program; an unoptimised build emits one for every such call). The isa_symbols test
// checks the object.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/contract.hpp"
#include "engines/kernel.hpp"

namespace dmcheck {
namespace {

using vec = __m512i;

constexpr unsigned kLimbBits = 52;
constexpr std::uint64_t kLimbMask = (std::uint64_t{1} << kLimbBits) - 1;
constexpr int kLanes = 8;
constexpr int kMinLimbs = 3;
constexpr int kMaxLimbs = 26;

// Lazy reduction: squarings take and return values below 2q, never fully reduced. With
// x < 2q, x^2 < 4q^2 and REDC gives (x^2 + m*q)/R < 4q^2/R + q, which is below 2q when
// 4q < R. As q < 2^(n+65), L limbs serve n when n + 67 <= 52*L.
constexpr int limbs_for(std::uint32_t n) {
  const int l = static_cast<int>((n + 67 + kLimbBits - 1) / kLimbBits);
  return l < kMinLimbs ? kMinLimbs : l;
}
constexpr std::uint32_t kMaxExponent = kLimbBits * kMaxLimbs - 67;
static_assert(limbs_for(kMaxExponent) == kMaxLimbs && limbs_for(kMaxExponent + 1) > kMaxLimbs);

// residue_words(n), the 64-bit words of a result, as a function of this file's own: a call to
// the header's inline one would emit a copy of it here.
constexpr std::size_t result_words(std::uint32_t n) {
  return (std::size_t{n} + 65 + 63) / 64;
}

constexpr bool result_words_match() {
  for (std::uint32_t n = 1; n <= kMaxExponent; ++n) {
    if (result_words(n) != residue_words(n)) return false;
  }
  return true;
}
static_assert(result_words_match());

// For k >= 1, q = (k-1)*2^(n+1) + (2^(n+1) - (2k-1)) with 2k-1 < 2^65, so bits 65..n of q
// are all ones: limbs 2 .. run_end(n)-1 equal 2^52-1 for every k. Their share of m*q is
// m*(2^(52*run_end) - 2^104), two additions instead of two madd52 per limb. Measured per
// squaring: 2% faster at n=300, 20% at n=400, 43% at n=521, 49% at n=607, 67% at n=1279;
// but 1-5% slower with a single limb (n=155..206), so that case keeps the plain reduction.
// Returns 0 for no run.
constexpr int run_end(std::uint32_t n) {
  const int end = static_cast<int>((n + 1) / kLimbBits);
  return end >= 4 ? end : 0;
}

// With x < 2q < 2^(n+66), the top limb of x is below 2^(n+66-52(L-1)); up to n = 52L-92 its
// square is below 2^52, so hi(x_top^2) is 0 and not formed: one madd52 fewer a squaring, of
// 30 at n = 61 and of 252 at n = 521.
constexpr bool has_small_top(std::uint32_t n) {
  return n + 92 <= kLimbBits * static_cast<std::uint32_t>(limbs_for(n));
}
static_assert(has_small_top(61) && !has_small_top(89) && !has_small_top(127) && has_small_top(521));
static_assert(!has_small_top(52 * 3 - 91) && has_small_top(52 * 3 - 92));
// The run of all-ones limbs grows (n = 52L-105) where the top limb is still small.
static_assert(run_end(52 * 12 - 106) != run_end(52 * 12 - 105) && has_small_top(52 * 12 - 105));

inline vec add(vec a, vec b) {
  return _mm512_add_epi64(a, b);
}
inline vec sub(vec a, vec b) {
  return _mm512_sub_epi64(a, b);
}
inline vec madd_lo(vec acc, vec a, vec b) {
  return _mm512_madd52lo_epu64(acc, a, b);
}
inline vec madd_hi(vec acc, vec a, vec b) {
  return _mm512_madd52hi_epu64(acc, a, b);
}
// Arithmetic shift by one limb. The zero-masked form compiles to the same vpsraq and avoids
// GCC 12's false -Wmaybe-uninitialized on the undefined pass-through of _mm512_srai_epi64
// (the other shifts below use the zero-masked forms for the same reason).
inline vec shift_down(vec v) {
  return _mm512_maskz_srai_epi64(0xff, v, kLimbBits);
}

// x = x^2 / 2^(52L) mod q for one register of eight terms, x normalised (every limb below
// 2^52) on entry and exit. Limbs [2, RUN) of q are all ones (RUN = 0: none). Columns are
// signed 64-bit accumulators: the run subtracts m, and at most ~5L values below 2^52 land
// in one column, far from 2^63.
template <int L, int RUN, bool SMALL_TOP>
__attribute__((always_inline)) inline void mont_square(vec* x, const vec* q, vec mu) {
  const vec zero = _mm512_setzero_si512();
  vec t[2 * L];
#pragma GCC unroll 64
  for (int c = 0; c < 2 * L; ++c) t[c] = zero;

    // Cross products once, doubled, then the squares on the diagonal.
#pragma GCC unroll 64
  for (int i = 0; i < L; ++i) {
#pragma GCC unroll 64
    for (int j = i + 1; j < L; ++j) {
      t[i + j] = madd_lo(t[i + j], x[i], x[j]);
      t[i + j + 1] = madd_hi(t[i + j + 1], x[i], x[j]);
    }
  }
#pragma GCC unroll 64
  for (int c = 1; c < 2 * L - 1; ++c) t[c] = add(t[c], t[c]);
#pragma GCC unroll 64
  for (int i = 0; i < L; ++i) {
    t[2 * i] = madd_lo(t[2 * i], x[i], x[i]);
    if (!(SMALL_TOP && i == L - 1)) t[2 * i + 1] = madd_hi(t[2 * i + 1], x[i], x[i]);
  }

  // Word-by-word REDC. After adding lo(m*q0), column i is a multiple of 2^52, so its carry
  // is ceil(t_i / 2^52) = (t_i + 2^52 - 1) >> 52, known without waiting for m; the
  // remaining dependency per word is madd(m) -> madd(hi m*q0) -> add -> next m. Up to four
  // limbs, where four registers hide that chain, lo(m*q1) is chained into the same
  // accumulator instead: one add fewer, 5% faster at L=3 and 2% at L=4, 2-3% slower above.
  const vec round_up = _mm512_set1_epi64(static_cast<long long>(kLimbMask));
#pragma GCC unroll 64
  for (int i = 0; i < L; ++i) {
    const vec m = madd_lo(zero, t[i], mu);
    const vec carry = shift_down(add(t[i], round_up));
    const vec next = madd_hi(add(t[i + 1], carry), m, q[0]);
    if constexpr (L <= 4) {
      t[i + 1] = madd_lo(next, m, q[1]);
    } else {
      t[i + 1] = add(next, madd_lo(zero, m, q[1]));
    }
    t[i + 2] = madd_hi(t[i + 2], m, q[1]);
#pragma GCC unroll 64
    for (int j = 2; j < L; ++j) {
      if (j < RUN) continue;
      t[i + j] = madd_lo(t[i + j], m, q[j]);
      t[i + j + 1] = madd_hi(t[i + j + 1], m, q[j]);
    }
    if constexpr (RUN > 2) {
      t[i + 2] = sub(t[i + 2], m);
      t[i + RUN] = add(t[i + RUN], m);
    }
  }

  const vec limb_mask = _mm512_set1_epi64(static_cast<long long>(kLimbMask));
  x[0] = _mm512_and_si512(t[L], limb_mask);
  vec carry = shift_down(t[L]);
#pragma GCC unroll 64
  for (int j = 1; j < L - 1; ++j) {
    const vec v = add(t[L + j], carry);
    x[j] = _mm512_and_si512(v, limb_mask);
    carry = shift_down(v);
  }
  // Below 2q < 2^(52L-1): nothing carries out of the top limb.
  x[L - 1] = add(t[2 * L - 1], carry);
}

// The same squaring in product-scanning order: column c of x^2 and of m*q is summed, then
// m_c taken from it, so only x, m and a few accumulators are live instead of 2L columns. That
// removes most spills and register copies (the column form at L=12 ran 298 zmm moves per
// two squarings beside 504 madd52): faster from 9 limbs on, 16% at n=521, 17% at n=607,
// 18% at n=1279, while up to 7 limbs the column form with several registers is 4-9% faster
// and at 8 within 2%. With the look-ahead below, 8 limbs scanning took 1725 and 1802 ns a
// term at n = 320 against 1852 and 1965 in the column form (two runs, best of eight each);
// at 7 limbs the two were within noise (n = 270: 1228 / 1260, 1348 / 1337), at 5 and 6 the
// column form stayed 3-8% faster (n = 170: 566 / 547, n = 220: 911 / 844). Accumulators are
// signed and bounded as in mont_square.
constexpr int kScanFromLimbs = 8;

// Column c of x^2: the cross products once, doubled, then the square on the diagonal.
template <int L, bool SMALL_TOP>
__attribute__((always_inline)) inline vec square_column(const vec* x, int c) {
  vec acc = _mm512_setzero_si512();
  bool cross = false;
#pragma GCC unroll 64
  for (int i = 0; i < L; ++i) {
    if (c - i > i && c - i < L) {
      acc = madd_lo(acc, x[i], x[c - i]);
      cross = true;
    }
    if (c - 1 - i > i && c - 1 - i < L) {
      acc = madd_hi(acc, x[i], x[c - 1 - i]);
      cross = true;
    }
  }
  if (cross) acc = add(acc, acc);
  if (c % 2 == 0 && c / 2 < L) acc = madd_lo(acc, x[c / 2], x[c / 2]);
  if (c % 2 == 1 && c / 2 < L && !(SMALL_TOP && c == 2 * L - 1)) {
    acc = madd_hi(acc, x[c / 2], x[c / 2]);
  }
  return acc;
}

// Column c + D of x^2 is formed while column c is reduced: each column's products are one
// chain of dependent madd52 (4 cycles each, up to L+1 long), which formed just before its use
// held up the REDC chain. ns a term, best of eight on a loaded machine, D = 0 / 3 / 4 / 5:
// n = 400: 3008 / 2771 / 2744 / 2898; n = 521: 6124 / 5582 / 5560 / 5699; n = 607: 8193 /
// 7458 / 7209 / 7242; n = 1279: 67674 / 56913 / 56517 / 53289.
constexpr int kScanLookahead = 4;

template <int L, int RUN, bool SMALL_TOP>
__attribute__((always_inline)) inline void mont_square_scan(vec* x, const vec* q, vec mu) {
  const vec zero = _mm512_setzero_si512();
  const vec round_up = _mm512_set1_epi64(static_cast<long long>(kLimbMask));
  const vec limb_mask = round_up;
  vec m[L];
  vec square[2 * L];
  vec carry = zero;
#pragma GCC unroll 64
  for (int c = 0; c < kScanLookahead; ++c) square[c] = square_column<L, SMALL_TOP>(x, c);
#pragma GCC unroll 64
  for (int c = 0; c < 2 * L; ++c) {
    // Column c + D of x^2 needs limbs of x from c + D - L on, and this squaring has so far
    // replaced only those below c - L.
    if (c + kScanLookahead < 2 * L) {
      square[c + kScanLookahead] = square_column<L, SMALL_TOP>(x, c + kScanLookahead);
    }
    vec acc = square[c];
    // m*q terms from words already known, oldest first; the newest word's come last.
    const bool has_newest = c >= 1 && c - 1 < L;
    const int newest = c == 0 ? 0 : has_newest ? c - 1 : L;
#pragma GCC unroll 64
    for (int j = 0; j < newest; ++j) {
      const int lo_limb = c - j, hi_limb = c - 1 - j;
      if (lo_limb < L && !(lo_limb >= 2 && lo_limb < RUN)) acc = madd_lo(acc, m[j], q[lo_limb]);
      if (hi_limb < L && !(hi_limb >= 2 && hi_limb < RUN)) acc = madd_hi(acc, m[j], q[hi_limb]);
      if constexpr (RUN > 2) {
        if (lo_limb == 2) acc = sub(acc, m[j]);
        if (lo_limb == RUN) acc = add(acc, m[j]);
      }
    }
    if (c > 0) acc = add(acc, carry);
    if (has_newest) {
      acc = add(madd_hi(acc, m[c - 1], q[0]), madd_lo(zero, m[c - 1], q[1]));
    }
    if (c < L) {
      m[c] = madd_lo(zero, acc, mu);
      carry = shift_down(add(acc, round_up));
    } else if (c < 2 * L - 1) {
      x[c - L] = _mm512_and_si512(acc, limb_mask);
      carry = shift_down(acc);
    } else {
      x[L - 1] = acc;
    }
  }
}

// q's limbs and mu = -q^-1 mod 2^52 for eight multipliers k >= 1, formed in the registers:
// q = A - B with A = k*2^(n+1) and B = 2k-1 = 2(k-1)+1, a 65-bit value in two limbs. A
// limb is k shifted into place; shifts by 64 or more give 0. The scalar montgomery_setup,
// the limb conversion and the loads per lane took 7.5 ns a term at n = 61 (of 90, perf);
// with the set-up here and the outputs below made by mask operations, the kernel ran 75.1
// ns a term at n = 61 against 89.5 before (best of five, by turns, multiply_floor).
template <int L>
__attribute__((always_inline)) inline void setup_lanes(std::uint32_t n, vec k, vec* q, vec& mu) {
  const vec limb_mask = _mm512_set1_epi64(static_cast<long long>(kLimbMask));
  const vec one = _mm512_set1_epi64(1);
  const vec k_less_one = sub(k, one);
  const vec b0 = _mm512_and_si512(_mm512_or_si512(add(k_less_one, k_less_one), one), limb_mask);
  const vec b1 = _mm512_maskz_srli_epi64(0xff, k_less_one, kLimbBits - 1);
  vec borrow = _mm512_setzero_si512();
#pragma GCC unroll 64
  for (int j = 0; j < L; ++j) {
    const int s = static_cast<int>(n) + 1 - static_cast<int>(kLimbBits) * j;
    const vec a = s >= 0 ? _mm512_maskz_sll_epi64(0xff, k, _mm_cvtsi32_si128(s))
                         : _mm512_maskz_srl_epi64(0xff, k, _mm_cvtsi32_si128(-s));
    vec v = add(_mm512_and_si512(a, limb_mask), borrow);
    if (j == 0) v = sub(v, b0);
    if (j == 1) v = sub(v, b1);
    q[j] = _mm512_and_si512(v, limb_mask);
    borrow = shift_down(v);
  }
  // Newton steps for -q^-1: from x with q*x = -1 + e, x' = x*(2 + q*x) has q*x' = -1 + e^2.
  // madd52 reads only the low 52 bits of each factor, so 2 + lo(q*x) needs no masking, and
  // -(3q ^ 2) in two's complement is -q^-1 to 5 bits; four steps reach 80.
  const vec two = _mm512_set1_epi64(2);
  const vec zero = _mm512_setzero_si512();
  vec x = sub(zero, _mm512_xor_si512(add(q[0], add(q[0], q[0])), two));
#pragma GCC unroll 8
  for (int step = 0; step < 4; ++step) x = madd_lo(zero, x, madd_lo(two, q[0], x));
  mu = x;
}

// Runs the n squarings for G registers of multipliers k, all >= 1. Writes the fully reduced
// x as res[g][limb][lane].
template <int L, int RUN, bool SMALL_TOP, int G>
void run_batch(std::uint32_t n, const vec* k, std::uint64_t (*res)[L][kLanes]) {
  vec q[G][L], mu[G], x[G][L];
#pragma GCC unroll 64
  for (int g = 0; g < G; ++g) {
    setup_lanes<L>(n, k[g], q[g], mu[g]);
#pragma GCC unroll 64
    for (int j = 0; j < L; ++j) x[g][j] = _mm512_set1_epi64(j == 0 ? 2 : 0);
  }

  for (std::uint32_t s = 0; s < n; ++s) {
#pragma GCC unroll 64
    for (int g = 0; g < G; ++g) {
      if constexpr (L >= kScanFromLimbs) {
        mont_square_scan<L, RUN, SMALL_TOP>(x[g], q[g], mu[g]);
      } else {
        mont_square<L, RUN, SMALL_TOP>(x[g], q[g], mu[g]);
      }
    }
  }

  // x < 2q: subtract q once where that does not go negative.
  const vec zero = _mm512_setzero_si512();
  const vec limb_mask = _mm512_set1_epi64(static_cast<long long>(kLimbMask));
#pragma GCC unroll 64
  for (int g = 0; g < G; ++g) {
    vec d[L];
    vec borrow = zero;
#pragma GCC unroll 64
    for (int j = 0; j < L; ++j) {
      const vec v = add(sub(x[g][j], q[g][j]), borrow);
      d[j] = _mm512_and_si512(v, limb_mask);
      borrow = shift_down(v);
    }
    const __mmask8 keep_difference = _mm512_cmpeq_epi64_mask(borrow, zero);
#pragma GCC unroll 64
    for (int j = 0; j < L; ++j) {
      _mm512_store_si512(res[g][j], _mm512_mask_blend_epi64(keep_difference, x[g][j], d[j]));
    }
  }
}

// Packs lane `lane` of L 52-bit limbs into `words` 64-bit words.
template <int L>
void pack_words(const std::uint64_t (*limbs)[kLanes], int lane, std::uint64_t* out,
                std::size_t words) {
  std::memset(out, 0, words * sizeof(std::uint64_t));
  for (int j = 0; j < L; ++j) {
    const std::uint64_t v = limbs[j][lane];
    const std::size_t bit = 52 * static_cast<std::size_t>(j);
    const std::size_t wi = bit / 64, off = bit % 64;
    if (wi < words) out[wi] |= v << off;
    if (off > 12 && wi + 1 < words) out[wi + 1] |= v >> (64 - off);
  }
}

// Registers of terms squared together. At up to 8 limbs one register is bound by the REDC
// chain (about 9 cycles a word); more registers interleave independent chains. From 9 limbs
// the product-scanning squaring finds enough independent work in one register, and a second
// one only adds spills. Measured (ns per squaring per term): L=3 four registers 1.00 (three:
// 1.06); L=5,6 three 2.45 (two: 2.51); L=12 scanning, one 8.7 (two: 11.2, three: 10.5). At L=4
// on an AMD Zen 5 (family 26), n = 127, ns per term: three registers 147, two 174, four 157,
// six 150, eight 151 (L=3 there: four 44.7, three 50.8, five 49.9, six 48.4 at n = 61).
template <int L>
constexpr int groups_for() {
  return L == 3 ? 4 : L <= 6 ? 3 : L < kScanFromLimbs ? 2 : 1;
}

// Where a batch's results go: residues, or hit with (when not null) low_words beside it.
struct outputs {
  std::uint64_t* residues;
  std::uint8_t* hit;
  std::uint64_t* low_words;
};

// The multipliers of one register: lanes [0, used) of k, where k = 0 (q = 1, which lacks the
// all-ones limbs) and the lanes past `used` run k = 1 instead; their outputs are dropped.
// `real` gets the lanes whose k is used and not 0.
inline vec load_multipliers(const std::uint64_t* k, int used, __mmask8& real) {
  const __mmask8 in_batch = static_cast<__mmask8>((1u << used) - 1);
  const vec kv = _mm512_maskz_loadu_epi64(in_batch, k);
  real = _mm512_test_epi64_mask(kv, kv);
  return _mm512_mask_blend_epi64(real, _mm512_set1_epi64(1), kv);
}

// Residues of terms [first, first + used) of the batch; terms with k = 0 (q = 1) give 0.
template <int L>
void emit_residues(std::uint32_t n, const std::uint64_t* k, std::size_t first, int used,
                   const std::uint64_t (*limbs)[L][kLanes], std::uint64_t* residues) {
  const std::size_t words = result_words(n);
  for (int i = 0; i < used; ++i) {
    const std::size_t term = first + static_cast<std::size_t>(i);
    std::uint64_t* x = residues + term * words;
    if (k[term] == 0) {
      std::memset(x, 0, words * sizeof(std::uint64_t));
    } else {
      pack_words<L>(limbs[i / kLanes], i % kLanes, x, words);
    }
  }
}

// Hits and low words of one register of eight terms, of which lanes `real` count; the stores
// cover lanes [0, used). The limbs are fully reduced, each below 2^52, so two of them make
// the low word.
template <int L>
void emit_candidates(const std::uint64_t (*limbs)[kLanes], int used, __mmask8 real,
                     std::uint8_t* hit, std::uint64_t* low_words) {
  const __mmask8 in_batch = static_cast<__mmask8>((1u << used) - 1);
  const vec low = _mm512_load_si512(limbs[0]);
  vec rest = _mm512_setzero_si512();
#pragma GCC unroll 64
  for (int j = 1; j < L; ++j) rest = _mm512_or_si512(rest, _mm512_load_si512(limbs[j]));
  const __mmask8 two = _mm512_mask_cmpeq_epi64_mask(real, low, _mm512_set1_epi64(2)) &
                       _mm512_cmpeq_epi64_mask(rest, _mm512_setzero_si512());
  _mm_mask_storeu_epi8(hit, in_batch, _mm_maskz_set1_epi8(two, 1));
  if (low_words != nullptr) {
    const vec word =
        _mm512_or_si512(low, _mm512_maskz_slli_epi64(0xff, _mm512_load_si512(limbs[1]), kLimbBits));
    _mm512_mask_storeu_epi64(low_words, in_batch, _mm512_maskz_mov_epi64(real, word));
  }
}

// Terms [first, first + used) through G registers, used <= G*8.
template <int L, int RUN, bool SMALL_TOP, int G>
void serve_batch(std::uint32_t n, const std::uint64_t* k, std::size_t first, int used,
                 const outputs& out) {
  alignas(64) std::uint64_t limbs[G][L][kLanes];
  vec batch[G];
  __mmask8 real[G];
  for (int g = 0; g < G; ++g) {
    const int left = used - g * kLanes;
    batch[g] = load_multipliers(k + first + g * kLanes, left < kLanes ? left : kLanes, real[g]);
  }
  run_batch<L, RUN, SMALL_TOP, G>(n, batch, limbs);
  if (out.residues != nullptr) {
    emit_residues<L>(n, k, first, used, limbs, out.residues);
    return;
  }
  for (int g = 0; g < G; ++g) {
    const int left = used - g * kLanes;
    const std::size_t at = first + static_cast<std::size_t>(g * kLanes);
    emit_candidates<L>(limbs[g], left < kLanes ? left : kLanes, real[g], out.hit + at,
                       out.low_words == nullptr ? nullptr : out.low_words + at);
  }
}

template <int L, int RUN, bool SMALL_TOP>
void serve(std::uint32_t n, const std::uint64_t* k, std::size_t count, const outputs& out) {
  constexpr int G = groups_for<L>();
  std::size_t first = 0;
  for (; count - first >= static_cast<std::size_t>(G * kLanes); first += G * kLanes) {
    serve_batch<L, RUN, SMALL_TOP, G>(n, k, first, G * kLanes, out);
  }
  // The tail, one register at a time.
  for (; first < count; first += kLanes) {
    const std::size_t left = count - first;
    serve_batch<L, RUN, SMALL_TOP, 1>(n, k, first, left < kLanes ? static_cast<int>(left) : kLanes,
                                      out);
  }
}

template <int L>
void dispatch(int limbs, std::uint32_t n, const std::uint64_t* k, std::size_t count,
              const outputs& out) {
  if constexpr (L <= kMaxLimbs) {
    if (limbs != L) return dispatch<L + 1>(limbs, n, k, count, out);
    // For n served by L limbs, (n+1)/52 is L-3 (for n up to 52L-106) or L-2; the top limb
    // is small (see has_small_top) up to 52L-92.
    if (run_end(n) != run_end(52 * L - 67)) {
      serve<L, run_end(52 * L - 118), true>(n, k, count, out);
    } else if (has_small_top(n)) {
      serve<L, run_end(52 * L - 67), true>(n, k, count, out);
    } else {
      serve<L, run_end(52 * L - 67), false>(n, k, count, out);
    }
  }
}

unsigned ifma_bits(std::uint32_t n) {
  return n >= 1 && n <= kMaxExponent ? kLimbBits * static_cast<unsigned>(limbs_for(n)) : 0;
}

void ifma_residues(std::uint32_t n, const std::uint64_t* k, std::size_t count,
                   std::uint64_t* residues) {
  DMCHECK_EXPECTS(n >= 1 && n <= kMaxExponent);
  dispatch<kMinLimbs>(limbs_for(n), n, k, count, outputs{residues, nullptr, nullptr});
}

void ifma_candidates(std::uint32_t n, const std::uint64_t* k, std::size_t count, std::uint8_t* hit,
                     std::uint64_t* low_words) {
  DMCHECK_EXPECTS(n >= 1 && n <= kMaxExponent);
  dispatch<kMinLimbs>(limbs_for(n), n, k, count, outputs{nullptr, hit, low_words});
}

// madd52 instructions one squaring of one register (eight terms) issues at exponent n, counted
// from mont_square and mont_square_scan, which issue the same, with L = limbs_for(n): the square
// L(L-1) for the cross products and 2L for the diagonal, less hi(x_top^2) where the top limb is
// small (has_small_top); each of the L REDC words 1 for m = t*mu and 2L-1 for m*q (lo(m*q0) is
// never formed: its carry comes from t), less 2 for each all-ones limb of q the run leaves out,
// r = run_end(n) - 2 of them (none without a run):
//     3L^2 + L - 2Lr - small   (n = 61: 29; 89: 30; 127: 52; 521: 251).
// objdump -d of the object agrees, each register's set-up adding 8 (mu's Newton steps):
// serve_batch<3,0,true,4> holds 148 vpmadd52 = 4 x (29 + 8), <3,0,false,4> 152 = 4 x 38,
// <4,0,false,3> 180 = 3 x 60, <6,4,false,3> 294 = 3 x 98, <8,6,false,1> 144,
// run_batch<12,10,true,1> 259, run_batch<26,23,true,1> 969.
unsigned ifma_multiplies_per_squaring(std::uint32_t n) {
  if (n < 1 || n > kMaxExponent) return 0;
  const unsigned l = static_cast<unsigned>(limbs_for(n));
  const int end = run_end(n);
  const unsigned r = end > 2 ? static_cast<unsigned>(end - 2) : 0;
  return 3 * l * l + l - 2 * l * r - (has_small_top(n) ? 1 : 0);
}

}  // namespace

const montgomery_kernel& ifma_kernel() {
  static const montgomery_kernel kernel{
      "ifma", kMaxExponent, ifma_bits, ifma_residues, ifma_candidates, ifma_multiplies_per_squaring,
      kLanes};
  return kernel;
}

}  // namespace dmcheck
