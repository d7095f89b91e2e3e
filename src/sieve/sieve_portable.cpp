// The sieve's loops in plain C++: what runs where no vector set of them does, and the
// reference that tests compare the vector loops with.
#include <algorithm>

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
  strike_once_each(t, begin, end, c, adjust, len, bits);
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
  collect_hits_each(t, begin, end, group, hits, count);
}

void clear_pattern(const std::uint64_t* pattern, std::uint32_t period, std::uint32_t start,
                   std::uint32_t words, std::uint64_t* bits) {
  DMCHECK_EXPECTS(start < period);
  clear_pattern_each(pattern, period, start, 0, words, bits);
}

}  // namespace

const kernels& portable_kernels() {
  return table_of<clear_pattern, offsets, strike_once, extract_each, strike_stored, collect_hits>();
}

}  // namespace dmcheck::sieve_detail
