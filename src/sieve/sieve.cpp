#include "sieve/sieve.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/contract.hpp"
#include "common/cpu_features.hpp"
#include "sieve/sieve_kernels.hpp"

namespace dmcheck {

// 2^26: its plan (3.9 million primes, 16 bytes each) takes 62.5 MiB and 0.6 s to build, the
// most that keeps a search within 64 MiB besides its per-thread buffers (2^28: 234 MiB).
const std::uint64_t max_sieve_limit = std::uint64_t{1} << 26;

// The measurements behind the default limits are in tuning.hpp.
std::uint64_t default_sieve_limit(std::uint32_t n) {
  return std::uint64_t{1} << (n <= 64    ? tuning::sieve_limit_bits_to_64
                              : n <= 128 ? tuning::sieve_limit_bits_to_128
                                         : tuning::sieve_limit_bits_beyond);
}

namespace {

using tuning::max_pattern_period;
static_assert(tuning::grouped_classes <= sieve_detail::max_group_classes);
using tuning::pattern_limit;

// 2^n mod p for an odd prime p < 2^32.
std::uint64_t pow2_mod(std::uint32_t n, std::uint64_t p) {
  const std::uint64_t e = n % (p - 1);  // 2^(p-1) = 1 (mod p)
  std::uint64_t x = 1;
  for (int bit = 63 - std::countl_zero(e | 1); bit >= 0; --bit) {
    x = x * x % p;
    if ((e >> bit) & 1) {
      x <<= 1;
      if (x >= p) x -= p;
    }
  }
  return e == 0 ? 1 : x;
}

// a^-1 mod p for 0 < a < p, p prime.
std::uint64_t inverse_mod(std::uint64_t a, std::uint64_t p) {
  std::int64_t r0 = static_cast<std::int64_t>(p), r1 = static_cast<std::int64_t>(a);
  std::int64_t s0 = 0, s1 = 1;
  while (r1 != 0) {
    const std::int64_t q = r0 / r1;
    const std::int64_t r2 = r0 - q * r1;
    r0 = r1;
    r1 = r2;
    const std::int64_t s2 = s0 - q * s1;
    s0 = s1;
    s1 = s2;
  }
  return static_cast<std::uint64_t>(s0 < 0 ? s0 + static_cast<std::int64_t>(p) : s0);
}

// Stops the plan when stop_requested says so.
void poll(const std::function<bool()>& stop_requested) {
  if (stop_requested && stop_requested()) throw sieve_plan::stopped();
}

// The odd primes up to limit, ascending, by a segmented sieve of Eratosthenes. Polls
// stop_requested once a segment (0.7 ms).
std::vector<std::uint32_t> odd_primes_up_to(std::uint64_t limit,
                                            const std::function<bool()>& stop_requested) {
  std::vector<std::uint32_t> primes;
  if (limit < 3) return primes;
  std::uint64_t root = 1;
  while ((root + 1) * (root + 1) <= limit) ++root;
  std::vector<std::uint8_t> small(root + 1, 1);
  std::vector<std::uint32_t> base;
  for (std::uint64_t i = 3; i <= root; i += 2) {
    if (!small[i]) continue;
    base.push_back(static_cast<std::uint32_t>(i));
    for (std::uint64_t j = i * i; j <= root; j += 2 * i) small[j] = 0;
  }
  // Segments of odd numbers: entry j stands for low + 2j.
  constexpr std::uint64_t span = std::uint64_t{1} << 18;
  std::vector<std::uint8_t> composite(span);
  for (std::uint64_t low = 3; low <= limit; low += 2 * span) {
    poll(stop_requested);
    const std::uint64_t count = std::min(span, (limit - low) / 2 + 1);
    std::fill(composite.begin(), composite.begin() + count, 0);
    for (std::uint32_t p : base) {
      const std::uint64_t square = std::uint64_t{p} * p;
      if (square > low + 2 * (count - 1)) break;
      std::uint64_t first = square >= low ? square : (low + p - 1) / p * p;
      if (first % 2 == 0) first += p;
      for (std::uint64_t j = (first - low) / 2; j < count; j += p) composite[j] = 1;
    }
    for (std::uint64_t j = 0; j < count; ++j) {
      if (!composite[j]) primes.push_back(static_cast<std::uint32_t>(low + 2 * j));
    }
  }
  return primes;
}

}  // namespace

namespace sieve_detail {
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
  static constexpr kernels table{clear_pattern, offsets,       strike_once,
                                 extract,       strike_stored, collect_hits};
  return table;
}

}  // namespace sieve_detail

sieve_plan::sieve_plan(std::uint32_t n, std::uint64_t sieve_limit,
                       const std::function<bool()>& stop_requested)
    : n_(n), limit_(sieve_limit) {
  if (n < 2) throw std::invalid_argument("sieve: the exponent must be at least 2");
  if (sieve_limit < min_sieve_limit || sieve_limit > max_sieve_limit) {
    throw std::invalid_argument("sieve: limit " + std::to_string(sieve_limit) + " out of range");
  }
  // M itself where it is small enough to matter for q = p (2M+1 <= P needs n < 32).
  const std::uint64_t small_m = n < 32 ? (std::uint64_t{1} << n) - 1 : 0;

  // The wheel. q mod p = 2*k*(M mod p) + 1.
  constexpr std::array<std::uint32_t, 4> wheel_primes{3, 5, 7, 11};
  std::array<std::uint32_t, 4> m_mod{};
  for (std::size_t i = 0; i < wheel_primes.size(); ++i) {
    m_mod[i] = static_cast<std::uint32_t>((pow2_mod(n, wheel_primes[i]) + wheel_primes[i] - 1) %
                                          wheel_primes[i]);
  }
  std::vector<std::int32_t>& class_of = class_of_;
  class_of.assign(wheel_modulus, -1);
  for (std::uint32_t c = 0; c < wheel_modulus; ++c) {
    if (c % 4 > 1) continue;
    bool keep = true;
    for (std::size_t i = 0; i < wheel_primes.size(); ++i) {
      if (m_mod[i] != 0 && (2 * c * m_mod[i] + 1) % wheel_primes[i] == 0) keep = false;
    }
    if (keep) {
      class_of[c] = static_cast<std::int32_t>(classes_.size());
      classes_.push_back(static_cast<std::uint16_t>(c));
    }
  }
  for (std::size_t i = 0; i < wheel_primes.size(); ++i) {
    const std::uint64_t p = wheel_primes[i];
    if (small_m == 0 || m_mod[i] == 0 || (p - 1) % (2 * small_m) != 0) continue;
    const std::uint64_t k = (p - 1) / (2 * small_m);
    if (k % 4 <= 1) wheel_prime_terms_.push_back(k);
  }

  add_sieving_primes(small_m, stop_requested);
  build_patterns();
}

// The primes 13 <= p <= P that do not divide M, with their constants, and the terms that are
// sieving primes themselves.
void sieve_plan::add_sieving_primes(std::uint64_t small_m,
                                    const std::function<bool()>& stop_requested) {
  // The sieving primes. With w = (9240*M)^-1: 4620^-1 = 2*M*w and -(2M)^-1 = 4620*(-w).
  const std::vector<std::uint32_t> primes = odd_primes_up_to(limit_, stop_requested);
  for (auto* per_prime : {&prime_, &inverse_, &inverse_shoup_, &k_root_}) {
    per_prime->reserve(primes.size());
  }
  std::vector<std::vector<std::uint64_t>> prime_terms(classes_.size());
  // 4096 primes take about 0.45 ms.
  constexpr std::size_t poll_every = 4096;
  for (std::size_t i = 0; i < primes.size(); ++i) {
    if (i % poll_every == 0) poll(stop_requested);
    const std::uint32_t p = primes[i];
    if (p < min_sieve_limit) continue;
    const std::uint64_t m = (pow2_mod(n_, p) + p - 1) % p;
    if (m == 0) continue;  // q = 1 (mod p)
    const std::uint64_t w = inverse_mod(9240 * m % p, p);
    const std::uint64_t u = 2 * m % p * w % p;
    prime_.push_back(p);
    inverse_.push_back(static_cast<std::uint32_t>(u));
    inverse_shoup_.push_back(static_cast<std::uint32_t>((u << 32) / p));
    k_root_.push_back(static_cast<std::uint32_t>(wheel_modulus * (p - w) % p));
    if (small_m != 0 && (p - 1) % (2 * small_m) == 0) {
      const std::uint64_t k = (p - 1) / (2 * small_m);
      if (class_of_[k % wheel_modulus] >= 0) prime_terms[class_of_[k % wheel_modulus]].push_back(k);
    }
  }
  prime_term_begin_.push_back(0);
  for (const auto& terms : prime_terms) {
    prime_term_k_.insert(prime_term_k_.end(), terms.begin(), terms.end());
    prime_term_begin_.push_back(static_cast<std::uint32_t>(prime_term_k_.size()));
  }
}

// The patterns of the leading primes.
void sieve_plan::build_patterns() {
  while (pattern_primes_ < prime_.size() && prime_[pattern_primes_] < pattern_limit) {
    ++pattern_primes_;
  }
  for (std::size_t first = 0; first < pattern_primes_;) {
    pattern_group group{first, first, 1, pattern_words_.size()};
    while (group.end_prime < pattern_primes_ &&
           std::uint64_t{group.period} * prime_[group.end_prime] <= max_pattern_period) {
      group.period *= prime_[group.end_prime++];
    }
    const std::uint32_t product = group.period;
    // The loops step through the pattern a vector of words at a time and wrap by one
    // subtraction, so the period they use is a multiple of the product at least that long (a
    // group of one small prime, as when the sieve limit is 13, 29 or 53, is shorter).
    const auto step = static_cast<std::uint32_t>(64 * sieve_detail::pattern_read_words);
    group.period = product * ((step + product - 1) / product);
    // The pattern is read 64 bits at a time from any start below the period, up to
    // pattern_read_words words on, and one word more for the shift.
    const std::size_t words = group.period / 64 + sieve_detail::pattern_read_words + 2;
    pattern_words_.resize(group.first_word + words);
    for (std::size_t i = group.first_prime; i < group.end_prime; ++i) {
      const std::uint32_t p = prime_[i];
      for (std::size_t bit = 0; bit < 64 * words; bit += p) {
        pattern_words_[group.first_word + bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
      const std::uint64_t cofactor = product / p;
      pattern_basis_.push_back(
          static_cast<std::uint32_t>(cofactor * inverse_mod(cofactor % p, p) % product));
    }
    pattern_groups_.push_back(group);
    first = group.end_prime;
  }
}

const sieve_detail::kernels& sieve_detail::fastest_kernels() {
#if defined(__x86_64__)
  if (cpu_supports_avx512_f_dq_bw_vl()) return avx512_kernels();
#endif
  return portable_kernels();
}

namespace {

using sieve_detail::clear_bit;

}  // namespace

segment_sieve::segment_sieve(const sieve_plan& plan, std::uint32_t segment_bits, bool portable,
                             unsigned side_by_side)
    : max_scattered_(std::clamp(tuning::scattered_budget_shared / std::max(side_by_side, 1u),
                                tuning::scattered_budget_least, tuning::scattered_budget_alone)),
      plan_(plan),
      kernels_(portable ? &sieve_detail::portable_kernels() : &sieve_detail::fastest_kernels()),
      segment_bits_(segment_bits),
      bits_(segment_bits / 64 + 1),
      out_(chunk_size + 64) {
  if (segment_bits == 0 || segment_bits % 64 != 0) {
    throw std::invalid_argument("sieve: the segment length must be a multiple of 64 bits");
  }
}

bool segment_sieve::flush() {
  if (out_count_ == 0) return true;
  const bool go_on = (*emit_)(out_.data(), out_count_);
  out_count_ = 0;
  return go_on;
}

bool segment_sieve::sieve(
    std::uint64_t k_begin, k_bound k_end,
    const std::function<bool(const std::uint64_t* k, std::size_t count)>& emit) {
  // A reversed range would be searched as an empty one, without a word.
  DMCHECK_EXPECTS(k_begin <= k_end && k_end <= two_to_64);
  const std::uint64_t first_k = std::max<std::uint64_t>(k_begin, 1);  // k = 0 gives q = 1
  if (first_k >= k_end) return true;
  emit_ = &emit;
  out_count_ = 0;
  for (std::uint64_t k : plan_.wheel_prime_terms_) {
    if (k >= first_k && k < k_end) out_[out_count_++] = k;
  }
  place_class_roots(first_k, k_end);
  const std::uint64_t base = first_k / wheel_modulus;
  const std::uint64_t rem = first_k % wheel_modulus;
  const std::size_t classes = plan_.classes_.size();
  for (std::size_t group_first = 0; group_first < classes; group_first += tuning::grouped_classes) {
    const std::size_t group_end = std::min(classes, group_first + tuning::grouped_classes);
    if (group_first == 0 || group_first == piece_end_) {
      piece_first_ = group_first;
      piece_end_ = std::min(classes, group_first + piece_classes_);
      group_by_class(scatter_multiples(first_k, k_end));
    }
    group_residue_.clear();
    group_adjust_.clear();
    group_length_.clear();
    for (std::size_t j = group_first; j < group_end; ++j) {
      const std::uint32_t c = plan_.classes_[j];
      const std::uint32_t adjust = c < rem ? 1 : 0;
      const k_bound first = c + k_bound{wheel_modulus} * (base + adjust);
      // An empty class has length 0 and is skipped below.
      const std::uint64_t length =
          first >= k_end ? 0 : static_cast<std::uint64_t>((k_end - first - 1) / wheel_modulus + 1);
      group_residue_.push_back(c);
      group_adjust_.push_back(adjust);
      // Grouped primes exist only when every class is shorter than 2^32 (see
      // place_class_roots), and only then are these lengths read.
      group_length_.push_back(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX)));
    }
    collect_group_hits();
    for (std::size_t j = group_first; j < group_end; ++j) {
      const std::size_t g = j - group_first;
      const std::uint32_t adjust = group_adjust_[g];
      const k_bound first = plan_.classes_[j] + k_bound{wheel_modulus} * (base + adjust);
      if (first >= k_end) continue;
      const auto length = static_cast<std::uint64_t>((k_end - first - 1) / wheel_modulus + 1);
      if (!sieve_class(j, base + adjust, length, adjust, g)) return false;
    }
  }
  return flush();
}

// The grouped primes' multiples in each class of the group, one pass over the primes for
// all of the group's classes.
void segment_sieve::collect_group_hits() {
  const std::size_t count = group_residue_.size();
  if (group_hits_.size() < count) group_hits_.resize(count);
  group_count_.assign(count, 0);
  if (grouped_begin_ >= scattered_begin_) return;
  const sieve_detail::prime_table table{plan_.prime_.data(), plan_.inverse_.data(),
                                        plan_.inverse_shoup_.data(), base_root_.data()};
  const sieve_detail::class_group group{count, group_residue_.data(), group_adjust_.data(),
                                        group_length_.data()};
  std::vector<std::uint32_t*> hits(count);
  // A block of primes at a time, so that the lists grow with what they hold, not with the
  // number of primes.
  constexpr std::size_t block = 16384;
  for (std::size_t begin = grouped_begin_; begin < scattered_begin_; begin += block) {
    const std::size_t end = std::min(scattered_begin_, begin + block);
    for (std::size_t g = 0; g < count; ++g) {
      auto& list = group_hits_[g];
      const std::size_t room = group_count_[g] + (end - begin) + 32;
      if (list.size() < room) list.resize(std::max(room, list.size() + list.size() / 2));
      hits[g] = list.data();
    }
    kernels_->collect_hits(table, begin, end, group, hits.data(), group_count_.data());
  }
}

void segment_sieve::place_class_roots(std::uint64_t first_k, k_bound k_end) {
  const std::size_t primes = plan_.prime_.size();
  scattered_begin_ = primes;
  std::size_t pieces = 1;
  if (primes != 0) {
    const scatter_choice choice = choose_scatter(k_end - first_k);
    pieces = choice.pieces;
    scattered_begin_ = static_cast<std::size_t>(
        std::lower_bound(plan_.prime_.begin(), plan_.prime_.end(), choice.threshold) -
        plan_.prime_.begin());
  }
  // Whole groups to a piece.
  const std::size_t groups =
      (plan_.classes_.size() + tuning::grouped_classes - 1) / tuning::grouped_classes;
  piece_classes_ = (groups + pieces - 1) / pieces * tuning::grouped_classes;
  piece_first_ = piece_end_ = 0;
  // Primes longer than the longest class have at most one multiple in each class: they are
  // placed for a group of classes at once. Only when the classes are shorter than 2^32.
  const k_bound longest = (k_end - first_k) / wheel_modulus + 2;
  grouped_begin_ = scattered_begin_;
  if (longest < (k_bound{1} << 32)) {
    const auto bound =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(longest), tuning::pattern_limit);
    grouped_begin_ = std::min(
        scattered_begin_,
        static_cast<std::size_t>(std::upper_bound(plan_.prime_.begin(), plan_.prime_.end(), bound) -
                                 plan_.prime_.begin()));
  }
  // Only the primes placed class by class or by group need these (the vectors only ever
  // grow); offsets are kept for the first only.
  if (base_root_.size() < scattered_begin_) base_root_.resize(scattered_begin_);
  if (offset_.size() < grouped_begin_) offset_.resize(grouped_begin_);
  const std::uint64_t base = first_k / wheel_modulus;
  for (std::size_t i = 0; i < scattered_begin_; ++i) {
    const std::uint32_t p = plan_.prime_[i];
    const auto b = static_cast<std::uint32_t>(base % p);
    // The index of the root in class 0: k_root / 4620 (mod p).
    const std::uint32_t t = sieve_detail::shoup_product(plan_.k_root_[i], plan_.inverse_[i],
                                                        plan_.inverse_shoup_[i], p);
    base_root_[i] = t >= b ? t - b : t + p - b;
  }
}

// The primes far longer than a class is: each visits its own few multiples in the range.
// Every multiple is written as (class in the piece, class-local index), and counted only
// when its class is one of the piece's [piece_first_, piece_end_) (the wheel keeps about one
// in five, a piece holds 1/pieces of those), so no branch depends on the class. Each piece
// visits every multiple again: the pieces bound the buckets' memory at the cost of that walk.
// Scattering happens only for widths below 4620 * 2^32 (see choose_scatter).
std::size_t segment_sieve::scatter_multiples(std::uint64_t first_k, k_bound k_end) {
  const std::uint64_t base = first_k / wheel_modulus;
  const std::uint64_t rem = first_k % wheel_modulus;
  const auto width = static_cast<std::uint64_t>(std::min<k_bound>(k_end - first_k, UINT64_MAX));
  const std::size_t primes = plan_.prime_.size();
  std::size_t count = 0;
  const auto piece_first = static_cast<std::uint32_t>(piece_first_);
  const auto piece_classes = static_cast<std::uint32_t>(piece_end_ - piece_first_);
  for (std::size_t i = scattered_begin_; i < primes; ++i) {
    const std::uint64_t p = plan_.prime_[i];
    const std::uint64_t m = first_k % p;
    const std::uint64_t r = plan_.k_root_[i];
    const std::uint64_t first = r >= m ? r - m : r + p - m;
    if (first >= width) continue;
    const std::size_t most = (width - first - 1) / p + 1;
    if (count + most > scattered_.size()) {
      // A quarter more, not double: the budget bounds the count, and this is per thread.
      scattered_.reserve(std::max(count + most, scattered_.size() + scattered_.size() / 4));
      scattered_.resize(scattered_.capacity());
    }
    std::uint64_t* out = scattered_.data();
    // k's residue c and quotient by 4620 stepped from one multiple to the next, instead of
    // a division of each k, as the pieces walk each multiple again (not measured apart).
    const std::uint64_t k = first_k + first;
    std::uint64_t c = k % wheel_modulus, quotient = k / wheel_modulus - base;
    const std::uint64_t step_c = p % wheel_modulus, step_quotient = p / wheel_modulus;
    for (std::size_t t = 0; t < most; ++t) {
      // The class within the piece: a class the wheel drops (-1) or one outside the piece
      // wraps to at least piece_classes.
      const std::uint32_t j = static_cast<std::uint32_t>(plan_.class_of_[c]) - piece_first;
      out[count] = std::uint64_t{j} << 32 | (quotient - (c < rem ? 1 : 0));
      count += j < piece_classes ? 1 : 0;
      c += step_c;
      quotient += step_quotient;
      const bool carry = c >= wheel_modulus;
      c -= carry ? wheel_modulus : 0;
      quotient += carry ? 1 : 0;
    }
  }
  return count;
}

// A counting sort of the scattered multiples' indices into one bucket per class of the piece.
void segment_sieve::group_by_class(std::size_t count) {
  const std::size_t classes = piece_end_ - piece_first_;
  bucket_begin_.assign(classes + 1, 0);
  for (std::size_t e = 0; e < count; ++e) ++bucket_begin_[(scattered_[e] >> 32) + 1];
  for (std::size_t j = 0; j < classes; ++j) bucket_begin_[j + 1] += bucket_begin_[j];
  bucket_.resize(count);
  fill_.assign(bucket_begin_.begin(), bucket_begin_.end() - 1);
  for (std::size_t e = 0; e < count; ++e) {
    bucket_[fill_[scattered_[e] >> 32]++] = static_cast<std::uint32_t>(scattered_[e]);
  }
}

segment_sieve::scatter_choice segment_sieve::choose_scatter(k_bound width) const {
  // Primes from the threshold on visit their multiples in the range, once for each piece of
  // the classes, instead of being placed in every class. In pieces p, a prime q is worth
  // scattering when p * width / q multiples cost less than its 960 placements, which cost
  // as much as tuning::scatter_width_divisor multiples visited: the threshold is
  // p * width / divisor, raised until the expected multiples of a piece, about
  // width * (classes/4620) * ln(ln P / ln threshold) / p, fit max_scattered_. Of 1 to
  // tuning::most_scatter_pieces pieces, the one with the least estimated cost: divisor times
  // the primes placed (about T / ln T below the threshold T) plus the multiples walked
  // (p * width * ln(ln P / ln T)). Bucket entries are 32-bit class-local indices.
  if (width / wheel_modulus >= (k_bound{1} << 32)) return {UINT64_MAX, 1};
  const double w = static_cast<double>(width);
  const double share = static_cast<double>(plan_.classes_.size()) / wheel_modulus;
  const double limit = static_cast<double>(plan_.limit_);
  const double log_limit = std::log(limit);
  // The pattern primes are never scattered: their offsets feed the patterns.
  const double least =
      std::max(static_cast<double>(segment_bits_), static_cast<double>(pattern_limit));
  scatter_choice best{UINT64_MAX, 1};
  double best_cost = 0;
  for (std::size_t pieces = 1; pieces <= tuning::most_scatter_pieces; ++pieces) {
    const double p = static_cast<double>(pieces);
    double threshold = std::max(w * p / tuning::scatter_width_divisor, least);
    const double budget = max_scattered_ * p;
    if (threshold < limit && w * share * std::log(log_limit / std::log(threshold)) > budget) {
      threshold = std::max(threshold, std::exp(log_limit * std::exp(-budget / (w * share))));
    }
    const double placed_to = std::min(threshold, limit);
    const double cost = tuning::scatter_width_divisor * placed_to / std::log(placed_to) +
                        p * w * std::log(log_limit / std::log(placed_to));
    if (pieces == 1 || cost < best_cost) {
      best_cost = cost;
      best = {threshold >= 0x1p63 ? UINT64_MAX : static_cast<std::uint64_t>(threshold), pieces};
    }
  }
  return best;
}

void segment_sieve::set_bounds(std::uint32_t len) {
  if (len == bounds_len_) return;
  bounds_len_ = len;
  const auto& prime = plan_.prime_;
  const auto primes_up_to = [&](std::uint32_t bound) {
    const auto at = std::upper_bound(prime.begin(), prime.end(), bound) - prime.begin();
    return std::max(static_cast<std::size_t>(at), plan_.pattern_primes_);
  };
  dense_end_ = primes_up_to(len / tuning::dense_multiples);
  within_end_ = primes_up_to(len);
}

bool segment_sieve::sieve_class(std::size_t class_index, std::uint64_t first_index,
                                std::uint64_t length, std::uint32_t adjust, std::size_t in_group) {
  const std::uint32_t c = plan_.classes_[class_index];
  const std::size_t primes = grouped_begin_;  // the primes placed class by class
  const std::uint32_t* prime = plan_.prime_.data();
  const sieve_detail::prime_table table{prime, plan_.inverse_.data(), plan_.inverse_shoup_.data(),
                                        base_root_.data()};
  std::uint32_t* offset = offset_.data();
  // A class that fits one segment (units up to 4620 * 2^18 k) needs the offsets of the primes
  // above its length only once: they are computed and used in one pass, never stored.
  const bool one_segment = length <= segment_bits_;
  if (one_segment) set_bounds(static_cast<std::uint32_t>(length));
  kernels_->offsets(table, 0, one_segment ? within_end_ : primes, c, adjust, offset);

  const std::uint64_t first_k = c + std::uint64_t{wheel_modulus} * first_index;
  std::uint64_t* bits = bits_.data();
  const std::uint64_t* terms = plan_.prime_term_k_.data() + plan_.prime_term_begin_[class_index];
  const std::uint64_t* terms_end =
      plan_.prime_term_k_.data() + plan_.prime_term_begin_[class_index + 1];
  for (std::uint64_t start = 0; start < length; start += segment_bits_) {
    const auto len =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(segment_bits_, length - start));
    set_bounds(len);
    const std::uint32_t words = (len + 63) / 64;
    std::fill(bits, bits + words, ~std::uint64_t{0});
    if (len % 64 != 0) bits[words - 1] = (std::uint64_t{1} << (len % 64)) - 1;

    clear_patterns(len, words);
    strike_dense(len);
    // The rest of the primes placed class by class; in a class of one segment, those beyond
    // its length have at most one multiple there, and their offsets were never stored.
    kernels_->strike_stored(prime, dense_end_, one_segment ? within_end_ : primes, len, offset,
                            bits);
    if (one_segment) kernels_->strike_once(table, within_end_, primes, c, adjust, len, bits);
    const std::size_t in_piece = class_index - piece_first_;
    for (std::size_t e = bucket_begin_[in_piece]; e < bucket_begin_[in_piece + 1]; ++e) {
      const std::uint64_t index = bucket_[e] - start;
      if (index < len) clear_bit(bits, static_cast<std::uint32_t>(index));
    }
    // Without a branch: in a class of two segments half the hits lie in the other one, and
    // a branch on it was mispredicted (one outside clears bit len, never a candidate).
    const std::uint32_t* hits = group_hits_[in_group].data();
    for (std::size_t e = 0, hit_count = group_count_[in_group]; e < hit_count; ++e) {
      const std::uint64_t index = hits[e] - start;
      clear_bit(bits, static_cast<std::uint32_t>(std::min<std::uint64_t>(index, len)));
    }

    const std::uint64_t segment_k = first_k + std::uint64_t{wheel_modulus} * start;
    // A term that is a sieving prime was crossed off by itself only: put it back.
    while (terms != terms_end && *terms < segment_k) ++terms;
    for (const std::uint64_t* t = terms; t != terms_end; ++t) {
      const std::uint64_t index = (*t - segment_k) / wheel_modulus;
      if (index >= len) break;
      bits[index / 64] |= std::uint64_t{1} << (index % 64);
    }
    if (!emit_survivors(words, segment_k)) return false;
  }
  return true;
}

// Clears the pattern primes' multiples from the segment of len bits, and moves their offsets
// on to the next segment.
void segment_sieve::clear_patterns(std::uint32_t len, std::uint32_t words) {
  const std::uint32_t* prime = plan_.prime_.data();
  std::uint32_t* offset = offset_.data();
  std::size_t basis = 0;
  for (const auto& group : plan_.pattern_groups_) {
    // The start s in the pattern with s = -offset (mod p) for each prime p of the group.
    std::uint64_t pattern_start = 0;
    for (std::size_t i = group.first_prime; i < group.end_prime; ++i, ++basis) {
      const std::uint32_t p = prime[i];
      pattern_start += std::uint64_t{(p - offset[i]) % p} * plan_.pattern_basis_[basis];
      offset[i] = (offset[i] + p - len % p) % p;
    }
    kernels_->clear_pattern(plan_.pattern_words_.data() + group.first_word, group.period,
                            static_cast<std::uint32_t>(pattern_start % group.period), words,
                            bits_.data());
  }
}

// Primes with at least tuning::dense_multiples multiples in the segment: a loop per prime,
// whose one mispredicted exit is shared by many crossings.
void segment_sieve::strike_dense(std::uint32_t len) {
  const std::uint32_t* prime = plan_.prime_.data();
  std::uint32_t* offset = offset_.data();
  std::uint64_t* bits = bits_.data();
  const std::size_t dense_end = dense_end_;
  for (std::size_t i = plan_.pattern_primes_; i < dense_end; ++i) {
    const std::uint32_t p = prime[i];
    std::uint32_t o = offset[i];
    // At least tuning::dense_multiples multiples: four at a time, then the rest.
    for (const std::uint32_t p4 = 4 * p; o + 3 * p < len; o += p4) {
      clear_bit(bits, o);
      clear_bit(bits, o + p);
      clear_bit(bits, o + 2 * p);
      clear_bit(bits, o + 3 * p);
    }
    for (; o < len; o += p) clear_bit(bits, o);
    offset[i] = o - len;
  }
}

// Hands the segment's survivors on in batches of words whose survivors fit the chunk, or one
// word that may run past it into the spare room: chunks stay full, as the engines' vector
// lanes like them. Returns false when emit asked to stop.
bool segment_sieve::emit_survivors(std::uint32_t words, std::uint64_t segment_k) {
  const std::uint64_t* bits = bits_.data();
  std::size_t count = out_count_;
  for (std::uint32_t w = 0; w < words;) {
    const std::uint32_t batch =
        std::min(std::max<std::uint32_t>(static_cast<std::uint32_t>((chunk_size - count) / 64), 1),
                 words - w);
    count += kernels_->extract(bits + w, batch, segment_k + std::uint64_t{wheel_modulus} * 64 * w,
                               out_.data() + count);
    w += batch;
    if (count >= chunk_size) {
      out_count_ = chunk_size;
      if (!flush()) return false;
      count -= chunk_size;
      std::copy_n(out_.data() + chunk_size, count, out_.data());
    }
  }
  out_count_ = count;
  return true;
}

}  // namespace dmcheck
