// The sieve's loops over the primes, one portable set (sieve_portable.cpp), one for AVX2
// (sieve_avx2.cpp) and one for AVX-512 (sieve_avx512.cpp), chosen once per segment_sieve
// (segment_sieve.cpp). Internal to the sieve.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sieve/sieve.hpp"

namespace dmcheck::sieve_detail {

// Per prime p (index i): inverse[i] = 4620^-1 mod p, shoup[i] = floor(inverse[i]*2^32/p),
// base_root[i] = the index of the first multiple of p in class 0 counted from the call's
// first index. For class c (first index adjusted by adjust = 0 or 1) the first multiple sits
// at base_root - c*inverse - adjust (mod p); c*inverse mod p is Shoup's product, exact for
// p < 2^31.
struct prime_table {
  const std::uint32_t* prime;
  const std::uint32_t* inverse;
  const std::uint32_t* shoup;
  const std::uint32_t* base_root;
};

// A pattern is read in blocks of this many words from any start below its period, without
// wrapping around: its words run on past the period far enough.
inline constexpr std::size_t pattern_read_words = 8;

// Shared by the files of loops. Internal linkage on purpose: the files are compiled for
// different instruction sets, and one inline definition shared between them could be linked
// from an AVX-512 object into code that runs anywhere.
namespace {

inline void clear_bit(std::uint64_t* bits, std::uint32_t index) {
  bits[index / 64] &= ~(std::uint64_t{1} << (index % 64));
}

// a*u mod p for a < 2^32 and u < p < 2^31, with u_shoup = floor(u*2^32/p): Shoup's product.
inline std::uint32_t shoup_product(std::uint32_t a, std::uint32_t u, std::uint32_t u_shoup,
                                   std::uint32_t p) {
  const auto q = static_cast<std::uint32_t>((std::uint64_t{a} * u_shoup) >> 32);
  const std::uint32_t r = a * u - q * p;
  return r >= p ? r - p : r;
}

// The first multiple of prime i in class c, by the formula above.
inline std::uint32_t offset_of(const prime_table& t, std::size_t i, std::uint32_t c,
                               std::uint32_t adjust) {
  const std::uint32_t p = t.prime[i];
  const std::uint32_t cu = shoup_product(c, t.inverse[i], t.shoup[i], p);
  const std::uint32_t x = t.base_root[i] + p - cu - adjust;
  return x >= p ? x - p : x;
}

// The first index in [begin, end) whose prime is at least limit (end if none); primes ascend.
inline std::size_t first_prime_at_least(const std::uint32_t* prime, std::size_t begin,
                                        std::size_t end, std::uint64_t limit) {
  while (begin < end) {
    const std::size_t middle = begin + (end - begin) / 2;
    if (prime[middle] < limit) {
      begin = middle + 1;
    } else {
      end = middle;
    }
  }
  return begin;
}

// The loops below one prime, word or class at a time: the portable set, and the rest that a
// vector set leaves after its last whole vector.

// strike_once for the primes in [begin, end).
inline void strike_once_each(const prime_table& t, std::size_t begin, std::size_t end,
                             std::uint32_t c, std::uint32_t adjust, std::uint32_t len,
                             std::uint64_t* bits) {
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t o = offset_of(t, i, c, adjust);
    if (o < len) clear_bit(bits, o);
  }
}

// strike_stored for the primes in [begin, end), a branch a multiple.
inline void strike_stored_each(const std::uint32_t* prime, std::size_t begin, std::size_t end,
                               std::uint32_t len, std::uint32_t* offset, std::uint64_t* bits) {
  for (std::size_t i = begin; i < end; ++i) {
    std::uint32_t o = offset[i];
    for (; o < len; o += prime[i]) clear_bit(bits, o);
    offset[i] = o - len;
  }
}

// clear_pattern from bit at of the pattern on, for the words [w, words).
inline void clear_pattern_each(const std::uint64_t* pattern, std::uint32_t period, std::uint32_t at,
                               std::uint32_t w, std::uint32_t words, std::uint64_t* bits) {
  for (; w < words; ++w) {
    const std::uint32_t shift = at % 64;
    const std::uint64_t* from = pattern + at / 64;
    bits[w] &= ~(shift == 0 ? from[0] : from[0] >> shift | from[1] << (64 - shift));
    at += 64;
    at = at >= period ? at - period : at;
  }
}

// extract, a set bit at a time.
inline std::size_t extract_each(const std::uint64_t* bits, std::uint32_t words,
                                std::uint64_t first_k, std::uint64_t* out) {
  std::size_t count = 0;
  for (std::uint32_t w = 0; w < words; ++w) {
    const std::uint64_t word_k = first_k + std::uint64_t{wheel_modulus} * 64 * w;
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      out[count++] =
          word_k + std::uint64_t{wheel_modulus} * static_cast<unsigned>(__builtin_ctzll(word));
    }
  }
  return count;
}

}  // namespace

// Classes sieved together by collect_hits: residue, adjust (see prime_table) and length;
// at most max_group_classes of them.
inline constexpr std::size_t max_group_classes = 64;
struct class_group {
  std::size_t count;
  const std::uint32_t* residue;
  const std::uint32_t* adjust;
  const std::uint32_t* length;
};

namespace {

// collect_hits for the primes in [begin, end), a class at a time.
inline void collect_hits_each(const prime_table& t, std::size_t begin, std::size_t end,
                              const class_group& group, std::uint32_t* const* hits,
                              std::size_t* count) {
  for (std::size_t g = 0; g < group.count; ++g) {
    std::uint32_t* out = hits[g];
    std::size_t n = count[g];
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t o = offset_of(t, i, group.residue[g], group.adjust[g]);
      out[n] = o;
      n += o < group.length[g] ? 1 : 0;
    }
    count[g] = n;
  }
}

}  // namespace

struct kernels {
  // Clears in bits[0, words) every bit whose bit of the pattern, read from bit start on and
  // repeating with the period, is set.
  void (*clear_pattern)(const std::uint64_t* pattern, std::uint32_t period, std::uint32_t start,
                        std::uint32_t words, std::uint64_t* bits);
  // offset[i] = the first multiple of prime i in the class, for i in [begin, end).
  void (*offsets)(const prime_table& t, std::size_t begin, std::size_t end, std::uint32_t c,
                  std::uint32_t adjust, std::uint32_t* offset);
  // For a class that is one segment of len bits: clears the first multiple of each prime in
  // [begin, end) when it falls inside (primes >= len have at most one there).
  void (*strike_once)(const prime_table& t, std::size_t begin, std::size_t end, std::uint32_t c,
                      std::uint32_t adjust, std::uint32_t len, std::uint64_t* bits);
  // Primes with offsets kept from segment to segment, ascending, each with few multiples in a
  // segment of len bits (the densest have a loop of their own): clears every multiple from
  // offset[i] on inside the segment, then makes offset[i] relative to the next segment.
  // Writes first_k + 4620*(64*w + b) for each set bit b of bits[w], w < words, ascending, to
  // out, which has room for 64 per word; returns how many it wrote.
  std::size_t (*extract)(const std::uint64_t* bits, std::uint32_t words, std::uint64_t first_k,
                         std::uint64_t* out);
  void (*strike_stored)(const std::uint32_t* prime, std::size_t begin, std::size_t end,
                        std::uint32_t len, std::uint32_t* offset, std::uint64_t* bits);
  // For a group of classes at once, each prime's data read once for all of them: for class g
  // < group.count and each prime i in [begin, end) (each prime longer than every class, so
  // with at most one multiple in it), appends the multiple's index to hits[g] when it is below
  // length[g], and counts it in count[g]. hits[g] has room for count[g] + (end - begin) + 32.
  void (*collect_hits)(const prime_table& t, std::size_t begin, std::size_t end,
                       const class_group& group, std::uint32_t* const* hits, std::size_t* count);
};

// A file's table of its loops, named in the order of the fields above; each file of loops
// returns it from its one accessor. Internal linkage, as the helpers above: each file's
// instance is compiled for its own instruction set.
namespace {

template <auto clear_pattern, auto offsets, auto strike_once, auto extract, auto strike_stored,
          auto collect_hits>
const kernels& table_of() {
  static constexpr kernels table{clear_pattern, offsets,       strike_once,
                                 extract,       strike_stored, collect_hits};
  return table;
}

}  // namespace

const kernels& portable_kernels();
#if defined(__x86_64__)
const kernels& avx2_kernels();
const kernels& avx512_kernels();
#endif
// The AVX-512 set where cpu_supports_avx512_f_dq_bw_vl() says it runs, else the AVX2 set where
// cpu_supports_avx2() does, else the portable one.
const kernels& fastest_kernels();

}  // namespace dmcheck::sieve_detail
