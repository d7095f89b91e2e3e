// The sieve's loops in plain C++: what runs where no vector set of them does, and the
// reference that tests compare the vector loops with.
#include <algorithm>
#include <bit>

#include "common/contract.hpp"
#include "sieve/sieve.hpp"
#include "sieve/sieve_kernels.hpp"

namespace dmcheck::sieve_detail {
namespace {

void offsets(const prime_table& t, std::size_t begin, std::size_t end, std::uint32_t c,
             std::uint32_t adjust, std::uint32_t* offset) {
  DMCHECK_EXPECTS(begin <= end);
  for (std::size_t i = begin; i < end; ++i) offset[i] = offset_of(t, i, c, adjust);
}

void strike_once(const prime_table& t, std::size_t begin, std::size_t end, std::uint32_t c,
                 std::uint32_t adjust, std::uint32_t len, std::uint64_t* bits) {
  DMCHECK_EXPECTS(begin <= end);
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t o = offset_of(t, i, c, adjust);
    if (o < len) clear_bit(bits, o);
  }
}

void strike_stored(const std::uint32_t* prime, std::size_t begin, std::size_t end,
                   std::uint32_t len, std::uint32_t* offset, std::uint64_t* bits) {
  DMCHECK_EXPECTS(begin <= end);
  // In runs of primes with the same h = floor(len/p), which have h or h+1 multiples inside:
  // h crossings in a loop whose count is the same for every prime of the run, then one without
  // a branch (an outside multiple clears bit len, which is never a candidate: the bits from
  // len on are zero, and the bitmap has a spare word).
  for (std::size_t i = begin; i < end;) {
    const std::uint32_t h = len / prime[i];
    const std::size_t run_end =
        h == 0
            ? end
            : static_cast<std::size_t>(std::upper_bound(prime + i, prime + end, len / h) - prime);
    for (; i < run_end; ++i) {
      const std::uint32_t p = prime[i];
      std::uint32_t o = offset[i];
      for (std::uint32_t r = 0; r < h; ++r, o += p) clear_bit(bits, o);
      const bool inside = o < len;
      clear_bit(bits, inside ? o : len);
      offset[i] = o + (inside ? p : 0) - len;
    }
  }
}

void collect_hits(const prime_table& t, std::size_t begin, std::size_t end,
                  const class_group& group, std::uint32_t* const* hits, std::size_t* count) {
  DMCHECK_EXPECTS(begin <= end && group.count <= max_group_classes);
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

void clear_pattern(const std::uint64_t* pattern, std::uint32_t period, std::uint32_t start,
                   std::uint32_t words, std::uint64_t* bits) {
  DMCHECK_EXPECTS(start < period);
  std::uint32_t at = start;
  for (std::uint32_t w = 0; w < words; ++w) {
    const std::uint32_t shift = at % 64;
    const std::uint64_t* from = pattern + at / 64;
    bits[w] &= ~(shift == 0 ? from[0] : from[0] >> shift | from[1] << (64 - shift));
    at += 64;
    at = at >= period ? at - period : at;
  }
}

std::size_t extract(const std::uint64_t* bits, std::uint32_t words, std::uint64_t first_k,
                    std::uint64_t* out) {
  std::size_t count = 0;
  for (std::uint32_t w = 0; w < words; ++w) {
    const std::uint64_t word_k = first_k + std::uint64_t{wheel_modulus} * 64 * w;
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      out[count++] =
          word_k + std::uint64_t{wheel_modulus} * static_cast<unsigned>(std::countr_zero(word));
    }
  }
  return count;
}

}  // namespace

const kernels& portable_kernels() {
  return table_of<clear_pattern, offsets, strike_once, extract, strike_stored, collect_hits>();
}

}  // namespace dmcheck::sieve_detail
