// The scalar kernel for x86-64 CPUs with BMI2 and ADX: the portable kernel's arithmetic
// (64-bit limbs, R = 2^(64L), lazy reduction, a < 2q in and out), written in inline assembly
// around mulx, which leaves the flags alone, and adcx/adox, two independent carry chains.
//
// This file alone is compiled with -mbmi2 -madx and the program must still run on CPUs without
// them, so everything but scalar_mulx_kernel() has internal linkage and no standard-library
// template or inline function with external linkage is called (the linker could keep this
// file's copy of it for the whole program; an unoptimised build emits one for every such call).
// The isa_symbols test checks the object.
//
// Groups of interleaved terms whose reduction is not lazy (some q >= R/4, only at the top two
// exponents of a width) or, from four limbs on, that hold a k >= 2^63 go to the portable kernel
// instead, which handles both; random sieved lists practically never have them.
//
// The loops around the groups and the entry points are scalar_batches.hpp's, shared with the
// portable kernel.
#include <cstddef>
#include <cstdint>

#include "engines/kernel.hpp"
#include "engines/scalar_batches.hpp"

namespace dmcheck {
namespace scalar_detail {
namespace {

#define DMCHECK_INLINE_LAMBDA __attribute__((always_inline))

// One term: q = k*2^(n+1) - (2k-1) as L limbs, mu = -q^-1 mod 2^64, and for the sparse
// reduction c = 2k-1 and the shift of k*2^(n+1) within its limb.
template <unsigned L>
struct term {
  u64 a[L];
  u64 q[L];
  u64 mu;
  u64 k;
  u64 c;
  u64 kb[2];  // k << b as two limbs, b = (n+1) mod 64
};

// The rest of a term, once montgomery_setup has written its q and mu.
template <unsigned L>
DMCHECK_INLINE void complete_term(std::uint32_t n, u64 k, term<L>& t) {
  const unsigned bit = (n + 1) % 64;
  t.k = k;
  t.c = 2 * k - 1;
  t.kb[0] = k << bit;
  t.kb[1] = bit == 0 ? 0 : k >> (64 - bit);
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) t.a[i] = i == 0 ? 2 : 0;
}

// n squarings a <- a^2 / 2^128 mod q of T terms, a < 2q < 2^127 in and out, the whole loop one
// asm statement. A term's a lives in its struct between squarings (the loads and stores go to
// the load/store units); q and mu are read by the mulx and imul themselves. 7 mulx and 2 imul
// a squaring: a0*2a1 replaces the doubled cross product (a1 < 2^63), and each REDC row takes
// its carry out of the low limb from lo(m*q0) = -t_i without a compare.
// Against one asm statement a term and squaring, strung together by the compiler (which copied
// mu to the stack for each): n = 61 0.98-0.99x the time. Alone in a loop (no set-up), 2 to 8
// terms measured 4.08-4.22 ns a squaring; leaving out one of the seven mulx changed nothing,
// nor did two terms' rows in turn (1.02-1.07x): the loop is bound by its instruction mix, not
// by the multiplier nor by a term's chain (pinned, best of 300 runs, loaded machine).
// clang-format off
#define DMCHECK_SQUARE2                         \
  "mov 8*(%c[a]+dmo)(%[v]), %%rdx\n\t"          \
  "mov 8*(%c[a]+dmo)+8(%[v]), %[h0]\n\t"        \
  "lea (%[h0],%[h0]), %[x]\n\t"                 \
  "mulx %[x], %[x], %[t2]\n\t"                  \
  "mulx %%rdx, %[t0], %[t1]\n\t"                \
  "mov %[h0], %%rdx\n\t"                        \
  "mulx %%rdx, %[y], %[t3]\n\t"                 \
  "add %[x], %[t1]\n\t"                         \
  "adc %[y], %[t2]\n\t"                         \
  "adc $0, %[t3]\n\t"                           \
  "mov %[t0], %%rdx\n\t"                        \
  "imul 8*(%c[mu]+dmo)(%[v]), %%rdx\n\t"        \
  "mulx 8*(%c[q]+dmo)(%[v]), %[x], %[h0]\n\t"   \
  "mulx 8*(%c[q]+dmo)+8(%[v]), %[y], %[h1]\n\t" \
  "add %[y], %[h0]\n\t"                         \
  "adc $0, %[h1]\n\t"                           \
  "add %[x], %[t0]\n\t"                         \
  "adc %[h0], %[t1]\n\t"                        \
  "adc %[h1], %[t2]\n\t"                        \
  "adc $0, %[t3]\n\t"                           \
  "mov %[t1], %%rdx\n\t"                        \
  "imul 8*(%c[mu]+dmo)(%[v]), %%rdx\n\t"        \
  "mulx 8*(%c[q]+dmo)(%[v]), %[x], %[h0]\n\t"   \
  "mulx 8*(%c[q]+dmo)+8(%[v]), %[y], %[h1]\n\t" \
  "add %[y], %[h0]\n\t"                         \
  "adc $0, %[h1]\n\t"                           \
  "add %[x], %[t1]\n\t"                         \
  "adc %[h0], %[t2]\n\t"                        \
  "adc %[h1], %[t3]\n\t"                        \
  "mov %[t2], 8*(%c[a]+dmo)(%[v])\n\t"          \
  "mov %[t3], 8*(%c[a]+dmo)+8(%[v])\n\t"
// clang-format on
template <unsigned T>
DMCHECK_INLINE void square_2_times(std::uint32_t n, term<2> (&x)[T]) {
  static_assert(sizeof(term<2>) % 8 == 0);
  u64 t0, t1, t2, t3, p, y, h0, h1;
  std::uint32_t s = n;
  term<2>* v = x;
  // Term i's fields sit at 8*(field + i*size) from v, the terms one after the other; n >= 1.
  __asm__ volatile(
      "1:\n\t"
      ".set dmo, 0\n\t"
      ".rept %c[T]\n\t" DMCHECK_SQUARE2
      ".set dmo, dmo + %c[size]\n\t"
      ".endr\n\t"
      "dec %[s]\n\t"
      "jnz 1b\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [x] "=&r"(p), [y] "=&r"(y),
        [h0] "=&r"(h0), [h1] "=&r"(h1), [s] "+&r"(s)
      : [v] "r"(v), [T] "i"(T), [a] "i"(offsetof(term<2>, a) / 8),
        [q] "i"(offsetof(term<2>, q) / 8), [mu] "i"(offsetof(term<2>, mu) / 8),
        [size] "i"(sizeof(term<2>) / 8)
      : "rdx", "cc", "memory");
}
#undef DMCHECK_SQUARE2

// One REDC row of the three-limb squaring at limb I, m = t_I * mu, t + m*q < R^2 throughout.
// General q: m*q takes three mulx (the low limb of m*q0 is -t_I, whose carry ends limb I).
// clang-format off
#define DMCHECK_ROW3(I, J, K, M, RIPPLE)        \
  "mov %[t" #I "], %%rdx\n\t"                   \
  "imul 8*(%c[mu]+dmo)(%[v]), %%rdx\n\t"        \
  "mulx 8*(%c[q]+dmo)(%[v]), %[x], %[y]\n\t"    \
  "mulx 8*(%c[q]+dmo)+8(%[v]), %[z], %[w]\n\t"  \
  "add %[z], %[y]\n\t"                          \
  "mulx 8*(%c[q]+dmo)+16(%[v]), %[z], %[u]\n\t" \
  "adc %[z], %[w]\n\t"                          \
  "adc $0, %[u]\n\t"                            \
  "add %[x], %[t" #I "]\n\t"                    \
  "adc %[y], %[t" #J "]\n\t"                    \
  "adc %[w], %[t" #K "]\n\t"                    \
  "adc %[u], %[t" #M "]\n\t" RIPPLE
// clang-format on
// n = 127: q = k*2^128 - c with c = 2k-1 < 2^64, so m*q = (m*k)*2^128 - m*c: two mulx. The low
// limb of m*c is t_I itself (limb I ends at 0, no borrow); the rest, P*2^64 - hi(m*c) with
// P = m*k, is one three-limb value (never negative: P = 0 only when m = 0) added at limb I+1.
// clang-format off
#define DMCHECK_ROW3_TOP(I, J, K, M, RIPPLE) \
  "mov %[t" #I "], %%rdx\n\t"                \
  "imul 8*(%c[mu]+dmo)(%[v]), %%rdx\n\t"     \
  "mulx 8*(%c[c]+dmo)(%[v]), %[x], %[y]\n\t" \
  "mulx 8*(%c[k]+dmo)(%[v]), %[z], %[w]\n\t" \
  "neg %[y]\n\t"                             \
  "sbb $0, %[z]\n\t"                         \
  "sbb $0, %[w]\n\t"                         \
  "add %[y], %[t" #J "]\n\t"                 \
  "adc %[z], %[t" #K "]\n\t"                 \
  "adc %[w], %[t" #M "]\n\t" RIPPLE
// The square of the three limbs at dmo: the cross products once, doubled on the adox chain
// while the diagonal is added on the adcx chain; a is read from memory by the mulx themselves.
#define DMCHECK_SQUARE3                          \
  "mov 8*(%c[a]+dmo)(%[v]), %%rdx\n\t"           \
  "mulx 8*(%c[a]+dmo)+8(%[v]), %[t1], %[t2]\n\t" \
  "mulx 8*(%c[a]+dmo)+16(%[v]), %[x], %[t3]\n\t" \
  "mulx %%rdx, %[t0], %[w]\n\t"                  \
  "mov 8*(%c[a]+dmo)+8(%[v]), %%rdx\n\t"         \
  "mulx 8*(%c[a]+dmo)+16(%[v]), %[y], %[t4]\n\t" \
  "add %[x], %[t2]\n\t"                          \
  "adc %[y], %[t3]\n\t"                          \
  "adc $0, %[t4]\n\t"                            \
  "mulx %%rdx, %[y], %[z]\n\t"                   \
  "mov 8*(%c[a]+dmo)+16(%[v]), %%rdx\n\t"        \
  "mulx %%rdx, %[x], %[t5]\n\t"                  \
  "xor %k[u], %k[u]\n\t"                         \
  "adox %[t1], %[t1]\n\t"                        \
  "adcx %[w], %[t1]\n\t"                         \
  "adox %[t2], %[t2]\n\t"                        \
  "adcx %[y], %[t2]\n\t"                         \
  "adox %[t3], %[t3]\n\t"                        \
  "adcx %[z], %[t3]\n\t"                         \
  "adox %[t4], %[t4]\n\t"                        \
  "adcx %[x], %[t4]\n\t"                         \
  "adox %[u], %[t5]\n\t"                         \
  "adcx %[u], %[t5]\n\t"
#define DMCHECK_STORE3                   \
  "mov %[t3], 8*(%c[a]+dmo)(%[v])\n\t"   \
  "mov %[t4], 8*(%c[a]+dmo)+8(%[v])\n\t" \
  "mov %[t5], 8*(%c[a]+dmo)+16(%[v])\n\t"
// clang-format on

// n squarings a <- a^2 / 2^192 mod q of T terms, a < 2q < 2^191 in and out, the whole loop one
// asm statement over the terms' structs, as at two limbs. Against the compiler's loop around one
// asm statement a squaring, in one process by turns: n = 89 0.996x, n = 127 0.97x the time
// (see mulx::interleave). Measured and dropped, in a loop alone against this one: the cross
// products as three plain products (a0*2a1, a0*(2a2 + a1/2^63), a1*2a2: 8 adcx/adox in place of 13
// carrying adds) 1.02x; squaring each term a step ahead of its reduction (t through memory)
// 1.06-1.14x; row 0's value added to the diagonal before the doubling pass 1.07-1.12x; rows 0
// and 1 as one, m = t*mu mod 2^128 (7 multiplies for 6, a shorter chain) 0.98-1.06x; the row
// carries kept in a register instead of rippled 1.04x.
template <bool Top, unsigned T>
DMCHECK_INLINE void square_3_times(std::uint32_t n, term<3> (&x)[T]) {
  u64 t0, t1, t2, t3, t4, t5, p, y, z, w, u;
  std::uint32_t s = n;
  term<3>* v = x;
#define DMCHECK_LOOP3(ROW)                                                                    \
  __asm__ volatile(                                                                           \
      "1:\n\t"                                                                                \
      ".set dmo, 0\n\t"                                                                       \
      ".rept %c[T]\n\t" DMCHECK_SQUARE3 ROW(0, 1, 2, 3, "adc $0, %[t4]\n\tadc $0, %[t5]\n\t") \
          ROW(1, 2, 3, 4, "adc $0, %[t5]\n\t") ROW(2, 3, 4, 5, "") DMCHECK_STORE3             \
      ".set dmo, dmo + %c[size]\n\t"                                                          \
      ".endr\n\t"                                                                             \
      "dec %[s]\n\t"                                                                          \
      "jnz 1b\n\t"                                                                            \
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),       \
        [t5] "=&r"(t5), [x] "=&r"(p), [y] "=&r"(y), [z] "=&r"(z), [w] "=&r"(w), [u] "=&r"(u), \
        [s] "+&r"(s)                                                                          \
      : [v] "r"(v), [T] "i"(T), [a] "i"(offsetof(term<3>, a) / 8),                            \
        [q] "i"(offsetof(term<3>, q) / 8), [mu] "i"(offsetof(term<3>, mu) / 8),               \
        [c] "i"(offsetof(term<3>, c) / 8), [k] "i"(offsetof(term<3>, k) / 8),                 \
        [size] "i"(sizeof(term<3>) / 8)                                                       \
      : "rdx", "cc", "memory")
  if constexpr (Top) {
    DMCHECK_LOOP3(DMCHECK_ROW3_TOP);
  } else {
    DMCHECK_LOOP3(DMCHECK_ROW3);
  }
#undef DMCHECK_LOOP3
}
#undef DMCHECK_SQUARE3
#undef DMCHECK_STORE3
#undef DMCHECK_ROW3
#undef DMCHECK_ROW3_TOP

// From four limbs on, in memory, and one asm statement for both terms of a pair, their rows
// alternating: a squaring and a reduction are each a few chains of several hundred
// instructions, more than the reorder window holds, so terms one after the other would not
// overlap. Alternating rows made n = 521 15% faster than two terms in turn (20.9 -> 17.8 us).
//
// t[0, 2L) <- a^2 (t must not overlap a): the cross products row by row (row i adds a_i *
// a[i+1..L) at limb 2i+1; adcx carries the low halves, adox the high ones, which alternate
// between r9 and r8; row 0 only stores, so t needs no clearing), then one pass doubles them
// (adox) and adds the squares (adcx); t[0] and t[2L-1], which no row writes, start from 0.
// clang-format off
#define DMCHECK_SQUARE_ROW0(A, T)           \
  "mov (%[" A "]), %%rdx\n\t"               \
  "xor %%r8d, %%r8d\n\t"                    \
  ".set dmj, 1\n\t"                         \
  ".rept (%c[L] - 1) >> 1\n\t"              \
  "mulx 8*dmj(%[" A "]), %%rax, %%r9\n\t"   \
  "adcx %%r8, %%rax\n\t"                    \
  "mov %%rax, 8*dmj(%[" T "])\n\t"          \
  "mulx 8*dmj+8(%[" A "]), %%rax, %%r8\n\t" \
  "adcx %%r9, %%rax\n\t"                    \
  "mov %%rax, 8*dmj+8(%[" T "])\n\t"        \
  ".set dmj, dmj + 2\n\t"                   \
  ".endr\n\t"                               \
  ".if (%c[L] - 1) & 1\n\t"                 \
  "mulx 8*dmj(%[" A "]), %%rax, %%r9\n\t"   \
  "adcx %%r8, %%rax\n\t"                    \
  "mov %%rax, 8*dmj(%[" T "])\n\t"          \
  "mov %%r9, %%r8\n\t"                      \
  ".endif\n\t"                              \
  "mov $0, %%eax\n\t"                       \
  "adcx %%rax, %%r8\n\t"                    \
  "mov %%r8, 8*%c[L](%[" T "])\n\t"
#define DMCHECK_SQUARE_ROW(A, T)                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                            \
  "mov 8*dmi(%[" A "]), %%rdx\n\txor %%r8d, %%r8d\n\t.set dmj, dmi + 1\n\t.rept (%c[L] - 1 - dmi) >> 1\n\tmulx 8*dmj(%[" A "]), %%rax, %%r9\n\tadcx %%r8, %%rax\n\tadox 8*(dmi+dmj)(%[" T "]), %%rax\n\tmov %%rax, 8*(dmi+dmj)(%[" T "])\n\tmulx 8*dmj+8(%[" A "]), %%rax, %%r8\n\tadcx %%r9, %%rax\n\tadox 8*(dmi+dmj)+8(%[" T "]), %%rax\n\tmov %%rax, 8*(dmi+dmj)+8(%[" T "])\n\t.set dmj, dmj + 2\n\t.endr\n\t.if (%c[L] - 1 - dmi) & 1\n\tmulx 8*dmj(%[" A "]), %%rax, %%r9\n\tadcx %%r8, %%rax\n\tadox 8*(dmi+dmj)(%[" T "]), %%rax\n\tmov %%rax, 8*(dmi+dmj)(%[" T "])\n\tmov %%r9, %%r8\n\t.endif\n\tmov $0, %%eax\n\tadcx %%rax, %%r8\n\tadox %%rax, %%r8\n\tmov %%r8, 8*(dmi+%c[L])(%[" T "])\n\t"
#define DMCHECK_SQUARE_DIAGONAL(A, T)                                                                                                                                                                                                                                                                                                                                                                                                                                                    \
  "xor %%r8d, %%r8d\n\t.set dmi, 0\n\t.rept %c[L]\n\tmov 8*dmi(%[" A "]), %%rdx\n\tmulx %%rdx, %%rax, %%r9\n\t.if dmi == 0\n\tmov %%rax, (%[" T "])\n\t.else\n\tmov 16*dmi(%[" T "]), %%r10\n\tadox %%r10, %%r10\n\tadcx %%rax, %%r10\n\tmov %%r10, 16*dmi(%[" T "])\n\t.endif\n\t.if dmi == %c[L] - 1\n\tmov $0, %%r10d\n\t.else\n\tmov 16*dmi+8(%[" T "]), %%r10\n\tadox %%r10, %%r10\n\t.endif\n\tadcx %%r9, %%r10\n\tmov %%r10, 16*dmi+8(%[" T "])\n\t.set dmi, dmi + 1\n\t.endr\n\t"
// clang-format on

// Squares T = 1 or 2 terms: a[i] into t[i].
template <unsigned L, unsigned T>
DMCHECK_INLINE void square_into(const u64* const (&a)[T], u64* const (&t)[T]) {
  if constexpr (T == 1) {
    __asm__ volatile(DMCHECK_SQUARE_ROW0("a0", "t0")      //
                     ".set dmi, 1\n\t"                    //
                     ".rept %c[L] - 2\n\t"                //
                     DMCHECK_SQUARE_ROW("a0", "t0")       //
                     ".set dmi, dmi + 1\n\t"              //
                     ".endr\n\t"                          //
                     DMCHECK_SQUARE_DIAGONAL("a0", "t0")  //
                     :
                     : [a0] "r"(a[0]), [t0] "r"(t[0]), [L] "i"(L)
                     : "rax", "rdx", "r8", "r9", "r10", "cc", "memory");
  } else {
    __asm__ volatile(DMCHECK_SQUARE_ROW0("a0", "t0")      //
                     DMCHECK_SQUARE_ROW0("a1", "t1")      //
                     ".set dmi, 1\n\t"                    //
                     ".rept %c[L] - 2\n\t"                //
                     DMCHECK_SQUARE_ROW("a0", "t0")       //
                     DMCHECK_SQUARE_ROW("a1", "t1")       //
                     ".set dmi, dmi + 1\n\t"              //
                     ".endr\n\t"                          //
                     DMCHECK_SQUARE_DIAGONAL("a0", "t0")  //
                     DMCHECK_SQUARE_DIAGONAL("a1", "t1")  //
                     :
                     : [a0] "r"(a[0]), [t0] "r"(t[0]), [a1] "r"(a[1]), [t1] "r"(t[1]), [L] "i"(L)
                     : "rax", "rdx", "r8", "r9", "r10", "cc", "memory");
  }
}
#undef DMCHECK_SQUARE_ROW0
#undef DMCHECK_SQUARE_ROW
#undef DMCHECK_SQUARE_DIAGONAL

// t <- (t + m*q) / R for q = k*2^s - c, s = n+1 = 64w + b, c = 2k-1 < 2^64 (k < 2^63), the
// result left in t[L, 2L). m*q = (m*k) << s - m*c takes two mulx a row instead of L: the low
// limb of m*c is t_i itself (so limb i ends at 0 without a borrow), its high limb is subtracted
// at limb i+1, and P << b = m*(k << b), two more mulx (k << b is precomputed as two limbs; one
// multiply instead of seven shifts), is added at limbs i+w .. i+w+2. The borrow out of limb
// i+1 (NB) and the carry out of limb i+w+2 (FC) are kept as 0/-1 and joined to the next row's
// limbs there, so no row ripples a carry; the last ones ripple to the top at the end. Whatever
// would land at limb 2L or above is a multiple of R^2 and dropped.
// clang-format off
#define DMCHECK_REDUCE_START(NB, FC) \
  "xor %k[" NB "], %k[" NB "]\n\t"   \
  "xor %k[" FC "], %k[" FC "]\n\t"
#define DMCHECK_REDUCE_ROW(T, X, NB, FC)          \
  "mov 8*dmi(%[" T "]), %%rdx\n\t"                \
  "imul 8*%c[mu](%[" X "]), %%rdx\n\t"            \
  "mulx 8*%c[c](%[" X "]), %%rax, %%r8\n\t"       \
  "sub %[" NB "], %%r8\n\t"                       \
  "sub %%r8, 8*dmi+8(%[" T "])\n\t"               \
  "sbb %[" NB "], %[" NB "]\n\t"                  \
  "mulx 8*%c[kb](%[" X "]), %%r8, %%rax\n\t"      \
  "mulx 8*%c[kb]+8(%[" X "]), %%rdx, %%r9\n\t"    \
  "add %%rdx, %%rax\n\t"                          \
  "adc $0, %%r9\n\t"                              \
  "sub %[" FC "], %%r9\n\t"                       \
  "add %%r8, 8*(dmi+%c[w])(%[" T "])\n\t"         \
  "adc %%rax, 8*(dmi+%c[w]+1)(%[" T "])\n\t"      \
  ".if dmi + %c[w] + 2 < 2 * %c[L]\n\t"           \
  "adc %%r9, 8*(dmi+%c[w]+2)(%[" T "])\n\t"       \
  "sbb %[" FC "], %[" FC "]\n\t"                  \
  ".endif\n\t"
// clang-format on
// The last borrow belongs to limb L+1, the last carry to limb L+w+2.
// clang-format off
#define DMCHECK_REDUCE_END(T, NB, FC)     \
  "neg %[" NB "]\n\t"                     \
  ".set dmi, %c[L] + 1\n\t"               \
  ".rept %c[L] - 1\n\t"                   \
  "sbbq $0, 8*dmi(%[" T "])\n\t"          \
  ".set dmi, dmi + 1\n\t"                 \
  ".endr\n\t"                             \
  ".if %c[L] + %c[w] + 2 < 2 * %c[L]\n\t" \
  "neg %[" FC "]\n\t"                     \
  ".set dmi, %c[L] + %c[w] + 2\n\t"       \
  ".rept %c[L] - %c[w] - 2\n\t"           \
  "adcq $0, 8*dmi(%[" T "])\n\t"          \
  ".set dmi, dmi + 1\n\t"                 \
  ".endr\n\t"                             \
  ".endif\n\t"
// clang-format on

template <unsigned L, unsigned W, unsigned T>
DMCHECK_INLINE void reduce_sparse(u64* const (&t)[T], const term<L>* x) {
  constexpr unsigned w = L - 2 + W;
  // Offsets in words of mu, c and k within a term.
  constexpr unsigned mu_at = offsetof(term<L>, mu) / 8, c_at = offsetof(term<L>, c) / 8,
                     kb_at = offsetof(term<L>, kb) / 8;
  u64 nb0, fc0, nb1, fc1;
  if constexpr (T == 1) {
    __asm__ volatile(DMCHECK_REDUCE_START("nb0", "fc0")            //
                     ".set dmi, 0\n\t"                             //
                     ".rept %c[L]\n\t"                             //
                     DMCHECK_REDUCE_ROW("t0", "x0", "nb0", "fc0")  //
                     ".set dmi, dmi + 1\n\t"                       //
                     ".endr\n\t"                                   //
                     DMCHECK_REDUCE_END("t0", "nb0", "fc0")        //
                     : [nb0] "=&r"(nb0), [fc0] "=&r"(fc0)
                     : [t0] "r"(t[0]), [x0] "r"(x), [L] "i"(L), [w] "i"(w), [mu] "i"(mu_at),
                       [c] "i"(c_at), [kb] "i"(kb_at)
                     : "rax", "rdx", "r8", "r9", "cc", "memory");
  } else {
    __asm__ volatile(DMCHECK_REDUCE_START("nb0", "fc0")            //
                     DMCHECK_REDUCE_START("nb1", "fc1")            //
                     ".set dmi, 0\n\t"                             //
                     ".rept %c[L]\n\t"                             //
                     DMCHECK_REDUCE_ROW("t0", "x0", "nb0", "fc0")  //
                     DMCHECK_REDUCE_ROW("t1", "x1", "nb1", "fc1")  //
                     ".set dmi, dmi + 1\n\t"                       //
                     ".endr\n\t"                                   //
                     DMCHECK_REDUCE_END("t0", "nb0", "fc0")        //
                     DMCHECK_REDUCE_END("t1", "nb1", "fc1")        //
                     : [nb0] "=&r"(nb0), [fc0] "=&r"(fc0), [nb1] "=&r"(nb1), [fc1] "=&r"(fc1)
                     : [t0] "r"(t[0]), [x0] "r"(x), [t1] "r"(t[1]), [x1] "r"(x + 1), [L] "i"(L),
                       [w] "i"(w), [mu] "i"(mu_at), [c] "i"(c_at), [kb] "i"(kb_at)
                     : "rax", "rdx", "r8", "r9", "cc", "memory");
  }
}
#undef DMCHECK_REDUCE_START
#undef DMCHECK_REDUCE_ROW
#undef DMCHECK_REDUCE_END

template <unsigned L>
DMCHECK_INLINE void reduce_once(u64 (&r)[L], const u64 (&q)[L]) {
  u64 d[L];
  u64 borrow = 0;
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) {
    const u128 v = u128{r[i]} - q[i] - borrow;
    d[i] = static_cast<u64>(v);
    borrow = static_cast<u64>(v >> 64) & 1;
  }
  const u64 keep = 0 - borrow;  // all ones: r < q, keep r
  DMCHECK_UNROLL
  for (unsigned i = 0; i < L; ++i) r[i] = (r[i] & keep) | (d[i] & ~keep);
}

template <unsigned L, unsigned W, unsigned T>
DMCHECK_INLINE void square_n_times(std::uint32_t n, term<L> (&x)[T]) {
  if constexpr (L == 2) {
    square_2_times<T>(n, x);
  } else if constexpr (L == 3) {
    square_3_times<W == 1, T>(n, x);
  } else {
    // Two buffers a term, in turn: a squaring reads a from the upper half of the one the last
    // reduction left it in.
    u64 t[2][T][2 * L];
    DMCHECK_UNROLL
    for (unsigned i = 0; i < T; ++i) {
      DMCHECK_UNROLL
      for (unsigned j = 0; j < L; ++j) t[0][i][L + j] = x[i].a[j];
    }
    const auto step = [&](u64(&from)[T][2 * L], u64(&to)[T][2 * L]) DMCHECK_INLINE_LAMBDA {
      const u64* a[T];
      u64* r[T];
      DMCHECK_UNROLL
      for (unsigned i = 0; i < T; ++i) {
        a[i] = from[i] + L;
        r[i] = to[i];
      }
      square_into<L, T>(a, r);
      reduce_sparse<L, W, T>(r, x);
    };
    std::uint32_t s = 0;
    for (; s + 2 <= n; s += 2) {
      step(t[0], t[1]);
      step(t[1], t[0]);
    }
    if (s < n) step(t[0], t[1]);
    const unsigned last = n % 2;
    DMCHECK_UNROLL
    for (unsigned i = 0; i < T; ++i) {
      DMCHECK_UNROLL
      for (unsigned j = 0; j < L; ++j) x[i].a[j] = t[last][i][L + j];
    }
  }
}

struct sink {
  std::uint64_t* residues;  // or nullptr
  std::uint8_t* hit;
  std::uint64_t* low_words;  // or nullptr; only beside hit
};

// q and mu hold the group's moduli and multipliers, as montgomery_setup wrote them. Out of
// line: inlined into run_all's batch loop, n = 89 measured 2% slower.
template <unsigned L, unsigned T>
[[gnu::noinline]] void run_group(std::uint32_t n, const u64* k, const u64 (*q)[L], const u64* mu,
                                 std::size_t first, const sink& out) {
  term<L> x[T];
  u64 high = 0;  // nonzero when some q >= R/4, or (sparse rows) some k >= 2^63
  DMCHECK_UNROLL
  for (unsigned i = 0; i < T; ++i) {
    DMCHECK_UNROLL
    for (unsigned j = 0; j < L; ++j) x[i].q[j] = q[i][j];
    x[i].mu = mu[i];
    complete_term<L>(n, k[first + i], x[i]);
    high |= x[i].q[L - 1] >> 62;
    if constexpr (L >= 4) high |= k[first + i] >> 63;
  }
  if (high != 0) {
    const montgomery_kernel& portable = scalar_portable_kernel();
    if (out.residues != nullptr) {
      portable.residues(n, k + first, T, out.residues + first * L);
    } else {
      // The pointer itself: the header's inline forwarder would be emitted here.
      portable.scan(n, k + first, T, out.hit + first,
                    out.low_words == nullptr ? nullptr : out.low_words + first);
    }
    return;
  }
  // s = n+1 = 64w + b with w = L-2, or w = L-1 for the top exponent of the width.
  if (L >= 3 && (n + 1) / 64 == L - 1) {
    square_n_times<L, 1, T>(n, x);
  } else {
    square_n_times<L, 0, T>(n, x);
  }
  DMCHECK_UNROLL
  for (unsigned i = 0; i < T; ++i) {
    reduce_once<L>(x[i].a, x[i].q);
    if (k[first + i] == 0) {  // q = 1: everything is 0 modulo 1
      DMCHECK_UNROLL
      for (unsigned j = 0; j < L; ++j) x[i].a[j] = 0;
    }
    if (out.residues != nullptr) {
      DMCHECK_UNROLL
      for (unsigned j = 0; j < L; ++j) out.residues[(first + i) * L + j] = x[i].a[j];
    } else {
      u64 rest = x[i].a[0] ^ 2;
      DMCHECK_UNROLL
      for (unsigned j = 1; j < L; ++j) rest |= x[i].a[j];
      out.hit[first + i] = rest == 0;
      if (out.low_words != nullptr) out.low_words[first + i] = x[i].a[0];
    }
  }
}

// This kernel for scalar_batches.hpp.
struct mulx {
  // Terms squared side by side. At two and three limbs, 2 to 5 terms measured the same (n = 61:
  // 150-155 ns, n = 127: 623-630 ns a term): a group is bound by throughput, not by its chains.
  // With the loops in asm, against the kernel before them in the same process (best of 400
  // batches of 256 terms, turn about): three limbs 3 terms n = 89 0.99x, n = 127 0.99x; 4 terms
  // 0.996x and 0.97x. Two limbs 4 or 6 terms the same (0.98-1.00x at n = 61).
  // From four limbs on, the two terms share each asm statement (see square_into).
  static constexpr unsigned interleave(unsigned limbs) {
    return limbs == 2 ? 4 : limbs == 3 ? 4 : 2;
  }

  template <unsigned L, unsigned T>
  DMCHECK_INLINE static void group(std::uint32_t n, const u64* k, const u64 (*q)[L], const u64* mu,
                                   std::size_t first, const sink& out) {
    run_group<L, T>(n, k, q, mu, first, out);
  }

  static sink residues_to(u64* out) { return {out, nullptr, nullptr}; }
  static sink hits_to(std::uint8_t* hit, u64* low_words) { return {nullptr, hit, low_words}; }

  // mulx and imul one squaring of one term issues at exponent n, L = limbs_for(n), counted from
  // square_2, square_3 and square_into + reduce_sparse: the square L(L+1)/2 mulx (L = 2: a0^2,
  // a0*2a1, a1^2); each of the L REDC rows one imul for m = t*mu and, at 2 and 3 limbs, L mulx
  // for m*q (2 at n = 127, where q = k*2^128 - c), from 4 limbs on 3 (m*c and m*(k << b) as two
  // limbs): 9 at L = 2, 18 at L = 3 (15 at n = 127), L(L+1)/2 + 4L from L = 4 (n = 521: 95).
  // The imul counts as a multiply: it takes the one multiplier as mulx does (sixteen independent
  // mulx took 0.434 ns each, sixteen imul 0.365 ns, eight of each 0.763 ns a pair: the times
  // add). objdump -d of the object agrees: run_group<2,1> 7 mulx + 2 imul; <3,1> 27 + 6 for its
  // two loops (15 + 3, 12 + 3); <4,1> 132 + 24 and <10,1> 510 + 60 for six copies of a squaring
  // (22 + 4, 85 + 10).
  static unsigned multiplies_per_squaring(std::uint32_t n) {
    if (n < 1 || n > kMaxExponent) return 0;
    const unsigned l = limbs_for(n);
    if (l == 2) return 9;
    if (l == 3) return (n + 1) / 64 == 2 ? 15 : 18;
    return l * (l + 1) / 2 + 4 * l;
  }
};

}  // namespace
}  // namespace scalar_detail

const montgomery_kernel& scalar_mulx_kernel() {
  return scalar_detail::kernel_of<scalar_detail::mulx>;
}

}  // namespace dmcheck
