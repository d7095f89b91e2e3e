#include "engines/montgomery.hpp"

#include <array>
#include <utility>

namespace dmcheck {
namespace {

__extension__ typedef unsigned __int128 u128;

// q = k*2^(n+1) - (2k-1) in W words: k shifted into place, then 1 added (an OR: the low n+1
// bits are 0) and 2k subtracted as two words. k*2^(n+1) + 1 >= 2k, so no borrow leaves the
// top word, and k*2^(n+1) < 2^(n+65) fits in residue_words(n) <= W words. W is a constant so
// that the loops unroll as they did when every kernel had its own copy inlined for its width.
template <std::size_t W>
void setup(std::uint32_t n, const std::uint64_t* k, std::size_t count, std::uint64_t* q,
           std::uint64_t* mu) {
  const unsigned word = (n + 1) / 64, bit = (n + 1) % 64;
  for (std::size_t t = 0; t < count; ++t, q += W) {
    const std::uint64_t kt = k[t];
#pragma GCC unroll 64
    for (std::size_t i = 0; i < W; ++i) q[i] = 0;
    q[word] = kt << bit;
    if (bit != 0) q[word + 1] = kt >> (64 - bit);
    q[0] |= 1;
    std::uint64_t borrow = 0;
#pragma GCC unroll 64
    for (std::size_t i = 0; i < W; ++i) {
      const std::uint64_t s = i == 0 ? kt << 1 : i == 1 ? kt >> 63 : 0;
      const u128 d = u128{q[i]} - s - borrow;
      q[i] = static_cast<std::uint64_t>(d);
      borrow = static_cast<std::uint64_t>(d >> 64) & 1;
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
