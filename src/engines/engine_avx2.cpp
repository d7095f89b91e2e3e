// AVX2 + FMA Montgomery kernel: the residues are held in doubles, four terms per ymm register,
// each lane with its own q. A double holds an integer exactly up to 2^53, and an FMA forms
// x*y + z with one rounding, so the exact product of two B-bit digits comes from two FMAs and
// a subtraction: h = fma(x, y, C) with C = 1.5 * 2^(52+B), whose binade has the ulp 2^B, rounds
// x*y to a multiple of 2^B; then fma(x, y, C - h) is the exact rest, at most 2^(B-1) in size.
// The two FMA pipes of an AVX2 core form four such 2B-bit products a cycle, where mulx forms
// one 128-bit product.
//
// Digits are balanced (|digit| <= 2^(B-1)) and held unscaled: x = sum a_i 2^(B i). Each column
// of x^2 + m*q is summed as products split into a high chain (one C-offset accumulator, one
// FMA per product) and a low sum; the high chain carries into the next column. All of it
// depends on round-to-nearest: the entry points set it in MXCSR for the call when the caller
// runs another rounding mode (and mask every exception: each split is inexact on purpose), and
// restore the caller's MXCSR after. The file is compiled with -ffp-contract=off and no flag that
// lets the compiler reassociate: every (x + C) - C is meant.
//
// This file alone is compiled with -mavx2 -mfma and the program must still run on CPUs without
// them, so everything but avx2_kernel() has internal linkage, there are no dynamic static
// initialisers, and no standard-library template or inline function with external linkage is
// called. The isa_symbols test checks the object.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/contract.hpp"
#include "engines/kernel.hpp"
#include "engines/montgomery.hpp"

namespace dmcheck {
namespace {

using vec = __m256d;
using u64 = std::uint64_t;
using i64 = std::int64_t;
__extension__ typedef unsigned __int128 u128;

#define DMCHECK_UNROLL _Pragma("GCC unroll 64")
#define DMCHECK_INLINE [[gnu::always_inline]] inline

constexpr int kLanes = 4;
constexpr int kMinLimbs = 2;
constexpr int kMaxLimbs = 16;
constexpr std::uint32_t kMaxExponent = 639;

// ---- Exactness
//
// With |x| < q, REDC gives y = (x^2 + m*q)/R, |m| < (R/2)(1 + 2^(1-B)) for balanced digits m_j,
// so -0.51q < y < q^2/R + 0.51q < q once R >= 4q: the lazy invariant |x| < q holds through every
// squaring. q < 2^(n+65), so L digits of B bits serve n when n + 67 <= B*L, and then the top
// digits of x and q are at most 2^(B-2) + 1, the others at most 2^(B-1).
//
// exact_layout(L, B) follows one squaring (square_once) column by column with those bounds and
// holds every step to what keeps it exact:
// - a split's sum h = C + (high parts so far) stays in C's binade, [2^(52+B), 2^(53+B)), where
//   the ulp is 2^B: |high parts| < 2^(51+B); every rounding adds at most 2^(B-1) to them;
// - the low sum, kept with the offset -1.5 * 2^52 (the carry's, folded in) stays an integer
//   below 2^53: |low parts| < 2^51;
// - the column value T = carry + low parts stays below 2^53, and its Montgomery digit
//   m = T*mu mod 2^B (balanced) is split from T*mu, so |T*mu| < 2^(51+B);
// - X = T + m*q0 is a multiple of 2^B below 2^(2B+1), exact; it joins the high chain.
// The carry into column c+1 is (high parts + X)/2^B, rounded up. The result columns are
// normalised by the same split, with the same bound on their values.
constexpr bool exact_layout(int limbs, unsigned bits) {
  const u128 half = u128{1} << (bits - 1);
  const u128 top = (u128{1} << (bits - 2)) + 1;
  const u128 binade = u128{1} << (51 + bits);
  const u128 low_limit = u128{1} << 51;
  const u128 value_limit = u128{1} << 53;
  u128 high[2 * kMaxLimbs] = {};
  u128 count[2 * kMaxLimbs] = {};
  auto digit = [&](int i) { return i == limbs - 1 ? top : half; };
  for (int i = 0; i < limbs; ++i) {
    for (int j = i; j < limbs; ++j) {
      high[i + j] += digit(i) * digit(j) * (i == j ? 1 : 2);  // a_i * 2a_j
      count[i + j] += 1;
    }
  }
  for (int j = 0; j < limbs; ++j) {
    for (int i = 1; i < limbs; ++i) {
      high[i + j] += half * digit(i);  // m_j * q_i
      count[i + j] += 1;
    }
  }
  u128 carry = 0;
  for (int c = 0; c < 2 * limbs - 1; ++c) {
    const u128 lows = count[c] * half;
    u128 highs = high[c] + count[c] * half;
    const u128 value = lows + carry;
    if (lows >= low_limit || value >= value_limit) return false;
    if (c < limbs) {
      if (value * half >= binade) return false;
      highs += half * half + value;  // X = T + m*q0
    }
    if (highs >= binade) return false;
    carry = (highs >> bits) + 1;
  }
  return carry < value_limit;
}

// The widest digits, at most 50 bits, that keep a squaring of L limbs exact.
constexpr unsigned limb_bits(int limbs) {
  unsigned bits = 50;
  while (!exact_layout(limbs, bits)) --bits;
  return bits;
}

constexpr int limbs_for(std::uint32_t n) {
  int limbs = kMinLimbs;
  while (limb_bits(limbs) * static_cast<unsigned>(limbs) < n + 67) ++limbs;
  return limbs;
}

static_assert(limb_bits(2) == 50 && limb_bits(3) == 49 && limb_bits(4) == 49 &&
              limb_bits(5) == 49 && limb_bits(6) == 48 && limb_bits(10) == 48 &&
              limb_bits(11) == 47 && limb_bits(16) == 47);
static_assert(limbs_for(61) == 3 && limbs_for(127) == 4 && limbs_for(kMaxExponent) == kMaxLimbs);

// residue_words(n) as a function of this file's own: a call to the header's inline one would
// emit a copy of it here.
constexpr std::size_t result_words(std::uint32_t n) {
  return (std::size_t{n} + 65 + 63) / 64;
}

constexpr double power_of_two(int e) {
  double v = 1;
  for (; e > 0; --e) v *= 2;
  for (; e < 0; ++e) v /= 2;
  return v;
}

// The constants of one digit width B: C, the binade of the splits; D = C - 1.5 * 2^52, which
// starts a column's low sum with the offset its carry brings; S = 2^-B; and -1.5 * 2^52.
template <unsigned B>
struct split_constants {
  vec c = _mm256_set1_pd(1.5 * power_of_two(52 + static_cast<int>(B)));
  vec d = _mm256_set1_pd(1.5 * power_of_two(52 + static_cast<int>(B)) - 1.5 * power_of_two(52));
  vec s = _mm256_set1_pd(power_of_two(-static_cast<int>(B)));
  vec offset = _mm256_set1_pd(-1.5 * power_of_two(52));
};

DMCHECK_INLINE vec fma(vec x, vec y, vec z) {
  return _mm256_fmadd_pd(x, y, z);
}
DMCHECK_INLINE vec add(vec x, vec y) {
  return _mm256_add_pd(x, y);
}
DMCHECK_INLINE vec sub(vec x, vec y) {
  return _mm256_sub_pd(x, y);
}

// x*y into a column: its high part into the chain h, its exact low part into low. The first
// product of a column starts the chain at C, and its low part at start - C (0, or the carry's
// offset).
DMCHECK_INLINE void accumulate(vec x, vec y, bool first, vec c, vec start, vec& h, vec& low) {
  if (first) {
    h = fma(x, y, c);
    low = fma(x, y, sub(start, h));
  } else {
    const vec next = fma(x, y, h);
    low = add(low, fma(x, y, sub(h, next)));
    h = next;
  }
}

// The balanced value of t*mu mod 2^B.
DMCHECK_INLINE vec digit_of(vec t, vec mu, vec c) {
  return fma(t, mu, sub(c, fma(t, mu, c)));
}

// One Montgomery squaring x <- x^2 / 2^(BL) of G registers, product scanning: column c of x^2
// and of m*q is summed (the squares and doubled cross products, then m_j*q_(c-j), the newest
// digit last), then m_c taken from it. a holds the digits, b their doubles (b[0] unused).
template <int L, unsigned B, int G>
DMCHECK_INLINE void square_once(vec (&a)[G][L], vec (&b)[G][L], const vec (&q)[G][L],
                                const vec (&mu)[G], const split_constants<B>& k) {
  vec m[G][L], r[G][L], h[G], low[G], carry[G];
  DMCHECK_UNROLL
  for (int c = 0; c < 2 * L - 1; ++c) {
    bool first = true;
    const vec start = c == 0 ? k.c : k.d;
    DMCHECK_UNROLL
    for (int i = 0; 2 * i <= c; ++i) {
      if (c - i >= L) continue;
      DMCHECK_UNROLL
      for (int g = 0; g < G; ++g) {
        accumulate(a[g][i], 2 * i == c ? a[g][i] : b[g][c - i], first, k.c, start, h[g], low[g]);
      }
      first = false;
    }
    const int newest_end = c < L ? c : L;  // m_j for j < c, with c - j < L
    DMCHECK_UNROLL
    for (int j = c >= L ? c - L + 1 : 0; j < newest_end; ++j) {
      DMCHECK_UNROLL
      for (int g = 0; g < G; ++g) accumulate(m[g][j], q[g][c - j], first, k.c, start, h[g], low[g]);
      first = false;
    }
    DMCHECK_UNROLL
    for (int g = 0; g < G; ++g) {
      const vec t = c == 0 ? low[g] : fma(carry[g], k.s, low[g]);
      if (c < L) {
        m[g][c] = digit_of(t, mu[g], k.c);
        carry[g] = add(h[g], fma(m[g][c], q[g][0], t));
      } else {
        r[g][c - L] = t;
        carry[g] = h[g];
      }
    }
  }
  // Result digits, balanced by the same split; the top digit takes the rest.
  DMCHECK_UNROLL
  for (int g = 0; g < G; ++g) {
    r[g][L - 1] = fma(carry[g], k.s, k.offset);
    DMCHECK_UNROLL
    for (int i = 0; i < L - 1; ++i) {
      const vec rounded = sub(add(r[g][i], k.c), k.c);
      a[g][i] = sub(r[g][i], rounded);
      r[g][i + 1] = fma(rounded, k.s, r[g][i + 1]);
    }
    a[g][L - 1] = r[g][L - 1];
    DMCHECK_UNROLL
    for (int i = 1; i < L; ++i) b[g][i] = add(a[g][i], a[g][i]);
  }
}

// ---- Set-up and results, per term in scalar code

// Bits [at, at + width) of a little-endian number of `words` words.
inline u64 bits_of(const u64* x, std::size_t words, unsigned at, unsigned width) {
  const std::size_t w = at / 64;
  const unsigned off = at % 64;
  u64 v = w < words ? x[w] >> off : 0;
  if (off != 0 && off + width > 64 && w + 1 < words) v |= x[w + 1] << (64 - off);
  return v & ((u64{1} << width) - 1);
}

// The balanced B-bit digits of q (the top one takes the rest) and mu = -q^-1 mod 2^B, balanced,
// as lane `lane` of the group's registers.
template <int L, unsigned B>
void set_up_lane(const u64* q, std::size_t words, u64 mu64, int lane, double (*digits)[kLanes],
                 double* mu) {
  const i64 half = i64{1} << (B - 1);
  i64 carry = 0;
  for (int i = 0; i < L; ++i) {
    i64 v = static_cast<i64>(bits_of(q, words, B * static_cast<unsigned>(i), B)) + carry;
    carry = 0;
    if (i < L - 1 && v > half) {
      v -= 2 * half;
      carry = 1;
    }
    digits[i][lane] = static_cast<double>(v);
  }
  i64 m = static_cast<i64>(mu64 & ((u64{1} << B) - 1));
  if (m > half) m -= 2 * half;
  mu[lane] = static_cast<double>(m);
}

// x (signed digits, |x| < q) fully reduced into [0, q) as `words` words.
template <int L, unsigned B>
void reduce_lane(const double (*digits)[kLanes], int lane, const u64* q, std::size_t words,
                 u64* out) {
  const u64 mask = (u64{1} << B) - 1;
  i64 d[L];
  for (int i = 0; i < L; ++i) d[i] = static_cast<i64>(digits[i][lane]);
  // Carried so that the digits below the top lie in [0, 2^B): x < 0 iff the top digit is.
  for (int pass = 0; pass < 2; ++pass) {
    i64 carry = 0;
    for (int i = 0; i < L - 1; ++i) {
      const i64 v = d[i] + carry;
      d[i] = static_cast<i64>(static_cast<u64>(v) & mask);
      carry = v >> B;
    }
    d[L - 1] += carry;
    if (d[L - 1] >= 0) break;
    for (int i = 0; i < L; ++i) {
      d[i] += static_cast<i64>(bits_of(q, words, B * static_cast<unsigned>(i), B));
    }
  }
  std::memset(out, 0, words * sizeof(u64));
  for (int i = 0; i < L; ++i) {
    const u64 v = static_cast<u64>(d[i]);
    const unsigned bit = B * static_cast<unsigned>(i);
    const std::size_t w = bit / 64, off = bit % 64;
    if (w < words) out[w] |= v << off;
    if (off != 0 && w + 1 < words) out[w + 1] |= v >> (64 - off);
  }
}

// Where a group's results go: residues, or hit with (when not null) low_words beside it.
struct outputs {
  u64* residues;
  std::uint8_t* hit;
  u64* low_words;
};

// Result words of one term; k = 0 (q = 1) gives 0.
inline void emit(const outputs& out, std::size_t term, const u64* x, std::size_t words) {
  if (out.residues != nullptr) {
    std::memcpy(out.residues + term * words, x, words * sizeof(u64));
    return;
  }
  u64 rest = x[0] ^ 2;
  for (std::size_t w = 1; w < words; ++w) rest |= x[w];
  out.hit[term] = rest == 0;
  if (out.low_words != nullptr) out.low_words[term] = x[0];
}

constexpr std::size_t kMaxWords = result_words(kMaxExponent);

// Terms [first, first + used) of k, used <= 4G, through G registers; the lanes past `used` and
// those of k = 0 run k = 1, whose results are dropped.
template <int L, unsigned B, int G>
void run_group(std::uint32_t n, const u64* k, std::size_t first, int used, const outputs& out) {
  constexpr int T = G * kLanes;
  const std::size_t words = result_words(n);
  u64 multipliers[T], modulus[T * kMaxWords], mu_word[T];
  for (int t = 0; t < T; ++t) multipliers[t] = t < used && k[first + t] != 0 ? k[first + t] : 1;
  montgomery_setup(n, multipliers, T, words, modulus, mu_word);
  alignas(32) double digits[G][L][kLanes];
  alignas(32) double mu_lanes[G][kLanes];
  for (int t = 0; t < T; ++t) {
    set_up_lane<L, B>(modulus + t * words, words, mu_word[t], t % kLanes, digits[t / kLanes],
                      mu_lanes[t / kLanes]);
  }
  vec q[G][L], mu[G], a[G][L], b[G][L];
  DMCHECK_UNROLL
  for (int g = 0; g < G; ++g) {
    mu[g] = _mm256_load_pd(mu_lanes[g]);
    DMCHECK_UNROLL
    for (int i = 0; i < L; ++i) {
      q[g][i] = _mm256_load_pd(digits[g][i]);
      a[g][i] = _mm256_set1_pd(i == 0 ? 2 : 0);
      b[g][i] = add(a[g][i], a[g][i]);
    }
  }
  const split_constants<B> constants;
  for (std::uint32_t s = 0; s < n; ++s) square_once<L, B, G>(a, b, q, mu, constants);
  DMCHECK_UNROLL
  for (int g = 0; g < G; ++g) {
    DMCHECK_UNROLL
    for (int i = 0; i < L; ++i) _mm256_store_pd(digits[g][i], a[g][i]);
  }
  for (int t = 0; t < used; ++t) {
    u64 x[kMaxWords] = {};
    if (k[first + t] != 0) {
      reduce_lane<L, B>(digits[t / kLanes], t % kLanes, modulus + t * words, words, x);
    }
    emit(out, first + static_cast<std::size_t>(t), x, words);
  }
}

// Registers of four terms squared side by side, in lock step: one register's squaring is a
// chain of dependent FMAs and additions (the digits m_c one after the other), which more
// registers interleave, until their spills cost more than the chain. ns a term on this Zen 4
// (pinned, best of five, G = 1 / 2 / 3 / 4 / 5 registers): n = 33: 165 / 92 / 68 / 54 / 49;
// n = 61: 396 / 212 / 162 / 139 / 126 (6: 131, 8: 126); n = 127: 1026 / 578 / 453 / 412 / 401
// (6: 423, 8: 435); n = 178: 1770 / 1086 / 881 / 886 / 877; n = 221: 2657 / 1681 / 1610 / 1581;
// n = 269: 3687 / 2690 / 2794 / 2665; n = 317: 5003 / 4233 / 4101 / 4116; n = 365: 7096 / 6108
// / 6100; n = 413: 9247 / 8799 / 8373; n = 450: 12376 / 11183 / 18371; n = 497: 15071 / 15142;
// n = 544: 20153 / 19141; n = 591: 25204 / 38141; n = 639: 41506 / 52558.
// What keeps five registers above the FMA pipes' floor (40 FMAs, 20 cycles a register's
// squaring at n = 61): objdump -d of run_group<3,49,5>'s loop shows 711 instructions for five
// squarings, 200 FMAs and 165 additions beside 122 register copies (an FMA overwrites one of
// its inputs, and h = fma(x, y, C) must keep x, y and C), 112 loads and 91 stores of spilled
// values and 18 broadcasts of the constants: 142 a register, which ran in 7.3 ns, about 33
// cycles at the 4.5 GHz that 8.97 FMAs a ns (two a cycle) imply (125 ns a term at n = 61, of
// which about 14 are set-up and results: 91.1 ns at n = 40, 168.4 at n = 80).
// Sixteen ymm registers hold the digits of little more than one register of terms.
// The loop is bound by its instructions, not by the digit chain's latency (CPU 9, 3-4 runs,
// ns a term at n = 61 / 127, against this code's in the same runs): shortening the chain by
// splitting m_(c-1)*q1 apart (two more additions a column) gave 126-132 / 419-424 against
// 125-126 / 396-397; taking the result's carries in one parallel step, 126-135 / 402-408
// against 125-129 / 398-402; the registers squared one after the other, not in lock step,
// 168-175 / 586-603.
template <int L>
constexpr int groups_for() {
  if (L <= 4) return 5;
  if (L <= 7) return 4;
  if (L == 8 || L == 10) return 3;
  return L <= 13 ? 2 : 1;
}

template <int L>
void serve(std::uint32_t n, const u64* k, std::size_t count, const outputs& out) {
  constexpr unsigned B = limb_bits(L);
  constexpr int G = groups_for<L>();
  std::size_t first = 0;
  for (; count - first >= static_cast<std::size_t>(G * kLanes); first += G * kLanes) {
    run_group<L, B, G>(n, k, first, G * kLanes, out);
  }
  for (; first < count; first += kLanes) {
    const std::size_t left = count - first;
    run_group<L, B, 1>(n, k, first, left < kLanes ? static_cast<int>(left) : kLanes, out);
  }
}

template <int L>
void dispatch(int limbs, std::uint32_t n, const u64* k, std::size_t count, const outputs& out) {
  if constexpr (L <= kMaxLimbs) {
    if (limbs != L) return dispatch<L + 1>(limbs, n, k, count, out);
    serve<L>(n, k, count, out);
  }
}

// Round to nearest and every exception masked (an unmasked inexact would trap on every split):
// enter_rounding sets them when the caller's MXCSR differs and returns the caller's, which
// leave_rounding puts back. Plain calls, not a guard object: a destructor would give this file
// unwinding tables that name the C++ runtime's personality routine, an external symbol.
// Exception masks are MXCSR bits 7-12, the rounding control bits 13-14 (0: to nearest).
constexpr unsigned kControlBits = 0x7f80;
constexpr unsigned kNearestAllMasked = 0x1f80;

inline unsigned enter_rounding() {
  const unsigned caller = _mm_getcsr();
  if ((caller & kControlBits) != kNearestAllMasked) {
    _mm_setcsr((caller & ~kControlBits) | kNearestAllMasked);
  }
  return caller;
}

inline void leave_rounding(unsigned caller) {
  if ((caller & kControlBits) != kNearestAllMasked) _mm_setcsr(caller);
}

unsigned avx2_bits(std::uint32_t n) {
  if (n < 1 || n > kMaxExponent) return 0;
  const int limbs = limbs_for(n);
  return limb_bits(limbs) * static_cast<unsigned>(limbs);
}

void avx2_residues(std::uint32_t n, const u64* k, std::size_t count, u64* residues) {
  DMCHECK_EXPECTS(n >= 1 && n <= kMaxExponent);
  const unsigned caller = enter_rounding();
  dispatch<kMinLimbs>(limbs_for(n), n, k, count, outputs{residues, nullptr, nullptr});
  leave_rounding(caller);
}

void avx2_candidates(std::uint32_t n, const u64* k, std::size_t count, std::uint8_t* hit,
                     u64* low_words) {
  DMCHECK_EXPECTS(n >= 1 && n <= kMaxExponent);
  const unsigned caller = enter_rounding();
  dispatch<kMinLimbs>(limbs_for(n), n, k, count, outputs{nullptr, hit, low_words});
  leave_rounding(caller);
}

// Operations one squaring of one register (four terms) issues, counted from square_once with
// L = limbs_for(n) and P = L(L+1)/2 + L(L-1) split products (x^2's, and m*q's but m_c*q0).
// FMAs: 2 a product, one a column for the carry (2L-1), 3 a digit m_c (two for the split, one
// for X), one a result digit's carry (L-1):  2P + 6L - 2  (n = 61: 40; n = 127: 66).
// Additions and subtractions: one a product for its split and one for each low part but a
// column's first (P - (2L-1)), 1 a digit m_c for its split and 1 for its carry, 3 a result
// digit's normalisation (L-1) and L-1 doublings:  2P + 4L - 3  (n = 61: 33; n = 127: 57).
// objdump -d of the object agrees: the squaring loop of run_group<3,49,1> holds 40 vfmadd and
// 33 vaddpd/vsubpd, run_group<3,49,2> 80 and 66, run_group<4,49,2> 132 and 114.
unsigned split_products(std::uint32_t n) {
  const unsigned l = static_cast<unsigned>(limbs_for(n));
  return l * (l + 1) / 2 + l * (l - 1);
}

unsigned avx2_fmas_per_squaring(std::uint32_t n) {
  if (n < 1 || n > kMaxExponent) return 0;
  return 2 * split_products(n) + 6 * static_cast<unsigned>(limbs_for(n)) - 2;
}

unsigned avx2_adds_per_squaring(std::uint32_t n) {
  if (n < 1 || n > kMaxExponent) return 0;
  return 2 * split_products(n) + 4 * static_cast<unsigned>(limbs_for(n)) - 3;
}

}  // namespace

const montgomery_kernel& avx2_kernel() {
  static const montgomery_kernel kernel{
      "avx2",          kMaxExponent,           avx2_bits, avx2_residues,
      avx2_candidates, avx2_fmas_per_squaring, kLanes,    avx2_adds_per_squaring};
  return kernel;
}

}  // namespace dmcheck
