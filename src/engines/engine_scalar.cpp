// Portable scalar Montgomery kernel: L 64-bit limbs, unsigned __int128 products, no intrinsics.
//
// Every term squares the plain value 2 n times modulo q = 2*k*(2^n-1)+1 < 2^(n+65) with
// R = 2^(64L), L = ceil((n+65)/64), the fewest limbs that hold q. Two reduction regimes, chosen
// per group of interleaved terms:
//  - lazy (every q < R/4, always so for n <= 64L-67, else when k < 2^62): a < 2q in gives
//    REDC(a^2) < (4q^2 + R*q)/R < 2q out, so the loop never compares; only the final result is
//    reduced into [0, q). 3.5 ns per 2-limb squaring, 9 ns per 3-limb one.
//  - folded (some q >= R/4, possible only for n = 64L-66 and 64L-65): before each squaring a
//    is reduced mod q and replaced by q - a if a >= R/2 (same square mod q), so
//    a < min(q, R/2) and REDC(a^2) < q^2/R + q < 2q. About twice the cost of lazy, but it
//    keeps n = 127 (and 63, 191, ...) on the same limb count for every k.
// L = 2 serves n <= 63, L = 3 n <= 127, L = 4 n <= 191, ... L = 11 n <= 639.
// The loops around the groups and the entry points are scalar_batches.hpp's, shared with the
// mulx kernel.
#include <cstddef>
#include <cstdint>

#include "engines/kernel.hpp"
#include "engines/scalar_batches.hpp"

#if defined(__x86_64__)
// _subborrow_u64 is the base-ISA sbb (no -m flag). GCC 12 makes a setb/movzx/cmp mess of every
// portable borrow chain tried, which made the folded 3-limb squaring twice as slow.
#include <x86intrin.h>
#endif

namespace dmcheck {
namespace scalar_detail {
namespace {

// a - b - borrow; borrow (0 or 1) becomes the borrow out.
DMCHECK_INLINE u64 sub_borrow(u64 a, u64 b, unsigned char& borrow) {
#if defined(__x86_64__)
  unsigned long long d;
  borrow = _subborrow_u64(borrow, a, b, &d);
  return d;
#else
  const u128 d = u128{a} - b - borrow;
  borrow = static_cast<unsigned char>((d >> 64) & 1);
  return static_cast<u64>(d);
#endif
}

// a + b + carry; carry (0 or 1) becomes the carry out.
DMCHECK_INLINE u64 add_carry(u64 a, u64 b, unsigned char& carry) {
#if defined(__x86_64__)
  unsigned long long d;
  carry = _addcarry_u64(carry, a, b, &d);
  return d;
#else
  const u128 d = u128{a} + b + carry;
  carry = static_cast<unsigned char>(d >> 64);
  return static_cast<u64>(d);
#endif
}

// What the sparse REDC needs of q = k*2^s - (2k-1), s = n+1: k and the bit b of s in its limb
// w = s / 64. The limb is a template argument W = w - (L-2) (0 or 1 for L >= 3) so that every
// index stays constant and t stays in registers.
struct modulus_shape {
  u64 k;
  unsigned b;
};

// From 9 limbs on, REDC uses the shape of q: m*q = (m*k) << s - (2*m*k - m) costs one multiply
// instead of L, but its rows form one serial chain. Measured (ns per squaring): 10 limbs
// 99 -> 86, 11 limbs 127 -> 98; even at 8 limbs, and worse below (5 limbs: 27 -> 34).
template <unsigned L>
constexpr bool kSparse = L >= 9;

// lo + hi*2^64 = a*b + c + d, which never overflows. Written with compares rather than
// unsigned __int128 sums: GCC 12 turns a zero-extended 64-bit addend of a 128-bit sum into a
// spilled zero word plus adc, which made the 4-limb squaring 20% slower than add/adc $0 here.
DMCHECK_INLINE u64 mul_add2(u64 a, u64 b, u64 c, u64 d, u64& hi) {
  const u128 p = u128{a} * b;
  u64 lo = static_cast<u64>(p), h = static_cast<u64>(p >> 64);
  lo += c;
  h += lo < c;
  lo += d;
  h += lo < d;
  hi = h;
  return lo;
}

// a <- a^2 / R mod q. Lazy: a < 2q in, a < 2q out. Folded: a < min(q, R/2) in, a < 2q out, which
// may reach R: the returned bit is limb L of the result (always 0 when lazy).
template <unsigned L, bool Folded, unsigned W>
DMCHECK_INLINE u64 mont_square(u64 (&a)[L], const u64 (&q)[L], u64 mu, const modulus_shape& shape) {
  // a^2 = sum_i a_i * (a_i + 2 * sum_{j>i} a_j 2^(64(j-i))) 2^(128 i): each row is one
  // multiply-accumulate chain, with no separate doubling pass or diagonal carry chain.
  // 2a fits in L limbs because a < R/2 in both regimes.
  u64 twice[L];
  DMCHECK_UNROLL
  for (unsigned j = 1; j < L; ++j) twice[j] = (a[j] << 1) | (a[j - 1] >> 63);
  u64 t[2 * L + 1];  // t[2L] only for the sparse REDC
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) {
    // Row i covers limbs 2i .. L+i; row i-1 ended at L+i-1, so t[L+i] is still free.
    u64 c = 0;
    t[2 * i] = mul_add2(a[i], a[i], i == 0 ? 0 : t[2 * i], 0, c);
    DMCHECK_UNROLL
    for (unsigned j = i + 1; j < L; ++j) {
      // Limb i+1 of 2a without the bit from a_i: that bit is a_i's own square's.
      const u64 d = j == i + 1 ? a[j] << 1 : twice[j];
      t[i + j] = mul_add2(a[i], d, i == 0 ? 0 : t[i + j], c, c);
    }
    t[i + L] = c;
  }
  if constexpr (kSparse<L>) {
    // Row i adds m*q*2^(64i) = (P << s - C) * 2^(64i), P = m*k, C = 2P - m < 2^129, as two
    // short chains whose last carry is left pending for the next row, which touches that limb
    // anyway; limb i+1 is exact by the time row i+1 needs it. The true sum is below 2R^2, so
    // 2L+1 limbs computed modulo 2^(64(2L+1)) hold it exactly.
    t[2 * L] = 0;
    unsigned char c_borrow = 0, a_carry = 0;  // pending at limbs i+3 and i+w+3
    constexpr unsigned w = L - 2 + W;
    const unsigned b = shape.b;
    DMCHECK_UNROLL
    for (unsigned i = 0; i < L; ++i) {
      const u64 m = t[i] * mu;
      const u128 p = u128{m} * shape.k;
      const u64 p0 = static_cast<u64>(p), p1 = static_cast<u64>(p >> 64);
      // C = 2P - m; t[i] - C[0] is exactly 0 by the choice of m (w >= 1: P << s misses limb i).
      unsigned char br = 0;
      sub_borrow(p0 << 1, m, br);
      const u64 c1 = sub_borrow((p1 << 1) | (p0 >> 63), 0, br);
      const u64 c2 = (p1 >> 63) - br;  // 0 or 1 (k = 0 wraps here; its result is overridden)
      br = 0;
      t[i + 1] = sub_borrow(t[i + 1], c1, br);
      t[i + 2] = sub_borrow(t[i + 2], c2 + c_borrow, br);  // c2 + pending <= 2
      c_borrow = br;
      // P << b as 3 limbs; (x >> 1) >> (63 - b) is x >> (64 - b), and 0 for b = 0.
      const u64 a0 = p0 << b, a1 = (p1 << b) | ((p0 >> 1) >> (63 - b));
      const u64 a2 = (p1 >> 1) >> (63 - b);  // < 2^63, so + pending cannot wrap
      unsigned char cr = 0;
      t[i + w] = add_carry(t[i + w], a0, cr);
      t[i + w + 1] = add_carry(t[i + w + 1], a1, cr);
      t[i + w + 2] = add_carry(t[i + w + 2], a2 + a_carry, cr);
      a_carry = cr;
    }
    // Settle the last pending carries; whatever runs past t[2L] is a multiple of 2^(64(2L+1)).
    DMCHECK_UNROLL
    for (unsigned j = L + 2; j <= 2 * L; ++j) t[j] = sub_borrow(t[j], 0, c_borrow);
    DMCHECK_UNROLL
    for (unsigned j = L + w + 2; j <= 2 * L; ++j) t[j] = add_carry(t[j], 0, a_carry);
    DMCHECK_UNROLL
    for (unsigned i = 0; i < L; ++i) a[i] = t[L + i];
    return Folded ? t[2 * L] : 0;
  }
  // REDC one limb at a time; hc holds the carry that belongs one limb above the row's last
  // limb. Lazy: t + m*q < 4q^2 + R*q < R^2, so nothing carries out of t[2L-1]. Folded:
  // t + m*q < q^2 + R*q < 2R^2, so the final hc is the result's top bit.
  u64 hc = 0;
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) {
    const u64 m = t[i] * mu;
    // The low limb of t[i] + m*q[0] is 0 by the choice of m; it carries iff t[i] != 0.
    u64 c = static_cast<u64>((u128{m} * q[0]) >> 64) + (t[i] != 0);
    DMCHECK_UNROLL
    for (unsigned j = 1; j < L; ++j) t[i + j] = mul_add2(m, q[j], t[i + j], c, c);
    if constexpr (Folded) {
      t[i + L] += hc;
      hc = t[i + L] < hc;
      t[i + L] += c;
      hc += t[i + L] < c;
    } else {
      // q[L-1] < 2^62 (4q < R), so c < 2^62 + 2 here and c + hc cannot wrap.
      c += hc;
      t[i + L] += c;
      hc = t[i + L] < c;
    }
  }
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) a[i] = t[L + i];
  return Folded ? hc : 0;
}

// r + top*R < 2q -> r mod q.
template <unsigned L>
DMCHECK_INLINE void reduce_once(u64 (&r)[L], u64 top, const u64 (&q)[L]) {
  u64 d[L];
  unsigned char borrow = 0;
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) d[i] = sub_borrow(r[i], q[i], borrow);
  // A borrow out of the low L limbs is absorbed by top.
  const u64 keep = u64{borrow} & ~top;
  const u64 take = keep - 1;
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) r[i] = (d[i] & take) | (r[i] & ~take);
}

// r + top*R < 2q -> a < R/2 with a = +-r mod q and a < q, ready for the next folded squaring:
// r mod q, negated (q - a < R/2 because q < R) when its top bit is set. Branch-free: both
// choices are coin flips when q is near R.
template <unsigned L>
DMCHECK_INLINE void fold(u64 (&r)[L], u64 top, const u64 (&q)[L]) {
  reduce_once<L>(r, top, q);
  const u64 take = 0 - (r[L - 1] >> 63);
  u64 neg[L];
  unsigned char borrow = 0;
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) neg[i] = sub_borrow(q[i], r[i], borrow);
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) r[i] = (neg[i] & take) | (r[i] & ~take);
}

template <unsigned L, bool Folded, unsigned W, unsigned T>
DMCHECK_INLINE void square_n_times(std::uint32_t n, u64 (&a)[T][L], u64 (&top)[T],
                                   const u64 (&q)[T][L], const u64 (&mu)[T],
                                   const modulus_shape (&shape)[T]) {
  for (std::uint32_t s = 0; s < n; ++s) {
    DMCHECK_UNROLL
    for (unsigned t = 0; t < T; ++t) {
      if constexpr (Folded) fold<L>(a[t], top[t], q[t]);
      top[t] = mont_square<L, Folded, W>(a[t], q[t], mu[t], shape[t]);
    }
  }
}

// T terms side by side: each squaring chain is latency-bound, so independent terms in one loop
// body let the multiplier overlap them.
// q_batch and mu_batch hold the terms' moduli and multipliers, as montgomery_setup wrote them.
template <unsigned L, unsigned T, class Sink>
DMCHECK_INLINE void run_group(std::uint32_t n, const u64* k, const u64 (*q_batch)[L],
                              const u64* mu_batch, std::size_t first, Sink& sink) {
  u64 q[T][L], a[T][L], mu[T], top[T];
  modulus_shape shape[T];
  u64 high = 0;  // bits 62 and 63 of the top limbs: 0 iff every q < R/4
  DMCHECK_UNROLL
  for (unsigned t = 0; t < T; ++t) {
    DMCHECK_UNROLL
    for (unsigned i = 0; i < L; ++i) q[t][i] = q_batch[t][i];
    mu[t] = mu_batch[t];
    shape[t] = {k[t], (n + 1) % 64};
    high |= q[t][L - 1] >> 62;
    DMCHECK_UNROLL
    for (unsigned i = 0; i < L; ++i) a[t][i] = i == 0 ? 2 : 0;
    top[t] = 0;
  }
  // w = (n+1)/64 is L-2 or L-1 for L >= 3; only the sparse REDC distinguishes them.
  const bool w_high = kSparse<L> && (n + 1) / 64 == L - 1;
  if (high == 0) {
    if (w_high) {
      square_n_times<L, false, 1>(n, a, top, q, mu, shape);
    } else {
      square_n_times<L, false, 0>(n, a, top, q, mu, shape);
    }
  } else {
    if (w_high) {
      square_n_times<L, true, 1>(n, a, top, q, mu, shape);
    } else {
      square_n_times<L, true, 0>(n, a, top, q, mu, shape);
    }
  }
  DMCHECK_UNROLL
  for (unsigned t = 0; t < T; ++t) {
    reduce_once<L>(a[t], top[t], q[t]);
    // q = 1 (k = 0): everything is 0 modulo 1.
    if (k[t] == 0) {
      DMCHECK_UNROLL
      for (unsigned i = 0; i < L; ++i) a[t][i] = 0;
    }
    sink(first + t, a[t]);
  }
}

// Out of line up to 8 limbs: inlined into run_all's batch loop, 2 and 3 limbs measured 1-2%
// slower. Inlined from 9 limbs on: GCC 12 then spills less in the sparse REDC, 24-27% faster at
// n = 521 and 607.
template <unsigned L, unsigned T, class Sink>
[[gnu::noinline]] void run_group_out_of_line(std::uint32_t n, const u64* k, const u64 (*q)[L],
                                             const u64* mu, std::size_t first, Sink& sink) {
  run_group<L, T>(n, k, q, mu, first, sink);
}

struct residue_sink {
  std::uint64_t* out;
  template <unsigned L>
  void operator()(std::size_t i, const u64 (&x)[L]) const {
    for (std::size_t w = 0; w < L; ++w) out[i * L + w] = x[w];
  }
};

struct hit_sink {
  std::uint8_t* hit;
  std::uint64_t* low_words;  // or nullptr
  template <unsigned L>
  void operator()(std::size_t i, const u64 (&x)[L]) const {
    u64 rest = x[0] ^ 2;
    DMCHECK_UNROLL
    for (unsigned w = 1; w < L; ++w) rest |= x[w];
    hit[i] = rest == 0;
    if (low_words != nullptr) low_words[i] = x[0];
  }
};

// This kernel for scalar_batches.hpp.
struct portable {
  // Measured with GCC 12 (ns per squaring and term): L = 2: 4.6 / 3.9 / 3.7 for T = 2 / 3 / 4;
  // L = 3: 8.7 / 8.5 / 10.3 for T = 2 / 3 / 4; L = 4: 18.3 / 17.3 / 15.6 for T = 1 / 2 / 3;
  // from L = 5 on one term already fills the multiplier and more only spill registers.
  static constexpr unsigned interleave(unsigned limbs) {
    return limbs == 2 ? 4 : limbs <= 4 ? 3 : 1;
  }

  template <unsigned L, unsigned T, class Sink>
  DMCHECK_INLINE static void group(std::uint32_t n, const u64* k, const u64 (*q)[L], const u64* mu,
                                   std::size_t first, Sink& sink) {
    if constexpr (kSparse<L>) {
      run_group<L, T>(n, k + first, q, mu, first, sink);
    } else {
      run_group_out_of_line<L, T>(n, k + first, q, mu, first, sink);
    }
  }

  static residue_sink residues_to(u64* out) { return {out}; }
  static hit_sink hits_to(std::uint8_t* hit, u64* low_words) { return {hit, low_words}; }

  // 64x64 multiplies one squaring of one term issues at exponent n, L = limbs_for(n), counted
  // from mont_square: the square L(L+1)/2 128-bit products (row i: a_i^2 and a_i times the
  // doubled limbs above it); each of the L REDC rows one imul for m = t*mu and L products for
  // m*q (of m*q0 only the high half is used, but it is one mul), or from 9 limbs on (sparse) one,
  // m*k:  L(L+1)/2 + L^2 + L, or L(L+1)/2 + 2L  (n = 61: 9; 89, 127: 18; 521: 75). The imul
  // counts as a multiply: it takes the one multiplier as mul and mulx do (sixteen independent
  // mulx took 0.434 ns each, sixteen imul 0.365 ns, eight of each 0.763 ns a pair: the times
  // add). objdump -d of the object agrees, per copy of the squaring loop (one lazy, one folded):
  // run_group_out_of_line<2,1> 7 mul + 2 imul, <3,1> 15 + 3, <8,1> 100 + 8; run_all<10> (four
  // copies) 65 + 10.
  static unsigned multiplies_per_squaring(std::uint32_t n) {
    if (n < 1 || n > kMaxExponent) return 0;
    const unsigned l = limbs_for(n);
    return l * (l + 1) / 2 + (l >= 9 ? 2 * l : l * l + l);
  }
};

}  // namespace
}  // namespace scalar_detail

const montgomery_kernel& scalar_portable_kernel() {
  return scalar_detail::kernel_of<scalar_detail::portable>;
}

}  // namespace dmcheck
