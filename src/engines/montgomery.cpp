#include "engines/montgomery.hpp"

#include <array>
#include <utility>

namespace dmcheck {
namespace {

// a - b - borrow; borrow (0 or 1) becomes the borrow out. Compares, not an unsigned __int128
// difference: GCC 12 spilled that borrow to the stack on every word.
inline std::uint64_t sub_borrow(std::uint64_t a, std::uint64_t b, std::uint64_t& borrow) {
  const std::uint64_t d = a - b;
  const std::uint64_t out = (a < b) | (d < borrow);
  const std::uint64_t r = d - borrow;
  borrow = out;
  return r;
}

// q = k*2^(n+1) - (2k-1) in W words: k shifted into place, then 1 added (an OR: the low n+1
// bits are 0) and 2k subtracted as two words. k*2^(n+1) + 1 >= 2k, so no borrow leaves the
// top word, and k*2^(n+1) < 2^(n+65) fits in residue_words(n) <= W words. Each word is
// selected by compare rather than stored at the variable index (n+1)/64, so the words stay in
// registers and are stored once; W is a constant so that the loop unrolls.
template <std::size_t W>
void setup(std::uint32_t n, const std::uint64_t* k, std::size_t count, std::uint64_t* q,
           std::uint64_t* mu) {
  const unsigned word = (n + 1) / 64, bit = (n + 1) % 64;
  for (std::size_t t = 0; t < count; ++t, q += W) {
    const std::uint64_t kt = k[t];
    const std::uint64_t low = kt << bit;
    // (x >> 1) >> (63 - b) is x >> (64 - b), and 0 for b = 0.
    const std::uint64_t high = (kt >> 1) >> (63 - bit);
    std::uint64_t borrow = 0;
#pragma GCC unroll 64
    for (std::size_t i = 0; i < W; ++i) {
      std::uint64_t a = i == word ? low : i == word + 1 ? high : 0;
      if (i == 0) a |= 1;
      const std::uint64_t s = i == 0 ? kt << 1 : i == 1 ? kt >> 63 : 0;
      q[i] = sub_borrow(a, s, borrow);
    }
    mu[t] = negated_inverse(q[0]);
  }
}

using setup_function = void (*)(std::uint32_t, const std::uint64_t*, std::size_t, std::uint64_t*,
                                std::uint64_t*);

template <std::size_t... W>
constexpr std::array<setup_function, sizeof...(W)> make_setups(std::index_sequence<W...>) {
  return {&setup < W < 2 ? 2 : W > ...};  // 0 and 1 words are never asked for
}

constexpr auto kSetups = make_setups(std::make_index_sequence<kMaxModulusWords + 1>{});

}  // namespace

std::uint64_t negated_inverse(std::uint64_t q0) {
  // Newton: x = 3q ^ 2 is q^-1 to 5 bits for odd q; each step doubles that (5 -> 80).
  std::uint64_t x = (3 * q0) ^ 2;
  for (int i = 0; i < 4; ++i) x *= 2 - q0 * x;
  return 0 - x;
}

void montgomery_setup(std::uint32_t n, const std::uint64_t* k, std::size_t count, std::size_t words,
                      std::uint64_t* q, std::uint64_t* mu) {
  kSetups[words](n, k, count, q, mu);
}

}  // namespace dmcheck
